// The dataset component as the settings loads use it: load, open, first,
// FieldByName, AsString / AsInteger, close.
#include "StoreTestSupport.hpp"

#include <gtest/gtest.h>

using namespace linkhub;
using namespace linkhub::store;
using namespace linkhub::store::test;

namespace {

// A LocalUp.Dat-like file: id, database, p1..p11, with the given rows of p3.
std::filesystem::path LocalUp(const linkhub::test::TempDir& dir, const std::vector<std::string>& p3s)
{
    // Fields are id (Int32), database (String 32) and p1..p11, where p1 to p8 are 32 wide and p9
    // to p11 are 20 wide, so each record carries 13 values.
    Packet p;
    p.fields.push_back(Def("id", FieldKind::Int32));
    p.fields.push_back(Def("database", FieldKind::String, 32));
    for (int i = 1; i <= 11; ++i)
        p.fields.push_back(Def("p" + std::to_string(i), FieldKind::String, i <= 8 ? 32u : 20u));
    std::int64_t id = 1;
    for (const std::string& p3 : p3s) {
        Record r;
        r.values.push_back(id);
        // The id is taken before it is incremented, so the first row reads id 1 with database
        // "حسابات 1", the second id 2, and so on.
        r.values.push_back(std::string("حسابات ") + std::to_string(id++));
        for (int i = 1; i <= 11; ++i)
            r.values.push_back(i == 3 ? Value(p3) : Value(Null{}));
        p.records.push_back(r);
    }
    const auto file = dir / "LocalUp.Dat";
    WritePacket(file, p);
    return file;
}

// Each row of the table gives a p3 text, whether AsInteger must accept it, and the int32 it must
// yield.
TEST(StoreDataSet, AsIntegerConvertsOnlyDecimalIntegerText)
{
    const struct {
        const char* text;
        bool ok;
        std::int32_t value;
    } cases[] = {
        {"1", true, 1},
        {"-1", true, -1},
        {"0", true, 0},
        {"+7", true, 7},
        {"007", true, 7},
        {" 1", true, 1}, // leading blanks skipped, as the accounting side does
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"1.0", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"1 ", false, 0},
        {"1a", false, 0},
        {"-", false, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"$10", false, 0},
        {"0x10", false, 0},
        {"واحد", false, 0},
        {"99999999999999999999", false, 0},
    };
    linkhub::test::TempDir dir;
    std::vector<std::string> texts;
    for (const auto& c : cases)
        texts.push_back(c.text);
    ClientDataSet ds;
    // All case texts go into one file as rows, in table order; every text in the table is
    // distinct.
    ds.LoadFromFile(LocalUp(dir, texts));
    ds.Open();
    ds.First();
    // One dataset per case keeps First() on the row under test.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // The copy keeps only the row whose p3 equals the case text, so the new dataset's first
        // record is the one under test.
        Packet one = ds.packet();
        std::erase_if(one.records, [&c](const Record& r) { return std::get<std::string>(r.values[4]) != c.text; });
        ClientDataSet single;
        // The packet is assigned directly instead of loaded from a file, and Open still works on
        // it.
        single.packet() = one;
        single.Open();
        single.First();
        const Field f = single.FieldByName("p3");
        if (c.ok) {
            EXPECT_EQ(f.AsInteger(), c.value);
        } else {
            try {
                (void)f.AsInteger();
                ADD_FAILURE() << "accepted";
            } catch (const ConvertError& e) {
                // The message quotes the text exactly as stored, including leading or trailing
                // blanks, e.g. "' 1' is not…" never appears because " 1" converts.
                EXPECT_EQ(std::string(e.what()), std::string("'") + c.text + "' is not a valid integer value");
            }
        }
    }
}

TEST(StoreDataSet, ReadsTheFirstRecordOfALoadedFile)
{
    linkhub::test::TempDir dir;
    ClientDataSet ds;
    // Rows are given as {"2", "1"}, so the first record has id 1, database "حسابات 1" and p3 "2".
    ds.LoadFromFile(LocalUp(dir, {"2", "1"}));
    ds.Open();
    ds.First();
    EXPECT_EQ(ds.FieldByName("database").AsString(), "حسابات 1");
    EXPECT_EQ(ds.FieldByName("p3").AsInteger(), 2);
    // An Int32 field reads as its decimal text.
    EXPECT_EQ(ds.FieldByName("id").AsString(), "1");
    EXPECT_EQ(ds.FieldByName("p4").AsString(), ""); // NULL reads as empty text
    EXPECT_EQ(ds.RecordCount(), 2);
    // def() reports the declared width of the field, here the 32 set in LocalUp.
    EXPECT_EQ(ds.FieldByName("database").def().size, 32u);
    ds.Close();
    EXPECT_FALSE(ds.active());
    // Closed, the content and the fields it brought are gone.
    EXPECT_THROW((void)ds.FieldByName("database"), FieldNotFound);
    EXPECT_EQ(ds.RecordCount(), 0);
}

