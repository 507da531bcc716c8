#pragma once
// Which local archive a ".part" on the server was started from. An archiver
// that finishes late can replace the local archive between two runs; resuming
// the old part with the new archive's bytes would give a file of the right
// size and the wrong content. So the agent records the archive's identity
// before it starts a part, and resumes only a part of the same archive.
//
// The identity is the file's, not its content's: the archiver always writes a
// new file and renames it into place, so a replaced archive is another file
// even when its bytes happen to be the same, and the check costs no read of
// the archive (which may be gigabytes) before or after the transfer.
#include <string>

namespace linkhub::transfer {

// The identity of the archive file as one line of text. Throws FileError.
std::string ArchiveIdentity(const std::string& archive);

// The record lives in the agent's directory: `stateFile` (written atomically).
void RecordPartOrigin(const std::string& stateFile, const std::string& identity);
bool PartIsFrom(const std::string& stateFile, const std::string& identity);
// Once the server confirmed the whole archive under its name: a second line
// says so, so that an archive clean-up could not keep or remove is kept at a
// later run instead of being sent again.
void RecordUploaded(const std::string& stateFile, const std::string& identity);
bool WasUploaded(const std::string& stateFile, const std::string& identity);

} // namespace linkhub::transfer
