// The real packets: each loads to exactly its reference dump, writes back to
// the same bytes, and each XML packet equals its binary twin.
#include "StoreTestSupport.hpp"

#include <gtest/gtest.h>

using namespace linkhub;
using namespace linkhub::store;
using namespace linkhub::store::test;
using linkhub::test::FixtureDir;
using linkhub::test::ReadFile;

namespace {

// Runs once per fixture file name given below.
class StoreEveryFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(StoreEveryFixture, LoadsToItsReferenceDump)
{
    const auto file = FixtureDir() / GetParam();
    const Packet p = ReadPacket(file, Codepage::Cp1252);
    // The reference dump is FILE.json beside the fixture; both sides are compared as parsed JSON
    // values, so the reference file's formatting does not matter.
    const auto expected = nlohmann::json::parse(ReadFile(file.string() + ".json"));
    EXPECT_EQ(DumpOf(p), expected);
}

// The three XML files share the binary fixtures' reference check.
INSTANTIATE_TEST_SUITE_P(Fixtures, StoreEveryFixture,
                         ::testing::Values("country.cds", "employee.cds", "reservat.cds", "vendors.cds", "custoly.cds",
                                           "industry.cds", "nextcust.cds", "Products.cds", "iconData.cds",
                                           "country.xml", "employee.xml", "reservat.xml"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             // Test names allow no dots, so "country.cds" becomes "country_cds".
                             std::string n = p.param;
                             for (char& c : n)
                                 if (c == '.')
                                     c = '_';
                             return n;
                         });

TEST(StoreFixtures, BinaryRoundTripIsByteIdentical)
{
    for (const std::string& name : BinaryFixtures()) {
        const std::string bytes = ReadFile(FixtureDir() / name);
        const Packet p = ParseBinaryPacket(bytes, name, Codepage::Cp1252);
        const std::string again = EncodeBinaryPacket(p, Codepage::Cp1252);
        // Comparing the sizes first gives a short failure message; the byte compare is then done
        // as a bool, so a mismatch prints no whole files.
        EXPECT_EQ(again.size(), bytes.size()) << name;
        EXPECT_TRUE(again == bytes) << name;
    }
}

TEST(StoreFixtures, RecordsOneByOneAreTheRecordsOfTheWholeRead)
{
    for (const std::string& name : BinaryFixtures()) {
        const std::string bytes = ReadFile(FixtureDir() / name);
        const Packet whole = ParseBinaryPacket(bytes, name, Codepage::Cp1252);
        Packet streamed;
        bool fieldsFirst = false;
        // The first callback receives fields and params, and the second receives each record as it
        // is decoded; fieldsFirst is true only if the metadata came before any record.
        const Packet meta = ParseBinaryPacketRecords(
            bytes, name, Codepage::Cp1252,
            [&](const Packet& m) {
                fieldsFirst = streamed.records.empty();
                streamed.fields = m.fields;
                streamed.params = m.params;
            },
            [&](Record&& r) { streamed.records.push_back(std::move(r)); });
        EXPECT_TRUE(fieldsFirst) << name;
        // The returned packet holds only metadata, since records go to the callback.
        EXPECT_TRUE(meta.records.empty()) << name;
        EXPECT_EQ(DumpOf(streamed), DumpOf(whole)) << name;
    }
}

TEST(StoreFixtures, XmlEqualsItsBinaryTwin)
{
    for (const std::string stem : {"country", "employee", "reservat"}) {
        const Packet xml = ReadPacket(FixtureDir() / (stem + ".xml"), Codepage::Cp1252);
        const Packet bin = ReadPacket(FixtureDir() / (stem + ".cds"), Codepage::Cp1252);
        EXPECT_EQ(DumpOf(xml), DumpOf(bin)) << stem;
        // Written as binary, the XML content gives the very bytes of the twin.
        EXPECT_TRUE(EncodeBinaryPacket(xml, Codepage::Cp1252) == ReadFile(FixtureDir() / (stem + ".cds"))) << stem;
    }
}

TEST(StoreFixtures, ChangeLogStatusesAndUnchangedSlotsAreKept)
{
    // Counts fixed by this fixture: 25 records, the first with status 5 and an Unchanged first
    // slot, and 45 Unchanged slots in all.
    const Packet p = ReadPacket(FixtureDir() / "iconData.cds", Codepage::Cp1252);
    ASSERT_EQ(p.records.size(), 25u);
    EXPECT_EQ(p.records[0].status, 5);
    EXPECT_TRUE(std::holds_alternative<Unchanged>(p.records[0].values[0]));
    std::size_t unchanged = 0;
    for (const Record& r : p.records)
        for (const Value& v : r.values)
            unchanged += std::holds_alternative<Unchanged>(v);
    EXPECT_EQ(unchanged, 45u);
}

} // namespace
