// Files made to cost far more memory than their size: many fields, null in
// many records (two bits each on disk, a whole value in memory). They are
// refused with a clear error; the inputs are generated here, not committed.
#include "store/Internal.hpp"
#include "store/Packet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace linkhub::store {
namespace {

// A binary packet of `fields` int fields and `records` records, every value null.
std::string NullRecords(std::size_t fields, std::uint32_t records)
{
    Packet p;
    for (std::size_t i = 0; i < fields; ++i)
        p.fields.push_back({"f" + std::to_string(i), FieldKind::Int32, 0, 0, 0, {}});
    p.records.push_back(Record{0, std::vector<Value>(fields, Null{})});
    std::string bytes = EncodeBinaryPacket(p);
    // The one record is its status byte and its null bitmap: repeat it.
    const std::size_t recordSize = 1 + (fields + 3) / 4;
    const std::string record = bytes.substr(bytes.size() - recordSize);
    bytes.reserve(bytes.size() + recordSize * (records - 1));
    for (std::uint32_t r = 1; r < records; ++r)
        bytes += record;
    constexpr std::size_t kRowCountOffset = 14;
    for (int b = 0; b < 4; ++b)
        bytes[kRowCountOffset + static_cast<std::size_t>(b)] = static_cast<char>((records >> (8 * b)) & 0xff);
    return bytes;
}

// An XML packet of `fields` int fields and `rows` rows without attributes.
std::string EmptyRows(std::size_t fields, std::size_t rows)
{
    std::string x = "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
    for (std::size_t i = 0; i < fields; ++i)
        x += "<FIELD attrname=\"f" + std::to_string(i) + "\" fieldtype=\"i4\"/>";
    x += "</FIELDS><PARAMS/></METADATA><ROWDATA>";
    for (std::size_t r = 0; r < rows; ++r)
        x += "<ROW/>";
    return x + "</ROWDATA></DATAPACKET>";
}

TEST(CraftedPackets, ManyNullFieldsInManyRecordsAreRefusedNotRead)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool xml;
        bool refused;
    };
    const Case cases[] = {
        // 320 MB of values from 2 MB of file.
        {"binary, 4,000 null fields x 2,000 records", NullRecords(4000, 2000), false, true},
        // 200 MB of values from 90 KB of file.
        {"XML, 500 fields x 10,000 empty rows", EmptyRows(500, 10000), true, true},
        // Small enough for its size: read.
        {"binary, 200 null fields x 400 records", NullRecords(200, 400), false, false},
        {"XML, 20 fields x 1,000 empty rows", EmptyRows(20, 1000), true, false},
    };
    for (const Case& c : cases) {
        try {
            const Packet p = c.xml ? ParseXmlPacket(c.bytes, "crafted", Codepage::Cp1256)
                                   : ParseBinaryPacket(c.bytes, "crafted", Codepage::Cp1256);
            EXPECT_FALSE(c.refused) << c.what << ": read " << p.records.size() << " records";
        } catch (const PacketError& e) {
            EXPECT_TRUE(c.refused) << c.what << ": " << e.what();
            const std::string msg = e.what();
            EXPECT_EQ(msg.rfind("crafted", 0), 0u) << msg;
            EXPECT_NE(msg.find("MiB in memory"), std::string::npos) << msg;
        }
    }
}

