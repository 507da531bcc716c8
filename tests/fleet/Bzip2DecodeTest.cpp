// The verifier's bzip2 decoder against libbz2: the same bytes for streams
// libbz2 writes at levels 1 and 9 and for the archiver's joined blocks, fed
// in pieces of every kind of size; and an error, never a crash nor output
// libbz2 would not give, for damaged streams.
#include "fleet/Bzip2Decode.hpp"
#include "Bzip2Blocks.hpp"

#include <gtest/gtest.h>

#include <bzlib.h>

#include <random>
#include <string>
#include <vector>

namespace linkhub::fleet {
namespace {

std::string Compress(const std::string& data, int level)
{
    std::vector<char> out(data.size() + data.size() / 50 + 1024);
    auto size = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                            static_cast<unsigned>(data.size()), level, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    return std::string(out.data(), size);
}

// As the archiver writes entries: blocks compressed apart, joined.
std::string Joined(const std::string& data)
{
    pack::Bzip2Joiner joiner;
    for (const auto& block : pack::CompressBzip2Blocks(data.data(), data.size()))
        joiner.Append(block);
    joiner.Finish();
    return joiner.Take();
}

// What libbz2 makes of a stream: its bytes, or "error". Like the verifier,
// it takes one stream and nothing after it.
std::string Reference(const std::string& stream)
{
    bz_stream b{};
    if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK)
        return "error";
    std::string out;
    std::vector<char> buffer(1 << 16);
    b.next_in = const_cast<char*>(stream.data());
    b.avail_in = static_cast<unsigned>(stream.size());
    std::string result = "error";
    for (;;) {
        b.next_out = buffer.data();
        b.avail_out = static_cast<unsigned>(buffer.size());
        const int rc = BZ2_bzDecompress(&b);
        out.append(buffer.data(), buffer.size() - b.avail_out);
        if (rc == BZ_STREAM_END) {
            if (b.avail_in == 0)
                result = out;
            break;
        }
        if (rc != BZ_OK || (b.avail_out > 0 && b.avail_in == 0))
            break;
    }
    BZ2_bzDecompressEnd(&b);
    return result;
}

// Ours, fed `piece` bytes at a time: the bytes, or "error: " and why.
std::string Ours(const std::string& stream, std::size_t piece)
{
    Bzip2Decoder d;
    std::string out;
    const Bzip2Decoder::Sink sink = [&](const unsigned char* p, std::size_t n) {
        out.append(reinterpret_cast<const char*>(p), n);
        return true;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
    for (std::size_t at = 0; at < stream.size(); at += piece)
        if (std::string why = d.Feed(p + at, std::min(piece, stream.size() - at), sink); !why.empty())
            return "error: " + why;
    if (std::string why = d.Finish(sink); !why.empty())
        return "error: " + why;
    return out;
}

std::string Random(std::size_t n, unsigned seed, unsigned alphabet = 256)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() % alphabet);
    return s;
}

// Text that sorts into long equal stretches, as the branches' tables do.
std::string Repetitive(std::size_t n)
{
    std::string s;
    std::mt19937 rng(7);
    const char* const words[] = {"ledger ",  "2026-12-13 ", "0.00 ",
                                 "invoice ", "branch 12 ",  "\x00\x00\x00\x00\x00\x00"};
    while (s.size() < n)
        s += words[rng() % 6];
    s.resize(n);
    return s;
}

struct Input {
    const char* what;
    std::string data;
};

std::vector<Input> Inputs()
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    std::string runs; // runs of every length around the 4-byte step, of several bytes
    for (int len = 1; len <= 300; ++len)
        runs += std::string(static_cast<std::size_t>(len), static_cast<char>('a' + len % 3));
    return {
        {"empty", ""},
        {"one byte", "x"},
        {"a run of 4", std::string(4, 'z')},
        {"a run of 5", std::string(5, 'z')},
        {"a run of 255", std::string(255, '\0')},
        {"a run of 256", std::string(256, '\xff')},
        {"a run of 100000", std::string(100000, 'q')},
        {"runs of 1 to 300", runs},
        {"all 256 byte values", all},
        {"all byte values, over and over",
         [&] {
             std::string s;
             for (int i = 0; i < 40; ++i)
                 s += all;
             return s;
         }()},
        {"random bytes", Random(300000, 1)},
        {"random over four bytes", Random(250000, 2, 4)},
        {"repetitive text, several blocks", Repetitive(2500000)},
    };
}

