#pragma once
// One way to write a file the agent produces: into a temporary file in the
// target's directory, then fsync, rename over the target and fsync the directory.
// A crash or a failed write never leaves a half file under the final name; an
// AtomicFile destroyed without Commit() removes its temporary file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace linkhub {

class AtomicFile {
public:
    explicit AtomicFile(std::filesystem::path target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void Write(const void* data, std::size_t size);
    void Write(std::string_view data) { Write(data.data(), data.size()); }
    // Overwrites bytes already written (used to fix up counts in a header).
    void WriteAt(std::uint64_t offset, const void* data, std::size_t size);
    std::uint64_t Size() const { return size_; }

    void Commit();
    void Abort() noexcept;

    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& tempPath() const { return temp_; }

private:
    static constexpr std::size_t kBufferSize = 1 << 20;
    // The random part of the temporary file's name: 8 letters and digits.
    static std::string RandomSuffix();
    void FlushBuffer();
    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string buffer_;
    bool done_ = false;
};

// Replaces `target` with `content` through an AtomicFile.
void WriteFileAtomically(const std::filesystem::path& target, std::string_view content);

// Temporary files of AtomicFile (and of linkhub-pack, which names its own the
// same way) carry this marker, so nobody takes one for a finished file:
// ".<name>.tmp-<random letters and digits>".
bool IsAtomicTempName(std::string_view fileName);
// The same shape with another marker: ".<name><marker><at least 4 random letters and digits>".
bool IsMarkedTempName(std::string_view fileName, std::string_view marker);

} // namespace linkhub
