// The piece-by-piece packet scan against the whole-file reader: the same
// record counts on the real packets and on the writer's, in pieces of every
// size, and the same verdict on thousands of damaged copies.
#include "store/PacketScan.hpp"
#include "store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <random>

namespace linkhub::store {
namespace {

using linkhub::test::FixtureDir;
using linkhub::test::ReadFile;
using test::Def;

// The record count, or the scan's error prefixed with "error: ".
std::string Scan(const std::string& bytes, std::size_t piece)
{
    try {
        PacketScan scan("p.cds");
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            scan.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        return std::to_string(scan.Finish());
    } catch (const PacketError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string Read(const std::string& bytes)
{
    try {
        return std::to_string(ParseBinaryPacket(bytes, "p.cds", Codepage::Cp1256).records.size());
    } catch (const PacketError& e) {
        return std::string("error: ") + e.what();
    }
}

// Every kind the writer knows, nulls among them, and values longer than the
// pieces they come in.
std::string EveryKind(std::size_t rows)
{
    Packet p;
    p.fields = {
        Def("i", FieldKind::Int32),        Def("s", FieldKind::String, 40), Def("w", FieldKind::WideString, 40),
        Def("b", FieldKind::Blob),         Def("m", FieldKind::Memo),       Def("d", FieldKind::Date),
        Def("t", FieldKind::Time),         Def("dt", FieldKind::DateTime),  Def("bcd", FieldKind::FmtBcd, 20, 4),
        Def("f", FieldKind::Float),        Def("ok", FieldKind::Boolean),   Def("big", FieldKind::Int64),
        Def("ts", FieldKind::SqlTimeStamp)};
    for (std::size_t r = 0; r < rows; ++r) {
        Record rec;
        rec.values = {std::int64_t(r),
                      r % 5 == 0 ? Value{Null{}} : Value{std::string("قيد ") + std::to_string(r)},
                      std::string("w") + std::to_string(r),
                      Bytes{std::string(r % 3 == 0 ? 70000 : 3, static_cast<char>(r))},
                      std::string("memo"),
                      Date{2026, 1 + static_cast<int>(r % 12), 1},
                      Time{1, 2, 3, static_cast<int>(r % 1000)},
                      DateTime{Date{2025, 5, 6}, Time{7, 8, 9, 10}},
                      Decimal{std::to_string(r) + ".2500"},
                      static_cast<double>(r) * 0.5,
                      r % 2 == 0,
                      std::int64_t(r) << 40,
                      r % 4 == 0 ? Value{Null{}} : Value{DateTime{Date{2024, 2, 29}, Time{23, 59, 59, 999}}}};
        p.records.push_back(std::move(rec));
    }
    return EncodeBinaryPacket(p);
}

TEST(PacketScan, CountsWhatTheReaderReadsInPiecesOfAnySize)
{
    std::vector<std::pair<std::string, std::string>> packets;
    for (const std::string& name : test::BinaryFixtures())
        packets.emplace_back(name, ReadFile(FixtureDir() / name));
    packets.emplace_back("every kind, 50 rows", EveryKind(50));
    packets.emplace_back("every kind, no rows", EveryKind(0));
    // Without bit 1 of the properties the header does not say where the
    // records begin: the scan finds out by reading the metadata.
    std::string open = EveryKind(20);
    open[18] = 1;
    packets.emplace_back("every kind, no data offset", open);
    for (const auto& [name, bytes] : packets) {
        const std::string expected = Read(bytes);
        ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << name << ": " << expected;
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{4096}, bytes.size()})
            EXPECT_EQ(Scan(bytes, piece), expected) << name << " in pieces of " << piece;
    }
}

// Cut short, lengthened, bytes changed: wherever the reader refuses, the scan
// refuses, and where the reader reads, the scan counts the same records.
TEST(PacketScan, RefusesWhatTheReaderRefuses)
{
    std::mt19937 gen(21);
    std::vector<std::pair<std::string, std::string>> packets;
    for (const std::string& name : test::BinaryFixtures())
        packets.emplace_back(name, ReadFile(FixtureDir() / name));
    packets.emplace_back("every kind", EveryKind(12));
    int refused = 0, read = 0;
    for (const auto& [name, bytes] : packets) {
        std::vector<std::pair<std::string, std::string>> damaged;
        for (std::size_t cut :
             {std::size_t{0}, std::size_t{1}, std::size_t{23}, std::size_t{24}, bytes.size() / 2, bytes.size() - 1})
            damaged.emplace_back("cut at " + std::to_string(cut), bytes.substr(0, cut));
        damaged.emplace_back("a byte more", bytes + '\0');
        for (int i = 0; i < 300; ++i) {
            std::string b = bytes;
            const std::size_t at = gen() % b.size();
            // Half the changes hit the metadata, where every byte matters.
            const std::size_t where = i % 2 == 0 ? at % std::min<std::size_t>(b.size(), 400) : at;
            b[where] = static_cast<char>(gen() & 0xff);
            damaged.emplace_back("byte " + std::to_string(where) + " changed", b);
        }
        for (const auto& [what, b] : damaged) {
            const std::string expected = Read(b);
            const std::string got = Scan(b, 1 + gen() % 64);
            const bool readerRefuses = expected.rfind("error", 0) == 0;
            (readerRefuses ? refused : read)++;
            if (readerRefuses)
                EXPECT_EQ(got.rfind("error", 0), 0u) << name << ", " << what << ": the reader says " << expected;
            else
                EXPECT_EQ(got, expected) << name << ", " << what;
        }
    }
    // Both verdicts were put to the test.
    EXPECT_GT(refused, 500);
    EXPECT_GT(read, 500);
}

TEST(PacketScan, ErrorsNameThePacketAndTheOffset)
{
    const std::string bytes = EveryKind(3);
    EXPECT_EQ(Scan("hello, not a packet at all", 5),
              "error: p.cds: not a dataset packet (magic 0x6C6C6568) at offset 0");
    const std::string cut = Scan(bytes.substr(0, bytes.size() - 2), 7);
    EXPECT_NE(cut.find("p.cds: truncated"), std::string::npos) << cut;
    EXPECT_NE(cut.find("at offset " + std::to_string(bytes.size() - 2)), std::string::npos) << cut;
    EXPECT_EQ(Scan(ReadFile(FixtureDir() / "country.xml"), 100),
              "error: p.cds: an XML packet, which is read only whole, not piece by piece at offset 0");
    const std::string more = Scan(bytes + "xyz", 7);
    EXPECT_EQ(more,
              "error: p.cds: 3 bytes of trailing data after the last record at offset " + std::to_string(bytes.size()));
}

} // namespace
} // namespace linkhub::store