TEST(Bzip2Decode, GivesWhatLibbz2GivesInPiecesOfAnySize)
{
    for (const auto& in : Inputs()) {
        const std::vector<std::pair<std::string, std::string>> streams = {{"level 1", Compress(in.data, 1)},
                                                                          {"level 9", Compress(in.data, 9)},
                                                                          {"joined blocks", Joined(in.data)}};
        for (const auto& [how, stream] : streams) {
            ASSERT_EQ(Reference(stream), in.data) << in.what << ", " << how; // the reference itself
            for (std::size_t piece :
                 {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}, stream.size() + 1}) {
                if (piece == 1 && stream.size() > 20000)
                    continue; // byte by byte only where it stays quick
                const std::string ours = Ours(stream, piece);
                ASSERT_TRUE(ours == in.data)
                    << in.what << ", " << how << ", pieces of " << piece << ": " << ours.substr(0, 200);
            }
        }
    }
}

TEST(Bzip2Decode, Crc)
{
    const std::string data = Random(1000, 5);
    std::uint32_t bytewise = 0xffffffffu;
    for (char c : data)
        bytewise = Bzip2Crc(bytewise, reinterpret_cast<const unsigned char*>(&c), 1);
    const std::uint32_t whole = Bzip2Crc(0xffffffffu, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EXPECT_EQ(whole, bytewise);
    // The check value of CRC-32/BZIP2.
    EXPECT_EQ(~Bzip2Crc(0xffffffffu, reinterpret_cast<const unsigned char*>("123456789"), 9), 0xFC891918u);
}

std::string FlipBit(std::string s, std::size_t bit)
{
    s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> (bit % 8)));
    return s;
}

// Sets `bits` bits at `at` (MSB first) to `value`.
std::string SetBits(std::string s, std::size_t at, unsigned bits, std::uint32_t value)
{
    for (unsigned i = 0; i < bits; ++i) {
        const std::size_t p = at + i;
        const bool one = ((value >> (bits - 1 - i)) & 1u) != 0;
        auto byte = static_cast<unsigned char>(s[p / 8]);
        byte = static_cast<unsigned char>(one ? byte | (0x80 >> (p % 8)) : byte & ~(0x80 >> (p % 8)));
        s[p / 8] = static_cast<char>(byte);
    }
    return s;
}

