// The calls PosixOnWindows.hpp names, over the Windows API. This
// file takes the header's declarations without its renames.
#define LINKHUB_POSIX_ON_WINDOWS_NO_RENAMES
#include "PosixOnWindows.hpp"

#include "platform/WinText.hpp"

#include <cstdarg>
#include <windows.h>

using linkhub::win::ErrnoOf;
using linkhub::win::Utf8;
using linkhub::win::Wide;

namespace {

constexpr int kODirectory = 0x10000000;
constexpr int kOTmpfile = 0x20000000;
constexpr int kEOpNotSupp = 130;
constexpr int kONoFollow = 0x40000000;

// Sets errno from a Windows error code through ErrnoOf and returns -1, so each wrapper can end
// with `return Fail(...)` as a POSIX call would.
int Fail(DWORD err)
{
    errno = ErrnoOf(err);
    return -1;
}

// The inode is the 64-bit file index joined from its two halves, and the size is joined the same
// way. The mode is directory or regular, 0444 when read-only and 0644 otherwise, plus 0111 for
// directories only, so a read-only directory gets 0555. Of the times only mtime is filled; every
// other field stays zero from the reset.
void FillStat(const BY_HANDLE_FILE_INFORMATION& info, struct linkhub_stat* st)
{
    *st = {};
    st->st_dev = info.dwVolumeSerialNumber;
    st->st_ino = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    st->st_nlink = info.nNumberOfLinks;
    st->st_size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                                         info.nFileSizeLow);
    const bool dir = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    st->st_mode = (dir ? _S_IFDIR : _S_IFREG) | ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644) |
                  (dir ? 0111 : 0);
    // 100 ns steps since 1601 -> seconds and nanoseconds since 1970.
    const unsigned long long t = (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                 info.ftLastWriteTime.dwLowDateTime;
    // For example, t = 116444736000000015 gives unix100ns 15, so tv_sec 0 and tv_nsec 1500.
    const unsigned long long unix100ns = t - 116444736000000000ull;
    st->st_mtim.tv_sec = static_cast<long long>(unix100ns / 10000000ull);
    st->st_mtim.tv_nsec = static_cast<long>((unix100ns % 10000000ull) * 100);
    st->st_mtime = static_cast<time_t>(st->st_mtim.tv_sec);
}

} // namespace

// Opens the path for its attributes only, sharing every mode so that files held open elsewhere can
// still be read; backup semantics lets CreateFileW open directories too. Links are followed.
int linkhub_stat(const char* path, struct linkhub_stat* st)
{
    HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Fail(::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    // The error is read before CloseHandle, which could overwrite it.
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!ok)
        return Fail(err);
    FillStat(info, st);
    return 0;
}

// FILE_FLAG_OPEN_REPARSE_POINT opens the link itself rather than its target.
int linkhub_lstat(const char* path, struct linkhub_stat* st)
{
    HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Fail(::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!ok)
        return Fail(err);
    FillStat(info, st);
    // The name's own attributes too: some file systems show the mark only there.
    const DWORD a = ::GetFileAttributesW(Wide(path).c_str());
    // Any reparse point, not only a symbolic link, is reported as a link with mode 0777, replacing
    // the mode FillStat set.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)))
        st->st_mode = S_IFLNK | 0777;
    return 0;
}

int linkhub_fstat(int fd, struct linkhub_stat* st)
{
    BY_HANDLE_FILE_INFORMATION info{};
    // The C runtime maps the descriptor to its OS handle; a bad descriptor fails here with errno
    // taken from GetLastError.
    if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &info))
        return Fail(::GetLastError());
    FillStat(info, st);
    return 0;
}

int linkhub_open(const char* path, int flags, ...)
{
    // The kOTmpfile and kODirectory bits are refused before anything is opened.
    if (flags & (kOTmpfile | kODirectory)) {
        errno = kEOpNotSupp;
        return -1;
    }
    DWORD access = 0;
    // Write-only maps to GENERIC_WRITE and read-write to both; anything else reads.
    switch (flags & (_O_RDONLY | _O_WRONLY | _O_RDWR)) {
    case _O_WRONLY: access = GENERIC_WRITE; break;
    case _O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ; break;
    }
    DWORD disposition = OPEN_EXISTING;
    // O_CREAT with O_EXCL fails on an existing file; with O_TRUNC it creates or empties; O_CREAT
    // alone opens or creates; O_TRUNC alone empties only an existing file; with neither, the file
    // must exist.
    if ((flags & _O_CREAT) && (flags & _O_EXCL))
        disposition = CREATE_NEW;
    else if ((flags & _O_CREAT) && (flags & _O_TRUNC))
        disposition = CREATE_ALWAYS;
    else if (flags & _O_CREAT)
        disposition = OPEN_ALWAYS;
    else if (flags & _O_TRUNC)
        disposition = TRUNCATE_EXISTING;
    const bool noFollow = (flags & kONoFollow) != 0;
    HANDLE h = ::CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Fail(::GetLastError());
    // With no-follow the handle is of the reparse point itself, so the open fails with ELOOP if it
    // or the name carries the reparse mark.
    if (noFollow) {
        BY_HANDLE_FILE_INFORMATION info{};
        const DWORD a = ::GetFileAttributesW(Wide(path).c_str());
        if ((::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) ||
            (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT))) {
            ::CloseHandle(h);
            errno = ELOOP;
            return -1;
        }
    }
    // Only the access and append bits pass to the C runtime, plus binary mode, which turns off
    // newline translation. If the runtime does not take the handle, it is closed here and errno
    // becomes EMFILE.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h),
                                     (flags & (_O_RDONLY | _O_WRONLY | _O_RDWR | _O_APPEND)) | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

