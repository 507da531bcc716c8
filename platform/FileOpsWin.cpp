// The Windows twin of the file operations. Every path is UTF-8 in the agent
// and UTF-16 at the Windows call, so Arabic names and names outside the ANSI
// code page arrive intact.
#include "platform/FileOps.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/Error.hpp"
#include "platform/Paths.hpp"
#include "platform/WinText.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <windows.h>

namespace linkhub {

namespace {

OpResult Failed(const std::string& what, const std::string& path, int code)
{
    return OpResult::Fail(MakeFileError(what, path, code).what(), code);
}

struct WinHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~WinHandle()
    {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
};

OpResult FailedWin(const std::string& what, const std::string& path, DWORD err)
{
    return Failed(what, path, win::ErrnoOf(err));
}

DWORD AttributesOf(const std::string& path)
{
    return path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(win::Wide(path).c_str());
}

} // namespace

std::vector<std::string> ListDirectory(const std::string& dir)
{
    std::wstring pattern = win::Wide(dir);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    std::vector<std::string> names;
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        // A drive's root that holds nothing lists no entries at all.
        if (e == ERROR_FILE_NOT_FOUND && (AttributesOf(dir) & FILE_ATTRIBUTE_DIRECTORY) &&
            AttributesOf(dir) != INVALID_FILE_ATTRIBUTES)
            return names;
        throw MakeFileError("cannot list directory", dir, win::ErrnoOf(e));
    }
    do {
        const std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(win::Utf8(name));
    } while (::FindNextFileW(h, &fd));
    const DWORD e = ::GetLastError();
    ::FindClose(h);
    if (e != ERROR_NO_MORE_FILES)
        throw MakeFileError("cannot list directory", dir, win::ErrnoOf(e));
    std::sort(names.begin(), names.end(), FolderOrderLess);
    return names;
}

bool IsDirectory(const std::string& path)
{
    const DWORD a = AttributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsRegularFile(const std::string& path)
{
    const DWORD a = AttributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_DEVICE);
}

