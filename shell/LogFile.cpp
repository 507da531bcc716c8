#include "shell/LogFile.hpp"

#include "shell/RunRecord.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif
#include <unistd.h>

namespace linkhub {

namespace fs = std::filesystem;

LogFile::LogFile(fs::path file, std::uint64_t maxBytes) : file_(std::move(file)), maxBytes_(maxBytes) {}

void LogFile::Rotate()
{
    std::error_code ec;
    const std::string base = file_.string();
    fs::remove(base + "." + std::to_string(kKept - 1), ec);
    for (int i = kKept - 2; i >= 1; --i)
        fs::rename(base + "." + std::to_string(i), base + "." + std::to_string(i + 1), ec);
    fs::rename(file_, base + ".1", ec);
    size_ = 0;
}

void LogFile::Append(const std::string& line, std::int64_t now)
{
    const std::string text = IsoTime(now) + " " + line + "\n";
    if (!sized_) {
        std::error_code ec;
        const auto n = fs::file_size(file_, ec);
        size_ = ec ? 0 : static_cast<std::uint64_t>(n);
        sized_ = true;
    }
    if (size_ > 0 && size_ + text.size() > maxBytes_)
        Rotate();
#ifdef _WIN32
    const int fd = ::_wopen(file_.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, 0640);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::_write(fd, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
        ::_close(fd);
    }
#else
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
    }
#endif
    if (ok) {
        size_ += text.size();
        complained_ = false;
    } else if (!complained_) {
        complained_ = true;
        std::fprintf(stderr, "linkhub: cannot write the log file %s: %s\n", file_.string().c_str(), std::strerror(errno));
    }
}

} // namespace linkhub
