// Files made to cost far more memory than their size: many fields, null in
// many records (two bits each on disk, a whole value in memory). They are
// refused with a clear error; the inputs are generated here, not committed.
#include "store/Packet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace linkhub::store {
namespace {

// A binary packet of `fields` int fields and `records` records, every value null.
std::string NullRecords(std::size_t fields, std::uint32_t records) {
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
std::string EmptyRows(std::size_t fields, std::size_t rows) {
    std::string x = "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
    for (std::size_t i = 0; i < fields; ++i)
        x += "<FIELD attrname=\"f" + std::to_string(i) + "\" fieldtype=\"i4\"/>";
    x += "</FIELDS><PARAMS/></METADATA><ROWDATA>";
    for (std::size_t r = 0; r < rows; ++r)
        x += "<ROW/>";
    return x + "</ROWDATA></DATAPACKET>";
}

TEST(CraftedPackets, ManyNullFieldsInManyRecordsAreRefusedNotRead) {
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

} // namespace
} // namespace linkhub::store
