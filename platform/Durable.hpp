#pragma once
// Making a finished file survive a power cut: its bytes, and the directory
// entry that names it. The collector deletes the server's copy only after
// both have reached the disk.
#include <filesystem>

namespace linkhub {

// fsync of the file's data. FileError on failure.
void SyncFile(const std::filesystem::path& file);
// fsync of a directory, so that entries made or renamed in it stay. FileError on failure.
void SyncDirectory(const std::filesystem::path& dir);
// Renames `from` to `to` (one file system; `to` replaced if there) and syncs
// the directories of both. FileError on failure, `from` untouched then.
void MoveDurably(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace linkhub
