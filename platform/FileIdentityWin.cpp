// The Windows twin of FileIdentity: the volume serial number and file index
// of GetFileInformationByHandle.
#include "platform/FileIdentity.hpp"

#include "platform/Error.hpp"
#include "platform/WinText.hpp"

#include <cerrno>
#include <windows.h>

namespace linkhub {

namespace {

// Opens `path` for its attributes only, shared every way so that no writer is
// disturbed; a directory too. `noFollow`: a reparse point is opened itself.
HANDLE OpenForIdentity(const std::string& path, bool noFollow)
{
    return ::CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
}

FileIdentity FromInfo(const BY_HANDLE_FILE_INFORMATION& info)
{
    FileIdentity id;
    id.volume = info.dwVolumeSerialNumber;
    id.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // 100 ns steps since 1601 -> whole seconds since 1970, as linkhub-pack
    // stores a file's time in the archive.
    const std::int64_t t = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    const std::int64_t unix100ns = t - 116444736000000000LL;
    std::int64_t seconds = unix100ns / 10000000;
    if (unix100ns % 10000000 < 0)
        --seconds;
    id.mtimeNs = seconds * 1000000000;
    return id;
}

} // namespace

FileIdentity IdentityOf(const std::string& path, const std::string& what)
{
    HANDLE h = OpenForIdentity(path, false);
    if (h == INVALID_HANDLE_VALUE)
        throw MakeFileError(what, path, win::ErrnoOf(::GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!ok)
        throw MakeFileError(what, path, win::ErrnoOf(err));
    return FromInfo(info);
}

std::optional<FileIdentity> IdentityOfEntry(const std::string& path)
{
    HANDLE h = OpenForIdentity(path, true);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    // The name's own attributes too: some file systems show the mark only there.
    const DWORD a = ::GetFileAttributesW(win::Wide(path).c_str());
    if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)))
        return std::nullopt;
    return FromInfo(info);
}

} // namespace linkhub
