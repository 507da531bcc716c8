#include "shell/LogFile.hpp"

#include "shell/RunRecord.hpp"

#include "platform/FileOps.hpp"
#include "platform/Paths.hpp"

#include <cstdio>

namespace linkhub {

namespace fs = std::filesystem;

LogFile::LogFile(fs::path file, std::uint64_t maxBytes) : file_(std::move(file)), maxBytes_(maxBytes) {}

void LogFile::Rotate()
{
    std::error_code ec;
    const std::string base = Utf8FromPath(file_);
    auto numbered = [&](int i) { return PathFromUtf8(base + "." + std::to_string(i)); };
    fs::remove(numbered(kKept - 1), ec);
    for (int i = kKept - 2; i >= 1; --i)
        fs::rename(numbered(i), numbered(i + 1), ec);
    fs::rename(file_, numbered(1), ec);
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
    // Never through a link: one planted under the log's name would have the
    // agent append its lines to a file of someone else's choosing (its own
    // settings, say).
    const OpResult written = AppendToOwnFile(Utf8FromPath(file_), text);
    const bool ok = written.ok;
    if (ok) {
        size_ += text.size();
        complained_ = false;
    } else if (!complained_) {
        complained_ = true;
        std::fprintf(stderr, "linkhub: cannot write the log file: %s\n", written.why.c_str());
    }
}

} // namespace linkhub
