#pragma once
// Compresses the input files with raw deflate on every core at once. Each file
// is cut into chunks and each chunk compressed on its own with libdeflate's
// near-optimal parser, which makes smaller streams than zlib at any level. A
// chunk's stream is complete in itself; to join the chunks of a file into the
// one deflate stream a zip entry holds, every chunk but the last has its final
// block turned into an ordinary one and ends with an empty stored block (as a
// sync flush would), so the next chunk starts on a byte boundary. Chunks share
// no window: at 8 MiB that costs well under 0.1 % in size (bench/pack).
#include "Wildcard.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace linkhub::pack {

// How the entries are compressed: deflate, or bzip2 (smaller, at less CPU;
// see Bzip2Blocks.hpp), where this build has it.
enum class Method { Deflate, Bzip2 };

struct CompressedEntry {
    std::string name;         // stored name
    std::uint64_t offset = 0; // where its deflate stream starts in the scratch file
    std::uint64_t compSize = 0;
    std::uint64_t size = 0; // uncompressed
    std::uint32_t crc = 0;
    std::time_t mtime = 0;
    unsigned mode = 0644;
    Method method = Method::Deflate;
};

struct DeflateOptions {
    int level = 10;       // libdeflate's level (1-12)
    unsigned threads = 0; // 0: one per core
    // Memory in use: about threads x 2 chunks while compressing, plus the
    // finished chunks waiting for the writer (bounded as well).
    std::size_t chunkSize = 8u << 20;
    Method method = Method::Deflate;
    // bzip2's pieces: a piece ends in a block of its own, often a partial one
    // (input with runs fills a block before 900 kB), so a piece spans a few
    // blocks; memory stays a few blocks per thread.
    std::size_t bzip2Piece = 3 * 900000;
};

// A file that cannot be read, or that changed while it was read (its size or
// modification time differ after the reading from before it).
class LeftOut : public PackError {
public:
    using PackError::PackError;
};

// Writes every file's deflate stream, one after the other, to `scratchFd`,
// opening the files one at a time (any number of them packs under a small
// open-file limit). A file that cannot be read or changes while it is read is
// not packed: its entry is missing from the result and `leftOut` gets why
// (without `leftOut`, LeftOut is thrown). Throws PackError on other failures.
std::vector<CompressedEntry> CompressFiles(const std::vector<InputFile>& inputs, int scratchFd,
                                           const DeflateOptions& options, std::vector<std::string>* leftOut = nullptr);

} // namespace linkhub::pack