TEST(CraftedPackets, RecordsWithoutFieldsAreRefusedNotRead)
{
    // One status byte each on disk, a whole record each in memory: 3 MB of
    // file would take about 100 MB, within the budget of 32 times the file.
    struct Case {
        const char* what;
        std::string bytes;
        bool xml;
        bool refused;
    };
    const Case cases[] = {
        {"binary, no fields x 3,000,000 records", NullRecords(0, 3'000'000), false, true},
        {"XML, no fields x 100,000 rows", EmptyRows(0, 100'000), true, true},
        {"binary, no fields x 1 record", NullRecords(0, 1), false, true},
        // An empty dataset of no fields is still a dataset.
        {"binary, no fields, no records", EncodeBinaryPacket(Packet{}), false, false},
        {"XML, no fields, no rows", EmptyRows(0, 0), true, false},
    };
    for (const Case& c : cases) {
        try {
            const Packet p = c.xml ? ParseXmlPacket(c.bytes, "crafted", Codepage::Cp1256)
                                   : ParseBinaryPacket(c.bytes, "crafted", Codepage::Cp1256);
            EXPECT_FALSE(c.refused) << c.what << ": read " << p.records.size() << " records";
        } catch (const PacketError& e) {
            EXPECT_TRUE(c.refused) << c.what << ": " << e.what();
            const std::string msg = e.what();
            EXPECT_EQ(msg.rfind("crafted: ", 0), 0u) << msg;
            EXPECT_NE(msg.find("records without any field"), std::string::npos) << msg;
        }
    }
}

TEST(CraftedPackets, TheRefusalSaysHowMuchMemoryTheRecordsWouldTake)
{
    // 300 records of 4,000 fields take tens of MiB, not "about 1 MiB".
    struct Case {
        std::size_t fields;
        std::uint32_t records;
    };
    for (const Case c : {Case{4000, 2000}, Case{4000, 300}}) {
        const std::uint64_t need = c.records * (sizeof(Record) + c.fields * sizeof(Value)) >> 20;
        try {
            ParseBinaryPacket(NullRecords(c.fields, c.records), "crafted", Codepage::Cp1256);
            ADD_FAILURE() << c.fields << " x " << c.records << ": read";
        } catch (const PacketError& e) {
            const std::string msg = e.what();
            const std::string expected = std::to_string(c.records) + " records of " + std::to_string(c.fields) +
                                         " fields would take about " + std::to_string(need + 1) + " MiB in memory";
            EXPECT_NE(msg.find(expected), std::string::npos) << msg;
        }
    }
}

TEST(CraftedPackets, ReadOneRecordAtATimeTheyPassInTheMemoryOfOneRecord)
{
    // Refused as a whole (see above), such a file is read record by record.
    std::uint64_t records = 0, nulls = 0;
    ParseBinaryPacketRecords(
        NullRecords(4000, 2000), "crafted", Codepage::Cp1256,
        [](const Packet& meta) { EXPECT_EQ(meta.fields.size(), 4000u); },
        [&](Record&& r) {
            ++records;
            for (const Value& v : r.values)
                nulls += std::holds_alternative<Null>(v) ? 1 : 0;
        });
    EXPECT_EQ(records, 2000u);
    EXPECT_EQ(nulls, 2000u * 4000u);
}

// `fields` int fields; `rows` rows, each giving every field in reverse order
// and `extra` attributes no field has.
std::string WideRows(std::size_t fields, std::size_t rows, std::size_t extra)
{
    std::string x = "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
    for (std::size_t i = 0; i < fields; ++i)
        x += "<FIELD attrname=\"f" + std::to_string(i) + "\" fieldtype=\"i4\"/>";
    x += "</FIELDS><PARAMS/></METADATA><ROWDATA>";
    for (std::size_t r = 0; r < rows; ++r) {
        x += "<ROW RowState=\"4\"";
        for (std::size_t i = fields; i-- > 0;)
            x += " f" + std::to_string(i) + "=\"" + std::to_string(r * 1000 + i) + "\"";
        for (std::size_t e = 0; e < extra; ++e)
            x += " x" + std::to_string(e) + "=\"1\"";
        x += "/>";
    }
    return x + "</ROWDATA></DATAPACKET>";
}

TEST(CraftedPackets, RowValuesAreFoundByNameInWorkThatGrowsWithTheFile)
{
    // Names compared, counted by the reader: a scan of each row per field
    // costs fields x attributes per row (about 70 million here); a lookup
    // built once costs a few comparisons per attribute.
    struct Case {
        std::size_t fields, rows, extra;
    };
    for (const Case c : {Case{512, 64, 0}, Case{64, 16, 4000}, Case{2000, 8, 2000}}) {
        const std::string xml = WideRows(c.fields, c.rows, c.extra);
        const std::uint64_t before = detail::XmlAttributeNameProbes();
        const Packet p = ParseXmlPacket(xml, "crafted", Codepage::Cp1256);
        const std::uint64_t probes = detail::XmlAttributeNameProbes() - before;
        ASSERT_EQ(p.records.size(), c.rows);
        for (std::size_t r = 0; r < c.rows; r += c.rows - 1) {
            EXPECT_EQ(p.records[r].status, 4);
            for (std::size_t i = 0; i < c.fields; i += 97)
                EXPECT_EQ(std::get<std::int64_t>(p.records[r].values[i]), static_cast<std::int64_t>(r * 1000 + i));
        }
        const std::uint64_t attributes = c.rows * (c.fields + c.extra + 1) + 2 * c.fields;
        const auto perAttribute = static_cast<std::uint64_t>(std::ceil(std::log2(c.fields))) + 4;
        EXPECT_LE(probes, attributes * perAttribute)
            << c.fields << " fields, " << c.rows << " rows, " << c.extra << " other attributes";
    }
    // And the meaning stays: two fields of one name both take its value; an
    // attribute given twice counts the first time; a missing one is null.
    const std::string xml =
        "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
        "<FIELD attrname=\"b\" fieldtype=\"i4\"/><FIELD attrname=\"a\" fieldtype=\"string\" WIDTH=\"5\"/>"
        "<FIELD attrname=\"b\" fieldtype=\"i4\"/><FIELD attrname=\"c\" fieldtype=\"i4\"/>"
        "</FIELDS><PARAMS/></METADATA><ROWDATA>"
        "<ROW a=\"x\" b=\"7\" b=\"8\" z=\"1\"/><ROW c=\"3\"/></ROWDATA></DATAPACKET>";
    const Packet p = ParseXmlPacket(xml, "crafted", Codepage::Cp1256);
    ASSERT_EQ(p.records.size(), 2u);
    const auto& r0 = p.records[0].values;
    EXPECT_EQ(std::get<std::int64_t>(r0[0]), 7);
    EXPECT_EQ(std::get<std::string>(r0[1]), "x");
    EXPECT_EQ(std::get<std::int64_t>(r0[2]), 7);
    EXPECT_TRUE(std::holds_alternative<Null>(r0[3]));
    const auto& r1 = p.records[1].values;
    EXPECT_TRUE(std::holds_alternative<Null>(r1[0]));
    EXPECT_TRUE(std::holds_alternative<Null>(r1[1]));
    EXPECT_TRUE(std::holds_alternative<Null>(r1[2]));
    EXPECT_EQ(std::get<std::int64_t>(r1[3]), 3);
}

} // namespace
} // namespace linkhub::store
