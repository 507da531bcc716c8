#pragma once
// bzip2 for the zip entries, compressed in blocks on every core and joined
// into one stream per entry. libbz2 only writes whole streams; each piece of
// a file becomes a stream of its own, from which the one compressed block is
// taken (the bits between the stream's header and its end marker). The
// blocks are not byte aligned, so they are joined bit by bit after a single
// header, and the end marker carries the stream's CRC, combined from the
// blocks' own CRCs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace linkhub::pack {

struct Bzip2Block {
    std::string bits;           // the block, starting with its magic, MSB first
    std::uint64_t bitCount = 0; // how many of `bits` belong to it
    std::uint32_t crc = 0;      // the block's own CRC, as stored in it
};

// The blocks of `data` (none for no data): as many full 900 kB blocks as it
// fills, each as libbz2 would cut it, and the rest in a last one. Throws
// PackError.
std::vector<Bzip2Block> CompressBzip2Blocks(const char* data, std::size_t size);

// Lays blocks one after the other into a single stream.
class Bzip2Joiner {
public:
    Bzip2Joiner();
    void Append(const Bzip2Block& block);
    // Ends the stream: end marker, combined CRC, padding to a whole byte.
    void Finish();
    // The whole bytes ready so far; they leave the joiner.
    std::string Take();

private:
    void Put(std::uint32_t value, unsigned bits);
    std::string out_;
    std::uint64_t acc_ = 0;
    unsigned accBits_ = 0;
    std::uint32_t combined_ = 0;
};

} // namespace linkhub::pack
