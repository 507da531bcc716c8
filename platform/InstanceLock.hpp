#pragma once
// One running copy per user session: an exclusive flock on a file named
// "linkhub" in the user's runtime directory. Probing and claiming are one call
// (LOCK_EX | LOCK_NB), so two copies started together cannot both win, and the
// kernel drops the lock when the process dies, even by kill -9.
#include <filesystem>
#include <optional>
#include <string>

namespace linkhub {

class InstanceLock {
public:
    // Claims the lock, or returns nullopt when another copy holds it.
    // Throws FileError when the lock file cannot be opened at all.
    static std::optional<InstanceLock> TryClaim(const std::string& name = "linkhub");
    // The same on a lock file at `path` (created when missing), e.g. in the
    // directory whose files the holder alone may change.
    static std::optional<InstanceLock> TryClaimFile(const std::filesystem::path& path);
    // Whether some process holds the lock on `path` now (a missing file: no).
    static bool IsHeld(const std::filesystem::path& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    void Release() noexcept;
    bool held() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

    // $XDG_RUNTIME_DIR, or a private /tmp/linkhub-<uid> when it is not set.
    static std::filesystem::path RuntimeDir();

private:
    InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
    // The Windows twin's: the named file mapping "Local\<name>" (this logon
    // session's namespace), created in one call; or, for a lock file, the
    // file's handle holding a LockFileEx lock (lockedFile_). fd_ only tells
    // that it is held there. The POSIX twin leaves them alone.
    [[maybe_unused]] void* mapping_ = nullptr;
    [[maybe_unused]] bool lockedFile_ = false;
};

} // namespace linkhub
