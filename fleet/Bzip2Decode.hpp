#pragma once
// The verifier's bzip2 decoder. libbz2 spends most of its time in the walk
// that undoes the block sort: one dependent load after another over a
// 3.6 MB table, each a cache miss. Here the blocks of a stream are decoded
// several at a time and their walks interleaved in one thread, so their
// misses overlap; the Huffman codes are read through tables, and the CRCs
// by carry-less multiplication (ISA-L).
//
// The input comes from outside and is authenticated only at the entry's end:
// every field is checked before it is used, a damaged stream ends in an
// error, never in a read or write outside the decoder's arrays. Memory is
// bounded: the input of at most a few blocks (a block's compressed size is
// bounded by its symbol count) and the arrays of the blocks in flight.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace linkhub::fleet {

class Bzip2Decoder {
public:
    // Gets decoded bytes; returns false to stop.
    using Sink = std::function<bool(const unsigned char*, std::size_t)>;

    Bzip2Decoder();
    ~Bzip2Decoder();
    Bzip2Decoder(const Bzip2Decoder&) = delete;
    Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

    // Takes the next `n` bytes of the stream. Output may be held back until
    // more input (or Finish) completes a batch of blocks. Returns a problem,
    // "stopped" when the sink stopped, or "" when all is well so far.
    std::string Feed(const unsigned char* p, std::size_t n, const Sink& out);
    // After the last byte: decodes what is held back. Returns a problem, or
    // "" when the stream came to its end marker with its CRCs right.
    std::string Finish(const Sink& out);

    struct Block;

private:
    enum class Step { kDone, kNeedMore, kFailed };
    std::string Pump(const Sink& out, bool last);
    Step ParseNext(std::string& why);
    std::string Flush(const Sink& out);
    std::string Fail(std::string why);

    std::vector<unsigned char> in_; // input not yet taken, from byte start_
    std::size_t start_ = 0;         // first byte of in_ still needed
    std::uint64_t bit_ = 0;         // next bit to read, counted from in_[0]
    unsigned level_ = 0;            // 1-9 once the stream header is read
    std::size_t waitFor_ = 0;       // bytes after bit_ to have before parsing again
    std::size_t blockBytes_ = 0;    // the largest block's compressed size so far
    std::uint32_t combined_ = 0;
    std::uint32_t endCrc_ = 0;
    bool ended_ = false;
    std::string failed_;
    std::vector<std::unique_ptr<Block>> pending_; // parsed, not yet output
    std::vector<std::unique_ptr<Block>> spare_;
    std::vector<unsigned char> chunk_;
};

// bzip2's CRC (CRC-32 taken MSB first), continued from `crc` (start with
// 0xffffffff, invert at the end).
std::uint32_t Bzip2Crc(std::uint32_t crc, const unsigned char* p, std::size_t n);

} // namespace linkhub::fleet
