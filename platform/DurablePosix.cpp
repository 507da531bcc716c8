/*
 * Flushes a file or a directory to disk through one open-fsync-close helper, and builds a durable
 * rename on it: rename first, then sync the target's directory and, when it differs, the source's.
 * A path with no parent stands for the current directory.
 */
#include "platform/Durable.hpp"

#include "platform/Error.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace linkhub {

namespace {

void SyncPath(const std::filesystem::path& path, int flags, const char* what)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        throw MakeFileError(std::string("cannot open ") + what + " to sync it", path.string(), errno);
    const int rc = ::fsync(fd);
    // errno is saved before close, which may change it, so the error reported is the one fsync
    // gave.
    const int err = errno;
    ::close(fd);
    if (rc != 0)
        throw MakeFileError(std::string("cannot sync ") + what + " to disk", path.string(), err);
}

} // namespace

void SyncFile(const std::filesystem::path& file) { SyncPath(file, O_RDONLY, "the file"); }

void SyncDirectory(const std::filesystem::path& dir) { SyncPath(dir, O_RDONLY | O_DIRECTORY, "the directory"); }

void MoveDurably(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw MakeFileError("cannot move " + from.string() + " to", to.string(), errno);
    const auto toDir = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
    const auto fromDir = from.parent_path().empty() ? std::filesystem::path(".") : from.parent_path();
    SyncDirectory(toDir);
    if (fromDir != toDir)
        SyncDirectory(fromDir);
}

} // namespace linkhub