EntryKind KindOf(const std::string& path)
{
    const DWORD a = AttributesOf(path);
    if (a == INVALID_FILE_ATTRIBUTES)
        return EntryKind::None;
    // Symbolic links, junctions and every other reparse point lead somewhere
    // else: like a symbolic link on Linux, they are never followed.
    if (a & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryKind::Link;
    if (a & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::Directory;
    if (a & FILE_ATTRIBUTE_DEVICE)
        return EntryKind::Special;
    return EntryKind::File;
}

OpResult MakeDirectory(const std::string& path)
{
    if (::CreateDirectoryW(win::Wide(path).c_str(), nullptr))
        return {};
    const DWORD e = ::GetLastError();
    if (e == ERROR_ALREADY_EXISTS && IsDirectory(path))
        return {};
    return FailedWin("cannot create directory", path, e);
}

OpResult CopyFileReplacing(const std::string& src, const std::string& dst)
{
    WinHandle in;
    // Others may go on reading, writing and even renaming the file meanwhile;
    // the size check below catches a file that changed.
    in.h = ::CreateFileW(win::Wide(src).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in.h == INVALID_HANDLE_VALUE)
        return FailedWin("cannot copy", src, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(in.h, &info))
        return FailedWin("cannot copy", src, ::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Failed("cannot copy", src, EISDIR);
    const std::uint64_t size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    try {
        AtomicFile out(PathFromUtf8(dst));
        std::string buf(1 << 20, '\0');
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(in.h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
                return FailedWin("cannot copy", src, ::GetLastError());
            if (got == 0)
                break;
            out.Write(buf.data(), got);
        }
        if (out.Size() != size)
            return OpResult::Fail("cannot copy: " + src + ": its size changed during the copy");
        out.Commit();
    } catch (const FileError& e) {
        return OpResult::Fail(e.what(), e.code());
    }
    WIN32_FILE_ATTRIBUTE_DATA copied{};
    if (!::GetFileAttributesExW(win::Wide(dst).c_str(), GetFileExInfoStandard, &copied) ||
        ((std::uint64_t(copied.nFileSizeHigh) << 32) | copied.nFileSizeLow) != size)
        return OpResult::Fail("cannot copy: " + dst + ": the copy does not have the size of " + src);
    // As the platform's copy does: the copy keeps the original's times and its read-only mark.
    WinHandle out;
    out.h = ::CreateFileW(win::Wide(dst).c_str(), FILE_WRITE_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (out.h != INVALID_HANDLE_VALUE)
        ::SetFileTime(out.h, &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(win::Wide(dst).c_str(), copied.dwFileAttributes | FILE_ATTRIBUTE_READONLY);
    return {};
}

OpResult MoveEntry(const std::string& src, const std::string& dst)
{
    const DWORD a = AttributesOf(src);
    if (a == INVALID_FILE_ATTRIBUTES)
        return FailedWin("cannot move", src, ::GetLastError());
    if (a & FILE_ATTRIBUTE_DIRECTORY)
        return Failed("cannot move", src, EISDIR);
    // Without MOVEFILE_REPLACE_EXISTING: a file waiting at the target stays
    // (ERROR_ALREADY_EXISTS), as on Linux. Without MOVEFILE_COPY_ALLOWED:
    // across volumes the copy below checks the result before the source goes.
    if (::MoveFileExW(win::Wide(src).c_str(), win::Wide(dst).c_str(), 0))
        return {};
    const DWORD e = ::GetLastError();
    if (e != ERROR_NOT_SAME_DEVICE)
        return OpResult::Fail("cannot move " + src + " to " + dst + ": " + std::strerror(win::ErrnoOf(e)),
                              win::ErrnoOf(e));
    if (AttributesOf(dst) != INVALID_FILE_ATTRIBUTES)
        return OpResult::Fail("cannot move " + src + " to " + dst + ": " + std::strerror(EEXIST), EEXIST);
    if (OpResult copied = CopyFileReplacing(src, dst); !copied)
        return copied;
    if (OpResult removed = RemoveFile(src); !removed)
        return OpResult::Fail("copied, but cannot delete the original: " + removed.why, removed.code);
    return {};
}

OpResult RemoveFile(const std::string& path)
{
    const std::wstring w = win::Wide(path);
    const DWORD a = ::GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT))
        return Failed("cannot delete", path, EISDIR);
    // As unlink on Linux, a read-only mark does not keep a file from being deleted.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(w.c_str(), a & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if ((a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) ? ::RemoveDirectoryW(w.c_str())
                                                                         : ::DeleteFileW(w.c_str()))
        return {};
    const DWORD e = ::GetLastError();
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(w.c_str(), a);
    return FailedWin("cannot delete", path, e);
}

OpResult AppendToOwnFile(const std::string& path, const std::string& text)
{
    // FILE_APPEND_DATA alone: every write goes to the end, as O_APPEND does.
    // The reparse point itself is opened, never followed, and then refused.
    WinHandle f;
    f.h = ::CreateFileW(win::Wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f.h == INVALID_HANDLE_VALUE)
        return FailedWin("cannot open", path, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(f.h, &info))
        return FailedWin("cannot open", path, ::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Failed("cannot open", path, ELOOP);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Failed("cannot open", path, EISDIR);
    if (info.nNumberOfLinks > 1)
        return Failed("cannot open", path, EMLINK);
    for (std::size_t done = 0; done < text.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(f.h, text.data() + done, chunk, &written, nullptr) || written == 0)
            return FailedWin("cannot write", path, ::GetLastError());
        done += written;
    }
    return {};
}

std::FILE* OpenCFile(const std::filesystem::path& path, const char* mode)
{
    const std::wstring wideMode(mode, mode + std::strlen(mode)); // fopen's modes are ASCII
    return ::_wfopen(path.c_str(), wideMode.c_str());
}

bool SeekCFile(std::FILE* file, std::int64_t offset) { return ::_fseeki64(file, offset, SEEK_SET) == 0; }

// Windows writes a file's cache out on its own schedule; FlushFileBuffers
// would wait for it.
void StartWritingOut(std::FILE*, std::int64_t, std::int64_t) {}

} // namespace linkhub
