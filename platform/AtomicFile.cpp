#include "platform/AtomicFile.hpp"

#include "platform/Error.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace linkhub {

namespace fs = std::filesystem;

FileError MakeFileError(const std::string& what, const std::string& path, int code)
{
    std::string text = what + ": " + path;
    if (code == ENOSPC)
        text += ": no space left on device";
    else if (code != 0)
        text += std::string(": ") + std::strerror(code);
    return FileError(text, code);
}

namespace {

constexpr std::size_t kBufferSize = 1 << 20;

std::string RandomSuffix()
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += digits[rng() % 36];
    return s;
}

#ifndef _WIN32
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

#endif

} // namespace

#ifndef _WIN32

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target))
{
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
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
    if (fd_ < 0)
        throw MakeFileError("cannot create", target_.string(), EEXIST);
    buffer_.reserve(kBufferSize);
}

AtomicFile::~AtomicFile()
{
    Abort();
}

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
    if (buffer_.size() + size > kBufferSize)
        FlushBuffer();
    if (size >= kBufferSize)
        WriteAll(fd_, p, size, target_);
    else
        buffer_.append(p, size);
    size_ += size;
}

void AtomicFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size)
{
    if (offset + size > size_)
        throw FileError("write past the end of " + target_.string());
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
    if (::fsync(fd_) != 0)
        throw MakeFileError("cannot flush", target_.string(), errno);
    if (::close(fd_) != 0) {
        fd_ = -1;
        throw MakeFileError("cannot close", target_.string(), errno);
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        throw MakeFileError("cannot rename into place", target_.string(), errno);
    done_ = true;
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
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
    done_ = true;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    ::unlink(temp_.c_str());
}

#endif // !_WIN32

void WriteFileAtomically(const fs::path& target, std::string_view content)
{
    AtomicFile f(target);
    f.Write(content);
    f.Commit();
}

bool IsAtomicTempName(std::string_view name)
{
    return IsMarkedTempName(name, ".tmp-");
}

bool IsMarkedTempName(std::string_view name, std::string_view marker)
{
    const std::size_t at = name.rfind(marker);
    if (name.size() < 2 || name.front() != '.' || at == std::string_view::npos || at == 0)
        return false;
    const std::string_view suffix = name.substr(at + marker.size());
    if (suffix.size() < 4)
        return false;
    for (char c : suffix)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

} // namespace linkhub

#ifdef _WIN32
#include "platform/AtomicFileWin.ipp"
#endif