TEST(StoreDataSet, MissingFieldNamesTheFieldAndTheFile)
{
    linkhub::test::TempDir dir;
    ClientDataSet ds;
    const auto file = LocalUp(dir, {"1"});
    ds.LoadFromFile(file);
    ds.Open();
    try {
        (void)ds.FieldByName("field22");
        FAIL() << "found";
    } catch (const FieldNotFound& e) {
        // The message is the loaded file's path, then ": Field '<name>' not found".
        EXPECT_EQ(std::string(e.what()), file.string() + ": Field 'field22' not found");
    }
    // Names are exact text.
    EXPECT_THROW((void)ds.FieldByName("Database"), FieldNotFound);
    EXPECT_THROW((void)ds.FieldByName("database "), FieldNotFound);
}

TEST(StoreDataSet, EmptyDatasetReadsEmptyText)
{
    linkhub::test::TempDir dir;
    ClientDataSet ds;
    // With no rows the file still has all its fields, so FieldByName resolves even though there is
    // no current record.
    ds.LoadFromFile(LocalUp(dir, {}));
    ds.Open();
    ds.First();
    EXPECT_EQ(ds.RecordCount(), 0);
    // Without a current record a field reads as empty text, and AsInteger then fails the same way
    // the "" case of the table does.
    EXPECT_EQ(ds.FieldByName("database").AsString(), "");
    EXPECT_THROW((void)ds.FieldByName("p3").AsInteger(), ConvertError);
}

TEST(StoreDataSet, ValuesOfOtherKindsAsText)
{
    // One row of five other kinds, built from JSON under the name "t".
    Packet p = PacketFromJson(R"({"fields": [
        {"name": "b", "type": "boolean", "size": 2}, {"name": "f", "type": "float", "size": 8},
        {"name": "n", "type": "fmtbcd", "size": 10, "decimals": 2}, {"name": "d", "type": "date", "size": 4},
        {"name": "i", "type": "int64", "size": 8}],
      "rows": [[true, 9851.0, "-12.5", "1988-12-28", -5000000000]]})",
                              "t");
    ClientDataSet ds;
    ds.packet() = p;
    ds.Open();
    EXPECT_EQ(ds.FieldByName("b").AsString(), "True");
    // A float with no fraction prints without ".0", and the fmtbcd value is padded to its 2
    // decimals, so "-12.5" reads "-12.50".
    EXPECT_EQ(ds.FieldByName("f").AsString(), "9851");
    EXPECT_EQ(ds.FieldByName("n").AsString(), "-12.50");
    EXPECT_EQ(ds.FieldByName("d").AsString(), "1988-12-28");
    EXPECT_EQ(ds.FieldByName("i").AsString(), "-5000000000");
    // -5000000000 is below the int32 minimum of -2147483648, so the int64 text reads fine but
    // AsInteger refuses it.
    EXPECT_THROW((void)ds.FieldByName("i").AsInteger(), ConvertError); // beyond 32 bits
}

// A file saved with its change log: the current view drops superseded and
// deleted records, keeps a modified record in its original's place and takes
// "not changed" slots from the original.
TEST(StoreDataSet, CurrentViewOfAnUnmergedChangeLog)
{
    Packet p;
    p.fields = {Def("k", FieldKind::Int32), Def("v", FieldKind::String, 10)};
    // Status bits as the comments use them: 0x01 original, 0x02 deleted, 0x04 inserted, 0x08
    // modified; record 3's k slot is Unchanged and so takes 1 from record 1.
    p.records = {
        Record{0x01, {std::int64_t{1}, std::string("old")}},      // 1: original of 3
        Record{0x04, {std::int64_t{2}, std::string("ins")}},      // 2: inserted
        Record{0x08, {Unchanged{}, std::string("new")}},          // 3: modifies 1
        Record{0x04 | 0x02, {std::int64_t{4}, std::string("x")}}, // 4: inserted, then deleted
    };
    // The change log travels as a dataset parameter holding a flat list of integers.
    p.params = {Param{"CHANGE_LOG", std::vector<std::int64_t>{2, 0, 4, 3, 1, 8, 4, 0, 2}, 0}};
    ClientDataSet ds;
    ds.packet() = p;
    ds.Open();
    ds.First();
    // Records 2 and 3 are current; record 1 is an original and record 4 is deleted, so two remain,
    // and the first is record 3 standing in record 1's place.
    EXPECT_EQ(ds.RecordCount(), 2);
    EXPECT_EQ(ds.FieldByName("k").AsInteger(), 1); // from the original
    EXPECT_EQ(ds.FieldByName("v").AsString(), "new");
}

TEST(StoreDataSet, ChangeLogFixtureGivesACurrentView)
{
    ClientDataSet ds;
    // This fixture is read with the cp1252 code page, as the fixture tests read it.
    ds.LoadFromFile(linkhub::test::FixtureDir() / "Products.cds", Codepage::Cp1252);
    ds.Open();
    ds.First();
    // Records whose status carries "original" or "deleted" are not current.
    int current = 0;
    for (const Record& r : ds.packet().records)
        current += (r.status & 0x03) == 0;
    EXPECT_EQ(ds.RecordCount(), current);
    // The fixture holds at least one non-current record, so the view must really drop rows, not
    // just copy them.
    EXPECT_LT(ds.RecordCount(), static_cast<int>(ds.packet().records.size()));
    EXPECT_FALSE(ds.FieldByName("ProductName").AsString().empty());
}

} // namespace
