// The Windows twin of AtomicFile's file calls. The temporary file is a CRT
// descriptor over a CreateFileW handle, so paths cross as UTF-16; the commit is
// FlushFileBuffers and MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH).
#include "platform/AtomicFile.hpp"

#include "platform/Error.hpp"
#include "platform/Paths.hpp"
#include "platform/WinText.hpp"

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace linkhub {

namespace fs = std::filesystem;

namespace {

// The Win32 HANDLE under a CRT descriptor.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Without `at`, each chunk goes to the current file pointer (sequential writes). With `at`, an
// OVERLAPPED offset makes it a positioned write. Chunks are capped at 1 GiB because WriteFile
// takes a DWORD length.
void WriteAllAt(int fd, const char* p, std::size_t n, const std::optional<std::uint64_t>& at, const fs::path& path)
{
    HANDLE h = HandleOf(fd);
    std::uint64_t offset = at.value_or(0);
    while (n > 0) {
        const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        DWORD written = 0;
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        // The 64-bit offset is split into two halves; e.g. 0x100000010 gives Offset 0x10 and
        // OffsetHigh 1.
        ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        if (!::WriteFile(h, p, chunk, &written, at ? &ov : nullptr))
            throw MakeFileError("cannot write", Utf8FromPath(path), win::ErrnoOf(::GetLastError()));
        p += written;
        n -= written;
        // Advanced even for sequential writes, where it is not used.
        offset += written;
    }
}

} // namespace

// How long a commit waits for an indexer or a virus scanner to let go of the
// target (MoveFileExW fails with error 5 or 32 meanwhile) before it gives up.
constexpr int kReplaceAttempts = 50;
// 50 tries with 100 ms pauses: about five seconds of waiting at most.
constexpr DWORD kReplacePauseMs = 100;

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target))
{
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        std::wstring name(1, L'.');
        name += target_.filename().wstring();
        name += L".tmp-";
        name += win::Wide(RandomSuffix());
        temp_ = dir / name;
        // CREATE_NEW fails when the name already exists, which plays the part of O_EXCL.
        // FILE_SHARE_READ lets others read the file while it is open but not write to it.
        HANDLE h = ::CreateFileW(temp_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS)
                throw MakeFileError("cannot create", Utf8FromPath(target_), win::ErrnoOf(e));
            // Only a name collision leads to another random name.
            continue;
        }
        // The CRT descriptor takes over the handle, so a later _close closes both. If that fails,
        // the handle and the file are dropped here, because no descriptor exists for Abort to
        // clean up.
        fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
        if (fd_ < 0) {
            ::CloseHandle(h);
            ::DeleteFileW(temp_.c_str());
            throw MakeFileError("cannot create", Utf8FromPath(target_), EMFILE);
        }
    }
    if (fd_ < 0)
        throw MakeFileError("cannot create", Utf8FromPath(target_), EEXIST);
    buffer_.reserve(kBufferSize);
}

AtomicFile::~AtomicFile() { Abort(); }

void AtomicFile::FlushBuffer()
{
    if (!buffer_.empty()) {
        // nullopt: the bytes are appended at the file pointer, which Write keeps at the end.
        WriteAllAt(fd_, buffer_.data(), buffer_.size(), std::nullopt, target_);
        buffer_.clear();
    }
}

void AtomicFile::Write(const void* data, std::size_t size)
{
    if (done_)
        throw FileError("write after commit: " + Utf8FromPath(target_));
    const char* p = static_cast<const char*>(data);
    if (buffer_.size() + size > kBufferSize)
        FlushBuffer();
    // As on POSIX: large writes bypass the buffer once it is flushed, so the order is kept.
    if (size >= kBufferSize)
        WriteAllAt(fd_, p, size, std::nullopt, target_);
    else
        buffer_.append(p, size);
    size_ += size;
}

void AtomicFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size)
{
    if (offset + size > size_)
        throw FileError("write past the end of " + Utf8FromPath(target_));
    FlushBuffer();
    // The positioned write moves the file pointer, which the next lines move back.
    WriteAllAt(fd_, static_cast<const char*>(data), size, offset, target_);
    // A positioned write moves the file pointer: back to the end for the next Write.
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size_);
    ::SetFilePointerEx(HandleOf(fd_), end, nullptr, FILE_BEGIN);
}

void AtomicFile::Commit()
{
    if (done_)
        return;
    FlushBuffer();
    // FlushFileBuffers stands in for fsync, before the file is moved into place.
    if (!::FlushFileBuffers(HandleOf(fd_)))
        throw MakeFileError("cannot flush", Utf8FromPath(target_), win::ErrnoOf(::GetLastError()));
    if (::_close(fd_) != 0) {
        // Cleared before the throw, so Abort does not close the descriptor twice; it still deletes
        // the temporary file.
        fd_ = -1;
        throw MakeFileError("cannot close", Utf8FromPath(target_), errno);
    }
    fd_ = -1;
    DWORD err = 0;
    // Only ERROR_ACCESS_DENIED and ERROR_SHARING_VIOLATION are retried. Any other error breaks out
    // at once and throws with its own code.
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
        if (::MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            // done_ is set only on success; after a failure, Abort (or the destructor) deletes the
            // temporary file.
            done_ = true;
            return;
        }
        err = ::GetLastError();
        if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)
            break;
        ::Sleep(kReplacePauseMs);
    }
    // The message blames another program only when the last error was one of the two sharing
    // errors.
    throw MakeFileError(err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION
                            ? "cannot rename into place (another program holds the file open)"
                            : "cannot rename into place",
                        Utf8FromPath(target_), win::ErrnoOf(err));
}

void AtomicFile::Abort() noexcept
{
    if (done_)
        return;
    // Set first, so a second Abort, or the destructor after an explicit Abort, does nothing.
    done_ = true;
    if (fd_ >= 0) {
        ::_close(fd_);
        fd_ = -1;
    }
    ::DeleteFileW(temp_.c_str());
}

} // namespace linkhub
