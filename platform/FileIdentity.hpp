#pragma once
// Which file a path names right now, without reading it: the file system's own
// identity of the file plus its size and modification time. Writers that
// replace a file create a new one and rename it into place, which gives a new
// identity; a file rewritten in place keeps its identity but not its time.
#include <cstdint>
#include <optional>
#include <string>

namespace linkhub {

struct FileIdentity {
    // POSIX: the device and the inode number. The Windows twin fills them with
    // the volume serial number and the 64-bit file index
    // (GetFileInformationByHandle: dwVolumeSerialNumber, nFileIndexHigh/Low).
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    // Modification time, ns since 1970 (UTC). On Windows in whole seconds, as
    // the archive's extended time field holds it, so the two compare.
    std::int64_t mtimeNs = 0;

    bool operator==(const FileIdentity&) const = default;
    // One line of text, e.g. "2049:1835012:200000:1765600000123456789".
    std::string Text() const;
    // The modification time in whole seconds since 1970 (rounded down).
    std::int64_t MtimeSeconds() const;
};

// The identity of the file at `path` (links followed). Throws FileError,
// with `what` as the start of its message.
FileIdentity IdentityOf(const std::string& path, const std::string& what);

// The identity of the entry at `path` itself: nullopt when there is none,
// when it cannot be read, or when it is a link (symbolic link, or on Windows
// any reparse point, junctions too), which is never followed.
std::optional<FileIdentity> IdentityOfEntry(const std::string& path);

} // namespace linkhub
