#include "Bzip2Blocks.hpp"

#include "Wildcard.hpp" // PackError

#include <array>
#include <bzlib.h>
#include <limits>

namespace linkhub::pack {

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEndMagic = 0x177245385090ull;
constexpr std::size_t kHeaderBytes = 4; // "BZh9"

// bzip2's CRC: CRC-32 with the polynomial taken MSB first (not zip's CRC-32).
std::uint32_t Bzip2Crc(const char* data, std::size_t size)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04c11db7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i)
        crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<unsigned char>(data[i])) & 0xff];
    return ~crc;
}

// `bits` bits of `s` from bit `at` on (MSB first), at most 64.
std::uint64_t BitsAt(const std::string& s, std::uint64_t at, unsigned bits)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < bits; ++i) {
        const std::uint64_t p = at + i;
        const auto byte = static_cast<unsigned char>(s[static_cast<std::size_t>(p / 8)]);
        v = (v << 1) | ((byte >> (7 - p % 8)) & 1u);
    }
    return v;
}

std::string CompressStream(const char* data, std::size_t size)
{
    if (size > std::numeric_limits<unsigned>::max() / 2)
        throw PackError("a bzip2 piece is too large");
    bz_stream bz{};
    if (BZ2_bzCompressInit(&bz, 9, 0, 0) != BZ_OK)
        throw PackError("cannot start the bzip2 compressor");
    std::string out(size + size / 100 + 600, '\0');
    bz.next_in = const_cast<char*>(data);
    bz.avail_in = static_cast<unsigned>(size);
    bz.next_out = out.data();
    bz.avail_out = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzCompress(&bz, BZ_FINISH);
    const std::size_t n = out.size() - bz.avail_out;
    BZ2_bzCompressEnd(&bz);
    if (rc != BZ_STREAM_END)
        throw PackError("the bzip2 compressor failed");
    out.resize(n);
    return out;
}

// The one block of a stream whose input has the bzip2 CRC `crc`; false when
// the stream holds more than one block (or is not as libbz2 writes them).
bool SingleBlock(const std::string& stream, std::uint32_t crc, Bzip2Block& block)
{
    const std::uint64_t total = stream.size() * 8ull;
    if (stream.size() < kHeaderBytes + 6 + 4 + 10 || stream.compare(0, 3, "BZh") != 0 ||
        BitsAt(stream, kHeaderBytes * 8, 48) != kBlockMagic || BitsAt(stream, kHeaderBytes * 8 + 48, 32) != crc)
        return false;
    // A block's CRC covers its input only: the whole piece's CRC there means
    // the block holds all of it. The end marker is the last 80 bits before
    // the zero padding, and repeats the CRC (one block: combined == its own).
    for (unsigned pad = 0; pad < 8; ++pad) {
        const std::uint64_t end = total - pad - 80;
        if (BitsAt(stream, end, 48) == kEndMagic && BitsAt(stream, end + 48, 32) == crc &&
            (pad == 0 || BitsAt(stream, total - pad, pad) == 0)) {
            block.bitCount = end - kHeaderBytes * 8;
            block.bits = stream.substr(kHeaderBytes, static_cast<std::size_t>((block.bitCount + 7) / 8));
            block.crc = crc;
            return true;
        }
    }
    return false;
}

// How many leading bytes of `data` libbz2 puts into its first block of
// 900 kB. A block fills with the input after its first step, which writes
// runs of 4 to 255 equal bytes as four bytes and a count (so a run of exactly
// four takes five): the block is full once that reaches its limit, and the
// run then under way opens the next block. Cut there, the blocks are exactly
// those libbz2 makes of the whole input.
std::size_t OneBlock(const char* data, std::size_t size)
{
    constexpr std::size_t kLimit = 900000 - 19;
    std::size_t filled = 0;
    unsigned run = 0, runLength = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (filled >= kLimit)
            return i - runLength;
        const auto c = static_cast<unsigned char>(data[i]);
        if (runLength == 0 || c != run || runLength == 255) {
            filled += runLength < 4 ? runLength : 5;
            run = c;
            runLength = 1;
        } else {
            ++runLength;
        }
    }
    return size;
}

void Compress(const char* data, std::size_t size, std::vector<Bzip2Block>& blocks)
{
    if (size == 0)
        return;
    Bzip2Block block;
    if (SingleBlock(CompressStream(data, size), Bzip2Crc(data, size), block)) {
        blocks.push_back(std::move(block));
        return;
    }
    if (size < 2)
        throw PackError("the bzip2 compressor wrote an unexpected stream");
    // OneBlock measures as libbz2 does; should a libbz2 ever cut earlier,
    // halves still make a correct stream.
    Compress(data, size / 2, blocks);
    Compress(data + size / 2, size - size / 2, blocks);
}

} // namespace

std::vector<Bzip2Block> CompressBzip2Blocks(const char* data, std::size_t size)
{
    std::vector<Bzip2Block> blocks;
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = OneBlock(data + at, size - at);
        Compress(data + at, n, blocks);
        at += n;
    }
    return blocks;
}

Bzip2Joiner::Bzip2Joiner() { out_ = "BZh9"; }

void Bzip2Joiner::Put(std::uint32_t value, unsigned bits)
{
    acc_ = (acc_ << bits) | (value & ((1ull << bits) - 1));
    accBits_ += bits;
    while (accBits_ >= 8) {
        accBits_ -= 8;
        out_.push_back(static_cast<char>((acc_ >> accBits_) & 0xff));
    }
}

void Bzip2Joiner::Append(const Bzip2Block& block)
{
    const std::size_t whole = static_cast<std::size_t>(block.bitCount / 8);
    out_.reserve(out_.size() + whole + 2);
    for (std::size_t i = 0; i < whole; ++i)
        Put(static_cast<unsigned char>(block.bits[i]), 8);
    if (const auto rest = static_cast<unsigned>(block.bitCount % 8); rest != 0)
        Put(static_cast<unsigned char>(block.bits[whole]) >> (8 - rest), rest);
    combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ block.crc;
}

void Bzip2Joiner::Finish()
{
    Put(static_cast<std::uint32_t>(kEndMagic >> 24), 24);
    Put(static_cast<std::uint32_t>(kEndMagic & 0xffffff), 24);
    Put(combined_, 32);
    if (accBits_ != 0)
        Put(0, 8 - accBits_);
}

std::string Bzip2Joiner::Take()
{
    std::string ready;
    ready.swap(out_);
    return ready;
}

} // namespace linkhub::pack
