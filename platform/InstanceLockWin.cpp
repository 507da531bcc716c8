// Windows twin of InstanceLock: a named file mapping in the logon session's
// namespace. CreateFileMappingW creates it or opens the one another copy
// made, in one atomic call (ERROR_ALREADY_EXISTS tells which), and Windows
// frees it with the last handle, so a copy that was killed leaves nothing.
// A lock on a file (the agent's directory, the archiver's backup set) is an
// exclusive LockFileEx lock, asked for without waiting; Windows lifts it when
// the holder's handle closes, and so when the holder dies.
#include "platform/InstanceLock.hpp"

#include "platform/Error.hpp"
#include "platform/WinText.hpp"

#include <windows.h>

namespace linkhub {

namespace fs = std::filesystem;

fs::path InstanceLock::RuntimeDir()
{
    std::wstring buf(MAX_PATH + 1, L'\0');
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    buf.resize(n);
    return fs::path(buf);
}

std::optional<InstanceLock> InstanceLock::TryClaim(const std::string& name)
{
    const std::wstring objectName = L"Local\\" + win::Wide(name);
    HANDLE h = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, objectName.c_str());
    const DWORD err = ::GetLastError();
    if (h == nullptr) {
        // Another program owns an object of this name that is not a mapping.
        if (err == ERROR_INVALID_HANDLE || err == ERROR_ACCESS_DENIED)
            return std::nullopt;
        throw MakeFileError("cannot create instance mapping", win::Utf8(objectName), win::ErrnoOf(err));
    }
    if (err == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(h);
        return std::nullopt;
    }
    InstanceLock lock(0, fs::path(objectName));
    lock.mapping_ = h;
    return lock;
}

namespace {

// The locked range: one byte far beyond any content, so that the lock, which
// Windows enforces on reads and writes, never stands in the way of one.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

bool LockWithoutWaiting(HANDLE h, DWORD flags)
{
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    return ::LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void Unlock(HANDLE h)
{
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(h, 0, 1, 0, &at);
}

HANDLE OpenLockFile(const fs::path& path, DWORD disposition)
{
    // Shared every way: holders and probes open it side by side; only the lock decides.
    // A reparse point in its place is opened itself, never followed.
    return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

} // namespace

std::optional<InstanceLock> InstanceLock::TryClaimFile(const fs::path& lockPath)
{
    fs::path path = lockPath;
    HANDLE h = OpenLockFile(path, OPEN_ALWAYS);
    if (h == INVALID_HANDLE_VALUE)
        throw MakeFileError("cannot open instance lock", win::Utf8(path.wstring()), win::ErrnoOf(::GetLastError()));
    if (!LockWithoutWaiting(h, LOCKFILE_EXCLUSIVE_LOCK)) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
            return std::nullopt;
        throw MakeFileError("cannot lock", win::Utf8(path.wstring()), win::ErrnoOf(err));
    }
    InstanceLock lock(0, std::move(path));
    lock.mapping_ = h;
    lock.lockedFile_ = true;
    return lock;
}

bool InstanceLock::IsHeld(const fs::path& path)
{
    HANDLE h = OpenLockFile(path, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // A shared lock through a handle of our own, let go at once: it
    // disturbs no holder, and fails only while someone holds the exclusive one.
    bool held = false;
    if (LockWithoutWaiting(h, 0))
        Unlock(h);
    else
        held = ::GetLastError() == ERROR_LOCK_VIOLATION;
    ::CloseHandle(h);
    return held;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), mapping_(other.mapping_), lockedFile_(other.lockedFile_)
{
    other.fd_ = -1;
    other.mapping_ = nullptr;
    other.lockedFile_ = false;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        Release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        mapping_ = other.mapping_;
        lockedFile_ = other.lockedFile_;
        other.fd_ = -1;
        other.mapping_ = nullptr;
        other.lockedFile_ = false;
    }
    return *this;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() noexcept
{
    if (mapping_ != nullptr) {
        // Unlocked before the handle closes: Windows lifts the locks of a
        // closed handle only in its own time.
        if (lockedFile_)
            Unlock(static_cast<HANDLE>(mapping_));
        ::CloseHandle(static_cast<HANDLE>(mapping_));
        mapping_ = nullptr;
        lockedFile_ = false;
    }
    fd_ = -1;
}

} // namespace linkhub
