#pragma once
// Compresses the input files with raw deflate on every core at once. Each file
// is cut into chunks; a chunk is deflated on its own, primed with the 32 KiB
// that precede it as dictionary and ended with a sync flush, so the chunks of a
// file joined in order form one valid deflate stream (the output any zip reader
// expects) at almost the ratio of a single pass.
#include "Wildcard.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace linkhub::pack {

struct CompressedEntry {
    std::string name;        // stored name
    std::uint64_t offset = 0;   // where its deflate stream starts in the scratch file
    std::uint64_t compSize = 0;
    std::uint64_t size = 0;     // uncompressed
    std::uint32_t crc = 0;
    std::time_t mtime = 0;
    unsigned mode = 0644;
};

struct DeflateOptions {
    int level = 6;
    unsigned threads = 0;          // 0: one per core
    std::size_t chunkSize = 4u << 20;
};

// Writes every file's deflate stream, one after the other, to `scratchFd`.
// Throws PackError when a file cannot be read or changes while it is read.
std::vector<CompressedEntry> CompressFiles(const std::vector<InputFile>& inputs, int scratchFd,
                                           const DeflateOptions& options);

} // namespace linkhub::pack
