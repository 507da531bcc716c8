#pragma once
// Which local archive a ".part" on the server was started from. An archiver
// that finishes late can replace the local archive between two runs; resuming
// the old part with the new archive's bytes would give a file of the right
// size and the wrong content. So the agent records the archive's fingerprint
// before it starts a part, and resumes only a part of the same archive.
#include <string>

namespace linkhub::transfer {

// Size and a 64-bit FNV-1a hash of the file's bytes, as text. Throws FileError.
std::string ArchiveFingerprint(const std::string& archive);

// The record lives in the agent's directory: `stateFile` (written atomically).
void RecordPartOrigin(const std::string& stateFile, const std::string& fingerprint);
bool PartIsFrom(const std::string& stateFile, const std::string& fingerprint);

} // namespace linkhub::transfer
