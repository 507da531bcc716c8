#pragma once
// An archive opened for restoring: an AES-encrypted ZIP (deflate or bzip2
// entries) whose entry names have all been checked before any entry is read,
// so that no name can lead a restore outside its directory. Both sides use
// it: the agent restores its own archives, the collector the ones it stores.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct zip zip_t;

namespace linkhub::transfer {

// Why `name` cannot be an entry's name in a directory of ours ("" when it can):
// empty, absolute ("/x", "\x"), a drive letter ("C:x"), a ".." or "." or empty
// component (either slash separates), control characters.
std::string EntryNameProblem(std::string_view name);

class RestoreArchive {
public:
    struct Entry {
        std::string name;   // UTF-8, as the archive stores it
        std::uint64_t size; // uncompressed, as declared
        bool directory;     // the name ends with '/'
    };

    // Opens the archive and checks its structure and every entry's name and
    // encryption; Error naming the archive (never the password) otherwise.
    RestoreArchive(const std::filesystem::path& archive, const std::string& password);
    ~RestoreArchive();
    RestoreArchive(const RestoreArchive&) = delete;
    RestoreArchive& operator=(const RestoreArchive&) = delete;

    const std::vector<Entry>& entries() const { return entries_; }
    // The entry of that name (compared exactly); nothing when absent.
    std::optional<std::size_t> Find(std::string_view name) const;

    // Decrypts and decompresses entry `index` into `sink`, piece by piece.
    // Error on a wrong password, a failed authentication code or checksum, or
    // more or fewer bytes than declared; what `sink` took is then not the entry.
    void Read(std::size_t index, const std::function<void(const char*, std::size_t)>& sink);
    // The whole entry in memory.
    std::string ReadAll(std::size_t index);

private:
    std::string source_;
    zip_t* zip_ = nullptr;
    std::vector<Entry> entries_;
};

struct RestoredFile {
    std::string name;
    std::uint64_t bytes;
};

// Writes every entry of the archive into `dir` (created; must be absent or empty); entry names are checked
// (no "..", absolute paths, drive letters, control characters) before anything is written. Throws Error.
// On any failure nothing stays behind: the files written so far are removed,
// and the directories this call created (`dir` and any parent it made).
std::vector<RestoredFile> RestoreToDir(const std::filesystem::path& archive, const std::string& password,
                                       const std::filesystem::path& dir);

} // namespace linkhub::transfer