TEST(Bzip2Decode, NamedDamage)
{
    const std::string text = Repetitive(150000);
    const std::string one = Compress(text, 9); // one block
    const std::string two = Compress(text, 1); // two blocks of 100 kB
    // A period of three sorts into three runs of 300,000 equal bytes: one
    // run is already longer than a whole block of a 100 kB stream.
    std::string periodic;
    for (int i = 0; i < 300000; ++i)
        periodic += "abc";
    const std::string longRuns = Compress(periodic, 9);
    constexpr std::size_t kBlock = 32;             // the first block's first bit
    const std::size_t endCrc = one.size() * 8 - 9; // inside the end marker's CRC, whatever the padding
    const struct {
        const char* what;
        std::string stream;
        std::string error;
    } cases[] = {
        {"no header", "BZx9" + one.substr(4), "no bzip2 stream header"},
        {"level 0", "BZh0" + one.substr(4), "no bzip2 stream header"},
        {"the block magic", FlipBit(one, kBlock + 3), "no block or end marker where one should start"},
        {"the block CRC", FlipBit(one, kBlock + 48 + 5), "a block's CRC does not match"},
        {"the randomised flag", FlipBit(one, kBlock + 80), "a randomised block"},
        {"origPtr past the block", SetBits(one, kBlock + 81, 24, 0xfffff0), "a block whose start lies past its end"},
        {"no byte values in use", SetBits(one, kBlock + 105, 16, 0), "a block that uses no byte value"},
        {"the combined CRC", FlipBit(one, endCrc), "the stream's CRC does not match"},
        {"the second block's combined CRC", FlipBit(two, two.size() * 8 - 9), "the stream's CRC does not match"},
        {"a 150 kB block in a stream of 100 kB blocks", "BZh1" + one.substr(4), "longer than its stream's block size"},
        {"a run longer than a block of its stream", "BZh1" + longRuns.substr(4), "longer than its stream's block size"},
        {"trailing garbage", one + "x", "data after the end of its compressed stream"},
        {"a second stream after the first", one + one, "data after the end of its compressed stream"},
        {"cut inside the end marker", one.substr(0, one.size() - 3), "ends before the end of the stream"},
        {"cut inside the header", one.substr(0, 3), "ends before the end of the stream"},
        {"nothing", "", "ends before the end of the stream"},
        {"a header and nothing", "BZh9", "ends before the end of the stream"},
        {"none at all", "BZh9" + std::string(64, '\x55'), "no block or end marker"},
    };
    for (const auto& c : cases)
        for (std::size_t piece : {std::size_t{13}, std::size_t{100000}}) {
            const std::string ours = Ours(c.stream, piece);
            EXPECT_NE(ours.find(c.error), std::string::npos) << c.what << ": " << ours.substr(0, 200);
            EXPECT_EQ(ours.rfind("error: ", 0), 0u) << c.what;
            EXPECT_EQ(Reference(c.stream), "error") << c.what; // libbz2 refuses it too
        }
}

// Cut short anywhere, or one bit flipped anywhere in the header, the tables
// and the first symbols, and throughout at random: an error where libbz2
// gives one, the same bytes where it does not.
TEST(Bzip2Decode, DamageAnywhere)
{
    const std::string text = Repetitive(120000) + Random(30000, 9, 16);
    for (const std::string& stream : {Compress(text, 9), Compress(text, 1)}) {
        for (std::size_t cut = 0; cut < stream.size(); cut += 1 + cut / 16) {
            const std::string ours = Ours(stream.substr(0, cut), 4096);
            EXPECT_EQ(ours.rfind("error: ", 0), 0u) << "cut at " << cut;
        }
        std::vector<std::size_t> bits;
        for (std::size_t bit = 0; bit < 2500 && bit < stream.size() * 8; ++bit)
            bits.push_back(bit);
        std::mt19937 rng(11);
        for (int i = 0; i < 200; ++i)
            bits.push_back(rng() % (stream.size() * 8));
        for (std::size_t bit : bits) {
            const std::string damaged = FlipBit(stream, bit);
            const std::string want = Reference(damaged);
            const std::string ours = Ours(damaged, 5000);
            if (want == "error")
                EXPECT_EQ(ours.rfind("error: ", 0), 0u) << "bit " << bit;
            else
                EXPECT_TRUE(ours == want) << "bit " << bit << ": " << ours.substr(0, 200);
        }
    }
}

// The sink's "stop" ends decoding at once, and every call after says so.
TEST(Bzip2Decode, StopsWhenTheSinkStops)
{
    const std::string stream = Compress(std::string(20000000, '\0'), 9);
    Bzip2Decoder d;
    std::size_t calls = 0;
    const Bzip2Decoder::Sink sink = [&](const unsigned char*, std::size_t) { return ++calls < 3; };
    std::string why = d.Feed(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), sink);
    if (why.empty())
        why = d.Finish(sink);
    EXPECT_EQ(why, "stopped");
    EXPECT_EQ(calls, 3u);
    EXPECT_EQ(d.Finish(sink), "stopped");
}

} // namespace
} // namespace linkhub::fleet
