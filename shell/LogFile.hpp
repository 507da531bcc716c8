#pragma once
// The log on disk (--log-file, [log] file): every line with a time stamp,
// rotated by size so that months of running stay bounded.
#include <cstdint>
#include <filesystem>
#include <string>

namespace linkhub {

class LogFile {
public:
    // Keeps `file` and `kKept - 1` older files (file.1 newest ... file.4).
    static constexpr int kKept = 5;
    LogFile(std::filesystem::path file, std::uint64_t maxBytes);
    // Appends "<ISO time> <line>\n"; rotates first when the line would take
    // the file past its size. Failures go to standard error once, never further.
    void Append(const std::string& line, std::int64_t now);
    const std::filesystem::path& file() const { return file_; }
    void SetMaxBytes(std::uint64_t maxBytes) { maxBytes_ = maxBytes; }

private:
    void Rotate();
    std::filesystem::path file_;
    std::uint64_t maxBytes_;
    std::uint64_t size_ = 0;
    bool sized_ = false;
    bool complained_ = false;
};

} // namespace linkhub
