// Damaged packets fail with PacketError naming the file and the byte offset,
// and never read past the buffer (run under ASan/valgrind to see the latter).
#include "StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace linkhub;
using namespace linkhub::store;
using namespace linkhub::store::test;
using linkhub::test::FixtureDir;
using linkhub::test::ReadFile;

namespace {

// The two-field example: "name" string(10), "n" int32; ("abc", 7), (NULL, -1).
std::string Example()
{
    // The case offsets below depend on the exact bytes this encoding produces: two fields, an LCID
    // param and two records, the second with a null name.
    Packet p;
    p.fields = {Def("name", FieldKind::String, 10), Def("n", FieldKind::Int32)};
    p.params = {Param{"LCID", std::int64_t{1033}, 0}};
    p.records = {Record{0, {std::string("abc"), std::int64_t{7}}}, Record{0, {Null{}, std::int64_t{-1}}}};
    return EncodeBinaryPacket(p);
}

// replace() overwrites as many bytes as it inserts, so the damaged packet keeps the size of the
// example.
std::string With(std::size_t at, const std::string& bytes)
{
    std::string b = Example();
    b.replace(at, bytes.size(), bytes);
    return b;
}

// One field with one record puts the encoded value at the very end of the file. The BCD and time
// cases can then locate it by counting back from the size.
std::string TypedPacket(FieldDef def, Value v)
{
    Packet p;
    p.fields = {std::move(def)};
    p.records = {Record{0, {std::move(v)}}};
    return EncodeBinaryPacket(p);
}

// bytes is a function, so each case builds a fresh buffer when it runs. offset is the number
// expected after "at offset" in the message.
struct DamageCase {
    const char* what;
    std::function<std::string()> bytes;
    const char* message;
    std::size_t offset;
};

TEST(StoreDamaged, EachDamageIsReportedWithFileAndOffset)
{
    const std::string bcd = TypedPacket(Def("v", FieldKind::Bcd, 10, 2), Decimal{"1.5"});
    const std::string time = TypedPacket(Def("v", FieldKind::Time), Time{1, 2, 3, 4});
    // The reported offset is not always where the damage was made. A bad field type written at
    // 0x35 is reported at 0x31, and a header cut to 10 bytes is reported at 8. E8 03 00 00 is 1000
    // little-endian, matching "promises 1000 records".
    const DamageCase cases[] = {
        {"empty file", [] { return std::string(); }, "truncated header", 0},
        {"wrong magic", [] { return With(0, Unhex("00 00 00 00")); }, "not a dataset packet", 0},
        {"newer version", [] { return With(4, Unhex("04 00")); }, "unsupported packet version", 4},
        {"truncated header", [] { return Example().substr(0, 10); }, "truncated header", 8},
        {"header size past the end", [] { return With(8, Unhex("00 10 00 00")); }, "header size", 8},
        {"truncated descriptor", [] { return Example().substr(0, 0x20); }, "truncated field descriptor", 0x1D},
        {"unknown field type", [] { return With(0x35, Unhex("3F 00")); }, "unsupported field type", 0x31},
        {"nested table", [] { return With(0x35, Unhex("0E 05")); }, "unsupported field type", 0x31},
        {"property array past the end", [] { return With(0x2D, Unhex("82 00")); }, "runs past the end", 0x25},
        {"metadata size disagrees", [] { return With(0x16, Unhex("4B 00")); }, "metadata ends", 0x4A},
        {"more rows than the file holds", [] { return With(14, Unhex("E8 03 00 00")); }, "promises 1000 records", 14},
        {"string length past the end", [] { return With(0x4C, Unhex("FF")); }, "runs past the end", 0x4C},
        {"truncated record", [] { return Example().substr(0, 0x59); }, "truncated integer value", 0x56},
        {"missing record", [] { return Example().substr(0, 0x54); }, "truncated record", 0x54},
        {"invalid null flags", [] { return With(0x55, Unhex("03")); }, "invalid null flags", 0x55},
        {"trailing garbage", [] { return Example() + "X"; }, "1 bytes of trailing data", 0x5A},
        {"BCD digit above 9",
         [&] {
             std::string b = bcd;
             // 0xA0 has a high nibble of 10, which is not a decimal digit. The error is reported
             // at the start of the value, size - 18, not at the changed byte.
             b[b.size() - 14] = '\xA0';
             return b;
         },
         "invalid BCD value", bcd.size() - 18},
        {"BCD precision above 32",
         [&] {
             std::string b = bcd;
             // The byte at size - 18 is the one the precision check reads. 33 is one past the 32
             // that the case name gives as the limit.
             b[b.size() - 18] = 33;
             return b;
         },
         "invalid BCD value", bcd.size() - 18},
        {"time past midnight", [&] { return time.substr(0, time.size() - 4) + Unhex("00 5C 26 05"); },
         "time value 86400000 out of range", time.size() - 4},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // The path is only a name carried into messages; no file is opened. Every message must
            // begin with it.
            ParseBinaryPacket(c.bytes(), "/data/client/LocalUp.Dat", Codepage::Cp1256);
            ADD_FAILURE() << "accepted";
        } catch (const PacketError& e) {
            const std::string msg = e.what();
            EXPECT_EQ(msg.rfind("/data/client/LocalUp.Dat: ", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
            EXPECT_NE(msg.find("at offset " + std::to_string(c.offset)), std::string::npos) << msg;
        }
    }
}

TEST(StoreDamaged, EveryTruncationOfEveryFixtureIsAPacketError)
{
    for (const std::string& name : BinaryFixtures()) {
        const std::string bytes = ReadFile(FixtureDir() / name);
        for (std::size_t len = 0; len < bytes.size(); ++len) {
            // A copy of exactly `len` bytes, so a read past it is a read past the buffer.
            const std::string cut = bytes.substr(0, len);
            // substr makes a separate buffer of exactly len bytes. A read past the end is then a
            // read past the allocation, which ASan or valgrind report.
            EXPECT_THROW(ParseBinaryPacket(cut, name, Codepage::Cp1252), PacketError) << name << " cut at " << len;
        }
    }
}

TEST(StoreDamaged, RandomByteFlipsNeverEscapeAsAnythingButPacketError)
{
    // A fixed seed makes every run flip the same bytes, so a failure can be reproduced.
    std::mt19937 rng(20261213);
    std::size_t rejected = 0, total = 0;
    for (const std::string& name : BinaryFixtures()) {
        const std::string bytes = ReadFile(FixtureDir() / name);
        for (int round = 0; round < 400; ++round) {
            std::string b = bytes;
            const int flips = 1 + static_cast<int>(rng() % 4);
            // Mostly the metadata and first records, where sizes and counts live.
            for (int k = 0; k < flips; ++k) {
                // Even rounds limit flips to the first 400 bytes, or the whole file if it is
                // shorter. Odd rounds may flip anywhere.
                const std::size_t span = round % 2 == 0 ? std::min<std::size_t>(b.size(), 400) : b.size();
                b[rng() % span] = static_cast<char>(rng() & 0xFF);
            }
            ++total;
            try {
                // A damaged packet may still parse, which is allowed. Only an exception other than
                // PacketError counts as a failure.
                ParseBinaryPacket(b, name, Codepage::Cp1252);
            } catch (const PacketError&) {
                ++rejected;
            } catch (const std::exception& e) {
                ADD_FAILURE() << name << " round " << round << ": " << e.what();
            }
        }
    }
    // Most flips in the metadata break the packet; the test would mean nothing if none did.
    EXPECT_GT(rejected, total / 4);
}

TEST(StoreDamaged, XmlDamageIsAPacketErrorWithOffset)
{
    // Each XML case pairs the input with the reason expected in the message. The message must also
    // name x.xml and give an offset.
    const std::pair<std::string, std::string> cases[] = {
        {"<DATAPACKET><METADATA>", "missing </METADATA>"},
        {"<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"a\" fieldtype=\"nested\"/></FIELDS>"
         "</METADATA></DATAPACKET>",
         "unsupported field type 'nested'"},
        {"<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"a\" fieldtype=\"i4\"/></FIELDS></METADATA>"
         "<ROWDATA><ROW a=\"x1\"/></ROWDATA></DATAPACKET>",
         "bad value 'x1' for field a"},
        {"<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"a\" fieldtype=\"fixed\" WIDTH=\"4\" DECIMALS=\"2\"/>"
         "</FIELDS></METADATA><ROWDATA><ROW a=\"1.234\"/></ROWDATA></DATAPACKET>",
         "bad value '1.234' for field a"},
        {"<DATAPACKET><METADATA/></DATAPACK>", "mismatched end tag"},
        {"<DATAPACKET a=\"&bogus;\"/>", "unknown entity"},
        {"<OTHER/>", "not a data packet"},
        {"<DATAPACKET/><DATAPACKET/>", "data after the document element"},
    };
    for (const auto& [xml, why] : cases) {
        try {
            ParseXmlPacket(xml, "x.xml", Codepage::Cp1256);
            ADD_FAILURE() << xml << " accepted";
        } catch (const PacketError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("x.xml: "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(" at offset "), std::string::npos) << e.what();
        }
    }
}

TEST(StoreDamaged, EveryTruncationOfAnXmlFixtureIsAPacketError)
{
    const std::string text = ReadFile(FixtureDir() / "country.xml");
    // Lengths run from 0 through the index of the last '>', so every prefix lacks the closing
    // character and must be refused. Any text after that '>' is never cut.
    const std::size_t lastTag = text.rfind('>');
    for (std::size_t len = 0; len <= lastTag; ++len)
        EXPECT_THROW(ParseXmlPacket(text.substr(0, len), "country.xml", Codepage::Cp1252), PacketError) << len;
}

TEST(StoreDamaged, UnreadableFileIsAFileError)
{
    linkhub::test::TempDir dir;
    // A missing file is a FileError through both ReadPacket and ClientDataSet::LoadFromFile.
    EXPECT_THROW(ReadPacket(dir / "absent.cds"), FileError);
    ClientDataSet ds;
    EXPECT_THROW(ds.LoadFromFile(dir / "absent.cds"), FileError);
    linkhub::test::WriteFile(dir / "junk.cds", "not a packet at all");
    // A file that opens but holds no packet is a PacketError instead. This keeps file failures
    // apart from format failures.
    EXPECT_THROW(ds.LoadFromFile(dir / "junk.cds"), PacketError);
}

} // namespace
