#pragma once
// Which files an archive holds, so that clean-up deletes from the backup set
// only what has verifiably gone to the server inside it.
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace linkhub {

struct ArchivedFile {
    std::uint64_t size = 0;
    // The modification time in whole seconds, UTC, from the entry's extended
    // timestamp (0x5455) when it has one.
    std::optional<std::int64_t> mtime;
    // The entry's own DOS time (2-second steps, local time) as a time_t.
    std::time_t dosTime = 0;
};

// The entries of a ZIP archive by their names' bytes as stored (the names are
// not encrypted), or nullopt with `why` set when the file cannot be read as one.
std::optional<std::map<std::string, ArchivedFile>> ArchiveEntries(const std::string& archive, std::string& why);

// Whether a file of `size` bytes last modified at `mtime` (seconds, UTC) is
// the one the entry holds: size equal, and the time equal to the extended
// timestamp, or without one within the DOS time's 2-second step.
bool SameAsArchived(const ArchivedFile& entry, std::uint64_t size, std::int64_t mtime);

// Whether `archive` is one of ours, ready to be sent: a ZIP archive whose
// central directory reads, with at least one entry, every entry AES-encrypted
// and its password verifier matching `password`. Reads the directory and each
// entry's header, not the data. `why` says what is wrong otherwise.
bool ArchiveOpensWithPassword(const std::string& archive, const std::string& password, std::string& why);

// The identity that the clean-up compares with the upload's record: whether
// the local archive is the one whose upload the server confirmed.
bool ArchiveIsTheUploadedOne(const std::string& agentDir, const std::string& archive, std::string& why);

} // namespace linkhub
