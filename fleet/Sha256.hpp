#pragma once
// SHA-256 of a stream, fed as it arrives: the collector hashes each archive
// while it downloads, never reading it twice.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace linkhub::fleet {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, std::size_t size);
    // Feeds the first `bytes` bytes of `file` (a resumed download's prefix).
    void UpdateFromFile(const std::filesystem::path& file, std::uint64_t bytes);
    // Lower-case hex; the object is spent afterwards.
    std::string HexDigest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The whole file's SHA-256, in lower-case hex.
std::string Sha256OfFile(const std::filesystem::path& file);

} // namespace linkhub::fleet
