// The streaming writer: rows go to a temporary file as they come, the record
// count is fixed up at Commit, and nothing appears under the final name before.
#include "StoreTestSupport.hpp"

#include "platform/AtomicFile.hpp"

#include <gtest/gtest.h>

using namespace linkhub;
using namespace linkhub::store;
using namespace linkhub::store::test;
namespace fs = std::filesystem;

namespace {

// PutRow sets values in exactly this field order: id, name, amount, posted.
std::vector<FieldDef> Ledger()
{
    return {Def("id", FieldKind::Int32), Def("name", FieldKind::String, 40), Def("amount", FieldKind::FmtBcd, 20, 3),
            Def("posted", FieldKind::DateTime)};
}

// Returns only entry names, so results compare directly with plain file names.
std::vector<fs::path> Files(const fs::path& dir)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename());
    return out;
}

// The name is NULL for every multiple of 7, including row 0, and the milliseconds are i mod 1000,
// so row 42 gets 42 ms.
void PutRow(PacketWriter& w, std::int64_t i)
{
    w.BeginRow();
    w.SetInt(i);
    if (i % 7 == 0)
        w.SetNull();
    else
        w.SetText("حساب " + std::to_string(i));
    w.SetDecimal(std::to_string(i) + ".125");
    w.SetDateTime(DateTime{Date{2026, 12, 13}, Time{1, 2, 3, static_cast<int>(i % 1000)}});
    w.EndRow();
}

TEST(StoreWriter, ManyRowsAreStreamedAndCounted)
{
    linkhub::test::TempDir dir;
    const auto target = dir / "gnledger.cds";
    constexpr std::int64_t kRows = 100000;
    {
        // The writer only produces the temporary file here, checked below before Commit.
        PacketWriter w(target, Ledger(), {Param{"LCID", std::int64_t{1025}, 0}});
        for (std::int64_t i = 0; i < kRows; ++i)
            PutRow(w, i);
        // rowCount counts finished rows, i.e. EndRow calls.
        EXPECT_EQ(w.rowCount(), kRows);
        // Until Commit only the temporary file exists, and it already holds the rows.
        EXPECT_FALSE(fs::exists(target));
        const auto files = Files(dir.path());
        ASSERT_EQ(files.size(), 1u);
        // Exactly one entry exists, and it carries the temporary-file naming of AtomicFile.
        EXPECT_TRUE(IsAtomicTempName(files[0].string()));
        w.Commit();
    }
    const Packet p = ReadPacket(target);
    ASSERT_EQ(p.records.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(std::get<std::int64_t>(p.records[99999].values[0]), 99999);
    EXPECT_EQ(std::get<std::string>(p.records[99999].values[1]), "حساب 99999");
    // Row 7's name is NULL because 7 is a multiple of 7.
    EXPECT_TRUE(std::holds_alternative<Null>(p.records[7].values[1]));
    EXPECT_EQ(std::get<Decimal>(p.records[12345].values[2]).text, "12345.125");
    EXPECT_EQ(std::get<DateTime>(p.records[42].values[3]), (DateTime{Date{2026, 12, 13}, Time{1, 2, 3, 42}}));
    // After Commit the temporary file is gone and only the final name remains.
    EXPECT_EQ(Files(dir.path()), std::vector<fs::path>{"gnledger.cds"});
}

TEST(StoreWriter, StreamedFileEqualsTheWholePacketEncoding)
{
    linkhub::test::TempDir dir;
    const auto target = dir / "items.cds";
    Packet p;
    p.fields = Ledger();
    p.params = {Param{"LCID", std::int64_t{1025}, 0}};
    {
        PacketWriter w(target, Ledger(), p.params);
        for (std::int64_t i = 1; i <= 3; ++i)
            PutRow(w, i);
        w.Commit();
    }
    const Packet back = ReadPacket(target);
    // The streamed file must equal a whole-packet encoding of its own content, so the record count
    // fixed up at Commit leaves no difference.
    EXPECT_EQ(linkhub::test::ReadFile(target), EncodeBinaryPacket(back));
    EXPECT_EQ(back.records.size(), 3u);
}

TEST(StoreWriter, AbandonedWriterLeavesNoFileAndKeepsTheOldOne)
{
    linkhub::test::TempDir dir;
    const auto target = dir / "items.cds";
    linkhub::test::WriteFile(target, "previous export");
    {
        // The writer goes out of scope without Commit.
        PacketWriter w(target, Ledger(), {});
        PutRow(w, 1);
        EXPECT_EQ(linkhub::test::ReadFile(target), "previous export");
    }
    // The temporary file is removed and the previous file keeps its content.
    EXPECT_EQ(Files(dir.path()), std::vector<fs::path>{"items.cds"});
    EXPECT_EQ(linkhub::test::ReadFile(target), "previous export");
}

TEST(StoreWriter, EmptyExportHasZeroRecordsAndALocale)
{
    linkhub::test::TempDir dir;
    const auto target = dir / "empty.cds";
    {
        // Even with an empty parameter list, the committed file carries the single parameter LCID
        // 1025.
        PacketWriter w(target, Ledger(), {});
        w.Commit();
    }
    const Packet p = ReadPacket(target);
    EXPECT_TRUE(p.records.empty());
    ASSERT_EQ(p.params.size(), 1u);
    EXPECT_EQ(p.params[0].name, "LCID");
    EXPECT_EQ(std::get<std::int64_t>(p.params[0].value), 1025);
}

TEST(StoreWriter, MisuseIsAnErrorAndABadValueLeavesTheRowUsable)
{
    linkhub::test::TempDir dir;
    const auto target = dir / "x.cds";
    PacketWriter w(target, Ledger(), {});
    EXPECT_THROW(w.SetInt(1), Error); // outside a row
    w.BeginRow();
    w.SetInt(1);
    // Only 1 of the 4 values is set; the row stays open and the next setter still goes to the name
    // field.
    EXPECT_THROW(w.EndRow(), Error);                      // three values missing
    EXPECT_THROW(w.SetInt(5), Error);                     // text field
    EXPECT_THROW(w.SetText(std::string(41, 'x')), Error); // wider than 40
    // The bytes are stored without conversion, and the default cp1256 read turns them into "ال".
    w.SetRawText("\xC7\xE1");                             // cp1256 bytes as they are
    EXPECT_THROW(w.SetDecimal("1.0001"), Error);          // would lose a digit
    w.SetDecimal("-1.5");
    EXPECT_THROW(w.SetDouble(1.0), Error); // date-time wants SetDateTime
    w.SetDateTime(DateTime{Date{2000, 1, 1}, Time{}});
    // All four fields are already set, so any further value is refused.
    EXPECT_THROW(w.SetNull(), Error); // a fifth value
    w.EndRow();
    w.Commit();
    const Packet p = ReadPacket(target);
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(std::get<std::string>(p.records[0].values[1]), "ال");
    // The amount field has 3 decimals, so "-1.5" reads back as "-1.500".
    EXPECT_EQ(std::get<Decimal>(p.records[0].values[2]).text, "-1.500");
}

} // namespace