int linkhub_unlink(const char* path) { return ::DeleteFileW(Wide(path).c_str()) ? 0 : Fail(::GetLastError()); }

// Replaces an existing target and writes through before returning. Access-denied and sharing
// errors are retried up to 50 times, 100 ms apart (about five seconds); any other error ends the
// loop at once.
int linkhub_rename(const char* from, const char* to)
{
    DWORD err = 0;
    // An indexer or a virus scanner may hold the target for a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        err = ::GetLastError();
        if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)
            break;
        ::Sleep(100);
    }
    return Fail(err);
}

// The offset goes into OVERLAPPED as low and high 32-bit halves. Requests over 0x40000000 bytes
// are capped, so a read may return fewer bytes than asked and callers must loop. ERROR_HANDLE_EOF
// becomes 0, the end of the file.
ssize_t pread(int fd, void* buf, size_t n, off_t offset)
{
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    DWORD got = 0;
    const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    if (!::ReadFile(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), buf, want, &got, &ov)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_HANDLE_EOF)
            return 0;
        return Fail(e);
    }
    return static_cast<ssize_t>(got);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset)
{
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    DWORD put = 0;
    // The same cap as pread applies, so a short count is possible here too.
    const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    if (!::WriteFile(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), buf, want, &put, &ov))
        return Fail(::GetLastError());
    return static_cast<ssize_t>(put);
}

int fsync(int fd)
{
    return ::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) ? 0 : Fail(::GetLastError());
}

// Hard links are not made here: the call always fails with ENOSYS.
int linkat(int, const char*, int, const char*, int)
{
    errno = ENOSYS;
    return -1;
}

// pending is true while data holds the entry FindFirstFileExW found and readdir has not yet
// returned; entry is reused by every readdir call.
struct linkhub_DIR {
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data{};
    bool pending = false;
    linkhub_dirent entry{};
};

linkhub_DIR* linkhub_opendir(const char* path)
{
    std::wstring pattern = Wide(path);
    // A separator is added only when missing, then "*" matches every entry: "C:\dir" becomes
    // "C:\dir\*".
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/')
        pattern += L'\\';
    pattern += L'*';
    auto* d = new linkhub_DIR;
    d->find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d->data, FindExSearchNameMatch, nullptr, 0);
    if (d->find == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        delete d;
        // Fail only sets errno here; its -1 is dropped because opendir returns null.
        Fail(e);
        return nullptr;
    }
    d->pending = true;
    return d;
}

linkhub_dirent* linkhub_readdir(linkhub_DIR* d)
{
    // The first call returns the entry already found by opendir, and later calls fetch the next
    // one. At the end of the listing it returns null with errno 0, which sets it apart from a
    // failure.
    if (!d->pending && !::FindNextFileW(d->find, &d->data)) {
        const DWORD e = ::GetLastError();
        errno = e == ERROR_NO_MORE_FILES ? 0 : ErrnoOf(e);
        return nullptr;
    }
    d->pending = false;
    const std::string name = Utf8(d->data.cFileName);
    // The UTF-8 name is truncated to fit d_name; the pointer stays valid until the next readdir on
    // the same stream.
    std::snprintf(d->entry.d_name, sizeof d->entry.d_name, "%s", name.c_str());
    return &d->entry;
}

int linkhub_closedir(linkhub_DIR* d)
{
    if (d->find != INVALID_HANDLE_VALUE)
        ::FindClose(d->find);
    delete d;
    return 0;
}

int linkhub_signal_ok(int sig)
{
    return sig == SIGINT || sig == SIGTERM || sig == SIGBREAK || sig == SIGABRT || sig == SIGFPE || sig == SIGILL ||
           sig == SIGSEGV;
}

linkhub_sighandler linkhub_signal(int sig, linkhub_sighandler handler)
{
    // The C runtime ends the program on a signal number it does not know.
    if (!linkhub_signal_ok(sig))
        return SIG_DFL;
    return ::signal(sig, handler);
}

int linkhub_sigaction(int sig, const struct linkhub_sigaction* act, struct linkhub_sigaction* old)
{
    // Only sa_handler is used: old is zeroed rather than given the previous handler, and the call
    // always reports success.
    if (old != nullptr)
        *old = {};
    if (act != nullptr)
        linkhub_signal(sig, act->sa_handler);
    return 0;
}
