#pragma once
// The file operations of staging and clean-up. Each reports how it went; the
// stages carry on after a failure (as the cycle always has) but never lose a
// file: a move deletes its source only once the file is safely at the target.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace linkhub {

struct OpResult {
    bool ok = true;
    int code = 0;    // errno of the failure
    std::string why; // for the log, e.g. "cannot copy: /x/a: no space left on device"
    explicit operator bool() const { return ok; }
    static OpResult Fail(std::string why, int code = 0) { return {false, code, std::move(why)}; }
};

// The order the folder view lists entries in: by name ignoring the case of
// ASCII letters, other characters by their UTF-8 bytes (that is, by code
// point); names equal but for case by their bytes. The same on every machine,
// whatever the locale.
bool FolderOrderLess(const std::string& a, const std::string& b);

// Every entry of `dir` but "." and "..", hidden ones and sub-directories
// included, in folder order. Throws FileError when the directory cannot be read.
std::vector<std::string> ListDirectory(const std::string& dir);

bool IsDirectory(const std::string& path);
// A regular file (or a link to one) is there.
bool IsRegularFile(const std::string& path);

// Creates one directory; one that exists already counts as success.
OpResult MakeDirectory(const std::string& path);

// Moves a file or a symbolic link (not a directory) to `dst`, never replacing
// anything there (EEXIST). Within a file system this is one rename; a link is
// moved as the link, never followed. Across file systems a file is copied
// through a temporary file beside `dst`, flushed to disk and its size checked,
// a link is made anew with the same target; only then is the source deleted.
// On failure the source stays where it was.
OpResult MoveEntry(const std::string& src, const std::string& dst);

// What lies at a path, without following a final symbolic link.
enum class EntryKind { None, File, Directory, Link, Special };
EntryKind KindOf(const std::string& path);

// Copies a file to `dst`, replacing a file there; the copy appears complete
// under its name or not at all (flushed, size checked). Keeps the modification time.
OpResult CopyFileReplacing(const std::string& src, const std::string& dst);

// Deletes a file or a symbolic link; refuses directories.
OpResult RemoveFile(const std::string& path);

// Appends `text` to the file at `path`, made (private to the user and the
// group) when missing. Only a plain file of that name is written: a symbolic
// link or other reparse point there (ELOOP), or a file with more than one
// name (EMLINK), is refused and nothing is written, so that whoever may plant
// a name beside the file cannot make the writer append to a file of theirs
// choosing.
OpResult AppendToOwnFile(const std::string& path, const std::string& text);

// A C stream on `path` opened with fopen's `mode` ("rb", "r+b", "w+b"), with
// Unicode names on every system; nullptr with errno set when it cannot be.
std::FILE* OpenCFile(const std::filesystem::path& path, const char* mode);

// Moves `file` to byte `offset` from its start, past 2 GiB too; false with
// errno set when it cannot.
bool SeekCFile(std::FILE* file, std::int64_t offset);

// Starts writing `bytes` from byte `offset` of `file` (already written to the
// system) out to the disk, without waiting: a later fsync of a large file
// then finds little left to write. Only a hint: where the system has no such
// call, or refuses it, nothing happens.
void StartWritingOut(std::FILE* file, std::int64_t offset, std::int64_t bytes);

} // namespace linkhub
