// The POSIX twin of FileIdentity: stat(2)'s device, inode, size and time.
#include "platform/FileIdentity.hpp"

#include "platform/Error.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace linkhub {

namespace {

// Copies stat's device, inode and size, and folds the seconds and nanoseconds of the modification
// time into one count; e.g. 1765600000 s and 123 ns give 1765600000000000123.
FileIdentity FromStat(const struct stat& st)
{
    FileIdentity id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.file = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

} // namespace

FileIdentity IdentityOf(const std::string& path, const std::string& what)
{
    struct stat st {};
    // stat follows links, so the identity is the target's; a failure throws with the caller's
    // message and errno.
    if (::stat(path.c_str(), &st) != 0)
        throw MakeFileError(what, path, errno);
    return FromStat(st);
}

std::optional<FileIdentity> IdentityOfEntry(const std::string& path)
{
    struct stat st {};
    // lstat reads the name itself, so a symbolic link there is reported as nullopt instead of
    // followed.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return std::nullopt;
    return FromStat(st);
}

} // namespace linkhub
