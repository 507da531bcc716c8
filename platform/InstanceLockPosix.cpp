/*
 * Keeps one process per lock file through flock. TryClaim puts the file in RuntimeDir and calls
 * TryClaimFile, which opens or creates the file and tries an exclusive, non-blocking lock. The
 * returned object owns the descriptor: moves pass it on, and Release or the destructor unlocks and
 * closes it. IsHeld probes the same file without claiming it.
 */
#include "platform/InstanceLock.hpp"
#include "platform/ProgramInput.hpp"

#include "platform/Error.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linkhub {

namespace fs = std::filesystem;

fs::path InstanceLock::RuntimeDir()
{
    if (const auto xdg = EnvironmentVariable("XDG_RUNTIME_DIR"); xdg && !xdg->empty())
        return fs::path(*xdg);
    fs::path dir = fs::path("/tmp") / ("linkhub-" + std::to_string(::getuid()));
    // EEXIST is accepted, and the lstat below then refuses a symlink, a non-directory or a
    // directory owned by another uid in that place.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw MakeFileError("cannot create runtime directory", dir.string(), errno);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw FileError("runtime directory " + dir.string() + " is not a private directory of this user");
    return dir;
}

std::optional<InstanceLock> InstanceLock::TryClaim(const std::string& name)
{
    return TryClaimFile(RuntimeDir() / name);
}

bool InstanceLock::IsHeld(const fs::path& path)
{
    // With O_NOFOLLOW, a symlink in place of the file fails the open, and IsHeld reports false.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // flock locks belong to the open file: probing through a new one and
    // letting go at once disturbs no holder.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

std::optional<InstanceLock> InstanceLock::TryClaimFile(const fs::path& lockPath)
{
    fs::path path = lockPath;
    // O_CLOEXEC keeps child programs from inheriting the descriptor, which would hold the lock
    // after this process exits. O_NOFOLLOW refuses a symlink as the last component.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw MakeFileError("cannot open instance lock", path.string(), errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        // Only "held by another" yields nullopt. Every other flock failure is an error.
        if (err == EWOULDBLOCK)
            return std::nullopt;
        throw MakeFileError("cannot lock", path.string(), err);
    }
    return InstanceLock(fd, std::move(path));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_))
{
    // At -1, the moved-from object's destructor leaves the lock alone.
    other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        // The lock this object held is let go before it takes the other's.
        Release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() noexcept
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace linkhub
