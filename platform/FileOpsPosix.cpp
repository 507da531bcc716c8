// The POSIX twin of the file operations.
#include "platform/FileOps.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/Error.hpp"
#include "platform/Paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linkhub {

namespace {

// Turns a failure into an OpResult whose text is the message MakeFileError builds, keeping errno
// as the code.
OpResult Failed(const std::string& what, const std::string& path, int code)
{
    return OpResult::Fail(MakeFileError(what, path, code).what(), code);
}

// Closes the descriptor when it leaves scope, so every early return below releases it; -1 means
// nothing to close.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::vector<std::string> ListDirectory(const std::string& dir)
{
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        throw MakeFileError("cannot list directory", dir, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // and a nonzero value afterwards means a real failure.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0)
        throw MakeFileError("cannot list directory", dir, err);
    // Sorting in folder order makes the result independent of the order the file system returns
    // entries in.
    std::sort(names.begin(), names.end(), FolderOrderLess);
    return names;
}

bool IsDirectory(const std::string& path)
{
    struct stat st {};
    // stat follows links, so a link to a directory counts; an empty path is false without a call.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

OpResult MakeDirectory(const std::string& path)
{
    // EEXIST counts as success only when what exists is a directory; a file of that name is still
    // a failure.
    if (::mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && IsDirectory(path)))
        return {};
    return Failed("cannot create directory", path, errno);
}

OpResult CopyFileReplacing(const std::string& src, const std::string& dst)
{
    Fd in;
    in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        return Failed("cannot copy", src, errno);
    struct stat st {};
    // fstat on the open descriptor gives the size of the very file being read, the figure the copy
    // is checked against twice below.
    if (::fstat(in.fd, &st) != 0)
        return Failed("cannot copy", src, errno);
    if (S_ISDIR(st.st_mode))
        return Failed("cannot copy", src, EISDIR);
    try {
        // A failing write or commit throws FileError, caught below and returned with its errno
        // code.
        AtomicFile out(PathFromUtf8(dst));
        std::string buf(1 << 20, '\0');
        for (;;) {
            const ssize_t r = ::read(in.fd, buf.data(), buf.size());
            // A read interrupted by a signal is retried; a return of 0 marks the end of the file.
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return Failed("cannot copy", src, errno);
            if (r == 0)
                break;
            out.Write(buf.data(), static_cast<std::size_t>(r));
        }
        // A byte count other than fstat's size means the source grew or shrank while read, so the
        // copy is not committed.
        if (out.Size() != static_cast<std::uint64_t>(st.st_size))
            return OpResult::Fail("cannot copy: " + src + ": its size changed during the copy");
        out.Commit();
    } catch (const FileError& e) {
        return OpResult::Fail(e.what(), e.code());
    }
    struct stat copied {};
    // The size is checked once more under the final name, after the commit.
    if (::stat(dst.c_str(), &copied) != 0 || copied.st_size != st.st_size)
        return OpResult::Fail("cannot copy: " + dst + ": the copy does not have the size of " + src);
    // As the platform's copy does: the copy keeps the original's time and permissions.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
    ::chmod(dst.c_str(), st.st_mode & 07777);
    // Setting the times and mode is best effort: their results are not checked, so a failure there
    // still returns success.
    return {};
}

EntryKind KindOf(const std::string& path)
{
    struct stat st {};
    // lstat describes the name itself, so a final symbolic link is reported as Link, not as what
    // it points to.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0)
        return EntryKind::None;
    if (S_ISREG(st.st_mode))
        return EntryKind::File;
    if (S_ISDIR(st.st_mode))
        return EntryKind::Directory;
    if (S_ISLNK(st.st_mode))
        return EntryKind::Link;
    return EntryKind::Special;
}

namespace {

// rename() that never replaces what is at `dst`.
int RenameNoReplace(const char* src, const char* dst)
{
    // RENAME_NOREPLACE fails with EEXIST when dst exists; EINVAL or ENOSYS means the flag is not
    // supported there, and only those two lead to the fallback.
    if (::renameat2(AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: look, then rename (the window between is ours alone).
    struct stat st {};
    // The fallback uses lstat, so even a dangling link at dst counts as present.
    if (::lstat(dst, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(src, dst);
}

OpResult CopyLink(const std::string& src, const std::string& dst)
{
    // readlink adds no terminator, so the string is cut to the count it returns.
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0)
        return Failed("cannot move", src, errno);
    target.resize(static_cast<std::size_t>(n));
    if (::symlink(target.c_str(), dst.c_str()) != 0)
        return OpResult::Fail("cannot move " + src + " to " + dst + ": " + std::strerror(errno), errno);
    return {};
}

} // namespace

OpResult MoveEntry(const std::string& src, const std::string& dst)
{
    // lstat describes src itself, so a symbolic link is moved as the link.
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0)
        return Failed("cannot move", src, errno);
    if (S_ISDIR(st.st_mode))
        return Failed("cannot move", src, EISDIR);
    // Within one file system the no-replace rename is the whole move; only EXDEV leads on to the
    // copy.
    if (RenameNoReplace(src.c_str(), dst.c_str()) == 0)
        return {};
    if (errno != EXDEV)
        return OpResult::Fail("cannot move " + src + " to " + dst + ": " + std::strerror(errno), errno);
    struct stat there {};
    // dst must be absent (ENOENT) before copying, because CopyFileReplacing would replace it; any
    // other lstat result is reported as EEXIST.
    if (::lstat(dst.c_str(), &there) == 0 || errno != ENOENT)
        return OpResult::Fail("cannot move " + src + " to " + dst + ": " + std::strerror(EEXIST), EEXIST);
    // A link is made anew with the same target and a regular file is copied; any other kind, such
    // as a fifo, socket or device, is refused.
    if (S_ISLNK(st.st_mode)) {
        if (OpResult made = CopyLink(src, dst); !made)
            return made;
    } else if (!S_ISREG(st.st_mode)) {
        return OpResult::Fail("cannot move " + src + ": not a regular file", EINVAL);
    } else if (OpResult copied = CopyFileReplacing(src, dst); !copied) {
        return copied;
    }
    // The source is deleted only after the copy succeeded, so on every earlier failure it stays
    // where it was.
    if (::unlink(src.c_str()) != 0)
        return Failed("copied, but cannot delete the original", src, errno);
    return {};
}

OpResult RemoveFile(const std::string& path)
{
    struct stat st {};
    // A directory is refused with EISDIR before unlink; if lstat fails, unlink reports the error.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return Failed("cannot delete", path, EISDIR);
    if (::unlink(path.c_str()) != 0)
        return Failed("cannot delete", path, errno);
    return {};
}

OpResult AppendToOwnFile(const std::string& path, const std::string& text)
{
    Fd f;
    // O_NOFOLLOW makes a symbolic link at the path fail the open; O_NONBLOCK keeps a fifo there
    // from blocking it; mode 0640 applies only when the file is created.
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (f.fd < 0)
        return Failed("cannot open", path, errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        return Failed("cannot open", path, errno);
    // The checks run on the opened descriptor, so they describe the file that will be written, not
    // whatever the name shows later.
    if (!S_ISREG(st.st_mode))
        return Failed("cannot open", path, EINVAL);
    // More than one link means another name reaches the same file, so it is refused with EMLINK.
    if (st.st_nlink > 1)
        return Failed("cannot open", path, EMLINK);
    // write may take fewer bytes than asked, so the loop resumes at done; a zero return is
    // reported as EIO, which stops the loop from spinning.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Failed("cannot write", path, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::FILE* OpenCFile(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool SeekCFile(std::FILE* file, std::int64_t offset)
{
    // fseeko takes off_t, which carries offsets past 2 GiB where off_t is 64 bits.
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

void StartWritingOut(std::FILE* file, std::int64_t offset, std::int64_t bytes)
{
#ifdef SYNC_FILE_RANGE_WRITE
    // The stream's buffer is flushed first so the bytes are with the system; sync_file_range then
    // only starts writing them out, and its result is ignored as the hint allows.
    if (std::fflush(file) == 0)
        ::sync_file_range(::fileno(file), static_cast<off_t>(offset), static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)bytes;
#endif
}

} // namespace linkhub
