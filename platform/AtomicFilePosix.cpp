// The POSIX twin of AtomicFile's file calls: a descriptor opened O_EXCL beside
// the target, fsync, rename(2) and an fsync of the directory.
#include "platform/AtomicFile.hpp"

#include "platform/Error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linkhub {

namespace fs = std::filesystem;

namespace {

// write(2) may take fewer bytes than asked, so it loops until all are written; EINTR retries, and
// any other error throws with the path.
void WriteAll(int fd, const char* p, std::size_t n, const fs::path& path)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            throw MakeFileError("cannot write", path.string(), errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

} // namespace

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target))
{
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    // Up to 16 random names are tried. O_EXCL makes open fail with EEXIST when a name is taken,
    // and that alone leads to another try; any other error throws at once.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        std::string name(1, '.');
        name += target_.filename().string();
        name += ".tmp-";
        name += RandomSuffix();
        temp_ = dir / name;
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0 && errno != EEXIST)
            throw MakeFileError("cannot create", target_.string(), errno);
    }
    // All 16 names were taken: reported as EEXIST.
    if (fd_ < 0)
        throw MakeFileError("cannot create", target_.string(), EEXIST);
    buffer_.reserve(kBufferSize);
}

AtomicFile::~AtomicFile() { Abort(); }

void AtomicFile::FlushBuffer()
{
    if (!buffer_.empty()) {
        WriteAll(fd_, buffer_.data(), buffer_.size(), target_);
        buffer_.clear();
    }
}

void AtomicFile::Write(const void* data, std::size_t size)
{
    if (done_)
        throw FileError("write after commit: " + target_.string());
    const char* p = static_cast<const char*>(data);
    // A write that would overflow the buffer flushes it first. Writes of kBufferSize or more then
    // go straight to the descriptor, so the bytes keep their order. Example: with 900 KiB
    // buffered, a 200 KiB write flushes the 900 KiB and buffers the 200 KiB.
    if (buffer_.size() + size > kBufferSize)
        FlushBuffer();
    if (size >= kBufferSize)
        WriteAll(fd_, p, size, target_);
    else
        buffer_.append(p, size);
    // size_ counts bytes still in the buffer too; WriteAt checks its range against it.
    size_ += size;
}

void AtomicFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size)
{
    if (offset + size > size_)
        throw FileError("write past the end of " + target_.string());
    // Flushing first puts every written byte in the file, so a later flush cannot overwrite the
    // patch. pwrite leaves the file offset alone, so later Writes go on at the end.
    FlushBuffer();
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t w = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            throw MakeFileError("cannot write", target_.string(), errno);
        }
        p += w;
        offset += static_cast<std::uint64_t>(w);
        size -= static_cast<std::size_t>(w);
    }
}

void AtomicFile::Commit()
{
    if (done_)
        return;
    FlushBuffer();
    // fsync comes before rename, so the final name never points at data that is not yet on disk.
    if (::fsync(fd_) != 0)
        throw MakeFileError("cannot flush", target_.string(), errno);
    if (::close(fd_) != 0) {
        // fd_ is cleared before the throw, so Abort does not close it again but still unlinks the
        // temporary file.
        fd_ = -1;
        throw MakeFileError("cannot close", target_.string(), errno);
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        throw MakeFileError("cannot rename into place", target_.string(), errno);
    // done_ is set only after the rename succeeds; a failed rename leaves it false, so the
    // destructor removes the temporary file.
    done_ = true;
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    // The directory's fsync makes the rename itself durable. Its failure is not reported, because
    // the file is already in place.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void AtomicFile::Abort() noexcept
{
    if (done_)
        return;
    // Set before cleanup, so a second Abort, or the destructor after an explicit Abort, does
    // nothing.
    done_ = true;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    ::unlink(temp_.c_str());
}

} // namespace linkhub
