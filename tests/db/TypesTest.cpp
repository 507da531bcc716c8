// Every server column type into the packet and back, with the edge values of
// each, checked against what the server holds.
#include "DbFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace linkhub::test {
namespace {

using store::Bytes;
using store::Date;
using store::DateTime;
using store::Decimal;
using store::FieldKind;
using store::Null;
using store::Time;
using store::Value;

// Describes one column under test: its declaration, the packet field it must become, and the SQL
// literal and expected value for row 1 (high) and row 2 (low).
struct TypeCase {
    const char* column; // name and SQL type
    FieldKind kind;
    // Zero skips the size check.
    std::uint32_t size;
    std::uint16_t decimals;
    const char* high; // SQL literal of row 1
    // Ignored for FieldKind::Memo, where LongArabic() stands in.
    Value highValue;
    const char* low; // SQL literal of row 2
    Value lowValue;
};

// Must equal the vc column's row 1 literal.
const std::string kArabic = "دفتر الأستاذ العام";

// Row 3 holds NULL in every column but the key.
const TypeCase kTypes[] = {
    {"i8 TINYINT", FieldKind::Int8, 0, 0, "127", std::int64_t{127}, "-128", std::int64_t{-128}},
    {"u8 TINYINT UNSIGNED", FieldKind::UInt8, 0, 0, "255", std::int64_t{255}, "0", std::int64_t{0}},
    {"i16 SMALLINT", FieldKind::Int16, 0, 0, "32767", std::int64_t{32767}, "-32768", std::int64_t{-32768}},
    {"u16 SMALLINT UNSIGNED", FieldKind::UInt16, 0, 0, "65535", std::int64_t{65535}, "0", std::int64_t{0}},
    {"i24 MEDIUMINT", FieldKind::Int32, 0, 0, "8388607", std::int64_t{8388607}, "-8388608", std::int64_t{-8388608}},
    {"u24 MEDIUMINT UNSIGNED", FieldKind::UInt32, 0, 0, "16777215", std::int64_t{16777215}, "0", std::int64_t{0}},
    {"i32 INT", FieldKind::Int32, 0, 0, "2147483647", std::int64_t{2147483647}, "-2147483648",
     std::int64_t{-2147483648LL}},
    {"u32 INT UNSIGNED", FieldKind::UInt32, 0, 0, "4294967295", std::int64_t{4294967295LL}, "0", std::int64_t{0}},
    {"i64 BIGINT", FieldKind::Int64, 0, 0, "9223372036854775807", std::int64_t{9223372036854775807LL},
     "-9223372036854775808", std::int64_t{-9223372036854775807LL - 1}},
    {"u64 BIGINT UNSIGNED", FieldKind::UInt64, 0, 0, "18446744073709551615", std::uint64_t{18446744073709551615ULL},
     "0", std::uint64_t{0}},
    {"d_bcd DECIMAL(18,4)", FieldKind::Bcd, 18, 4, "99999999999999.9999", Decimal{"99999999999999.9999"}, "-0.0001",
     Decimal{"-0.0001"}},
    {"d_int DECIMAL(20,0)", FieldKind::FmtBcd, 20, 0, "-99999999999999999999", Decimal{"-99999999999999999999"}, "0",
     Decimal{"0"}},
    {"d_fmt DECIMAL(32,10)", FieldKind::FmtBcd, 32, 10, "9999999999999999999999.9999999999",
     Decimal{"9999999999999999999999.9999999999"}, "-1234567890.0000000001", Decimal{"-1234567890.0000000001"}},
    {"d_wide DECIMAL(65,30)", FieldKind::FmtBcd, 32, 16, "-1234567890123456.1234567890123456",
     Decimal{"-1234567890123456.1234567890123456"}, "0.5", Decimal{"0.5000000000000000"}},
    {"d_u DECIMAL(10,2) UNSIGNED", FieldKind::Bcd, 10, 2, "99999999.99", Decimal{"99999999.99"}, "0", Decimal{"0.00"}},
    {"f FLOAT", FieldKind::Float, 0, 0, "1.1", 1.1, "-3.40282e38", -3.40282e38},
    {"dbl DOUBLE", FieldKind::Float, 0, 0, "1.7976931348623157e308", 1.7976931348623157e308, "-2.2250738585072014e-308",
     -2.2250738585072014e-308},
    {"dt DATE", FieldKind::Date, 0, 0, "'9999-12-31'", Date{9999, 12, 31}, "'1000-01-01'", Date{1000, 1, 1}},
    {"tm TIME(3)", FieldKind::Time, 0, 0, "'23:59:59.999'", Time{23, 59, 59, 999}, "'00:00:00'", Time{0, 0, 0, 0}},
    {"dtm DATETIME(3)", FieldKind::DateTime, 0, 0, "'9999-12-31 23:59:59.999'",
     DateTime{{9999, 12, 31}, {23, 59, 59, 999}}, "'1000-01-01 00:00:00'", DateTime{{1000, 1, 1}, {0, 0, 0, 0}}},
    {"ts TIMESTAMP NULL", FieldKind::DateTime, 0, 0, "'2038-01-19 03:14:07'", DateTime{{2038, 1, 19}, {3, 14, 7, 0}},
     "'1970-01-02 00:00:00'", DateTime{{1970, 1, 2}, {0, 0, 0, 0}}},
    {"yr YEAR", FieldKind::Int16, 0, 0, "2155", std::int64_t{2155}, "1901", std::int64_t{1901}},
    {"c CHAR(10)", FieldKind::String, 10, 0, "'مرحبا بكم!'", std::string("مرحبا بكم!"), "''", std::string()},
    {"vc VARCHAR(300)", FieldKind::String, 300, 0, "'دفتر الأستاذ العام'", kArabic, "''", std::string()},
    {"txt TEXT", FieldKind::Memo, 0, 0, "REPEAT('نص طويل ', 3000)", std::string(), "''", std::string()},
    {"en ENUM('cash','بيع')", FieldKind::String, 4, 0, "'بيع'", std::string("بيع"), "'cash'", std::string("cash")},
    {"vb VARBINARY(8)", FieldKind::VarBytes, 8, 0, "x'00ff10'", Bytes{std::string("\x00\xff\x10", 3)}, "''", Bytes{}},
    {"bl BLOB", FieldKind::Blob, 0, 0, "x'0001020304'", Bytes{std::string("\x00\x01\x02\x03\x04", 5)}, "''", Bytes{}},
    {"b1 BIT(1)", FieldKind::Boolean, 0, 0, "b'1'", true, "b'0'", false},
    {"b12 BIT(12)", FieldKind::Int64, 0, 0, "b'101010101010'", std::int64_t{2730}, "b'0'", std::int64_t{0}},
};

// Builds the text that REPEAT('نص طويل ', 3000) gives for the txt column, 3000 copies, so the Memo
// row can be compared without writing it out in the table.
std::string LongArabic()
{
    std::string s;
    for (int i = 0; i < 3000; ++i)
        s += "نص طويل ";
    return s; // TEXT keeps trailing blanks
}

class TypesTest : public DbTest {};

// Puts every kTypes column into one table with three rows: high values, low values and NULLs. It
// then checks each field's kind, size and decimals and each read-back value.
TEST_F(TypesTest, EveryTypeReadsBackAsTheServerHoldsIt)
{
    // The three statements grow in step, so column i and its two literals line up. For example,
    // the first pass appends ", i8 TINYINT", ", 127" and ", -128".
    std::string create = "CREATE TABLE gnledger (act_no INT PRIMARY KEY";
    std::string high = "INSERT INTO gnledger VALUES (1", low = "INSERT INTO gnledger VALUES (2",
                nulls = "INSERT INTO gnledger (act_no) VALUES (3)";
    for (const TypeCase& t : kTypes) {
        create += std::string(", ") + t.column;
        high += std::string(", ") + t.high;
        low += std::string(", ") + t.low;
    }
    // The utf8mb4 table character set lets the Arabic literals be stored intact.
    sql->Exec(create + ") CHARACTER SET utf8mb4");
    sql->Exec(high + ")");
    sql->Exec(low + ")");
    // Only the key is given, so every other column takes NULL; ts is declared TIMESTAMP NULL so
    // that it can.
    sql->Exec(nulls);
    // items stays empty, and the expected log has no "add items" for it.
    sql->Exec("CREATE TABLE items (mt_no INT PRIMARY KEY)");
    std::size_t before = w->Memo1.Count();

    w->ExportDatabase();

    EXPECT_EQ(LogFrom(before), (std::vector<std::string>{"", "open mysql", "add gnledger"}));
    store::Packet p = store::ReadPacket(File("gnledger"));
    // One field per kTypes entry plus act_no at index 0, hence the i + 1 below.
    ASSERT_EQ(p.fields.size(), std::size(kTypes) + 1);
    ASSERT_EQ(p.records.size(), 3u);
    for (std::size_t i = 0; i < std::size(kTypes); ++i) {
        const TypeCase& t = kTypes[i];
        const store::FieldDef& f = p.fields[i + 1];
        SCOPED_TRACE(t.column);
        EXPECT_EQ(f.kind, t.kind);
        // Sizes are checked only where the case gives one, for example 300 for vc VARCHAR(300).
        if (t.size) {
            EXPECT_EQ(f.size, t.size);
        }
        EXPECT_EQ(f.decimals, t.decimals);
        // The Memo case's highValue is an empty string, so the long text is substituted here.
        Value highValue = t.kind == FieldKind::Memo ? Value(LongArabic()) : t.highValue;
        // Integers read back as int64 whatever their width; the unsigned 64-bit kind as uint64.
        EXPECT_EQ(p.records[0].values[i + 1], highValue);
        EXPECT_EQ(p.records[1].values[i + 1], t.lowValue);
        // Row 3 must hold Null in every column but the key.
        EXPECT_EQ(p.records[2].values[i + 1], Value(Null{}));
    }

    // And against the server's own text of the decimals, digit for digit.
    auto held = sql->Query("SELECT d_bcd, d_int, d_fmt, d_u FROM gnledger ORDER BY act_no");
    // These are field indexes, kTypes index plus one: d_bcd at 10 gives 11, d_int 12, d_fmt 13,
    // and d_u at 14 gives 15. d_wide is left out: its packet text has 16 decimals (e.g.
    // "0.5000000000000000") against the server's 30.
    const std::size_t decimals[] = {11, 12, 13, 15};
    // Only rows 0 and 1; row 2 is NULL, where std::get<Decimal> and value() would throw.
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(std::get<Decimal>(p.records[r].values[decimals[k]]).text, held[r][k].value());
}

TEST_F(TypesTest, ValuesThePacketCannotHoldBecomeNullWithALogLine)
{
    // An empty sql_mode lets the server accept the zero dates, invalid dates and out-of-range
    // values inserted below.
    sql->Exec("SET SESSION sql_mode = ''");
    sql->Exec(
        "CREATE TABLE gnledger (act_no INT PRIMARY KEY, posted DATE, stamp DATETIME, span TIME(6), "
        "wide DECIMAL(65,30), note VARCHAR(10))");
    // wide holds what the server accepts, but the packet keeps 16 decimals in 32 digits. So row
    // 1's 17 fractional digits and row 2's 17 integer digits (above 32 - 16 = 16) both fail, which
    // gives "row 1 and 1 more".
    sql->Exec(
        "INSERT INTO gnledger VALUES "
        "(1, '0000-00-00', '0000-00-00 00:00:00', '30:00:00', 1.00000000000000001, 'a'),"
        "(2, '2026-02-00', '2026-00-10 10:00:00', '-00:00:01', 12345678901234567, CONCAT('b', CHAR(0), 'c')),"
        "(3, '0000-00-00', '2026-05-01 10:00:00', '10:00:00.123456', 5, 'd')");
    // items is empty, so the expected log ends with "add gnledger" alone.
    sql->Exec("CREATE TABLE items (mt_no INT PRIMARY KEY)");
    std::size_t before = w->Memo1.Count();

    w->ExportDatabase();

    // One line is kept per column, at the first row that fails, and later failures are counted as
    // "and N more". posted fails in rows 1 and 3; span fails in row 1 (30:00:00) and row 2
    // (negative).
    EXPECT_EQ(LogFrom(before),
              (std::vector<std::string>{
                  "",
                  "open mysql",
                  "gnledger row 1 and 1 more column posted: zero date 0000-00-00 stored as null",
                  "gnledger row 1 column stamp: zero date 0000-00-00 stored as null",
                  "gnledger row 1 and 1 more column span: time outside 00:00:00-23:59:59 stored as null",
                  "gnledger row 1 and 1 more column wide: decimal with more digits than the field holds stored as null",
                  "gnledger row 2 column posted: date that is not in the calendar stored as null",
                  "gnledger row 2 column stamp: date that is not in the calendar stored as null",
                  "gnledger row 2 column note: text cut at a NUL character",
                  "gnledger row 3 column span: digits below a millisecond cut off",
                  "add gnledger",
              }));
    store::Packet p = store::ReadPacket(File("gnledger"));
    ASSERT_EQ(p.records.size(), 3u);
    // Rows 1 and 2 hold Null in all four converted columns; row 2's note keeps only "b", the text
    // before CHAR(0).
    EXPECT_EQ(p.records[0].values,
              (std::vector<Value>{std::int64_t{1}, Null{}, Null{}, Null{}, Null{}, std::string("a")}));
    EXPECT_EQ(p.records[1].values,
              (std::vector<Value>{std::int64_t{2}, Null{}, Null{}, Null{}, Null{}, std::string("b")}));
    // .123456 s keeps 123 ms; the digits below a millisecond are dropped and logged.
    EXPECT_EQ(p.records[2].values[3], Value(Time{10, 0, 0, 123}));
    // The plain 5 comes back padded to the field's 16 decimals.
    EXPECT_EQ(p.records[2].values[4], Value(Decimal{"5.0000000000000000"}));
}

// Mixes a utf8mb4 column, a cp1256 column given raw bytes and a latin1 column. Only utf8mb4
// characters outside cp1256 are expected to be reported.
TEST_F(TypesTest, UnicodeTextKeepsEveryLetterCp1256HasAndReportsTheRest)
{
    sql->Exec(
        "CREATE TABLE gnledger (act_no INT PRIMARY KEY, remark VARCHAR(40), "
        "legacy VARCHAR(20) CHARACTER SET cp1256, latin VARCHAR(10) CHARACTER SET latin1) CHARACTER SET utf8mb4");
    // The Persian kaf is a cp1256 letter (0x98) the server's own cp1256 table
    // lacks: the cp1256 column gets the bytes as they are.
    sql->Exec(
        "INSERT INTO gnledger VALUES (1, 'مرحبا ک', _cp1256 x'cfddcad12098', 'café'), (2, 'رمز 😀', 'x', 'a'), "
        "(3, '漢字', 'y', 'b'), (4, 'ok', 'z', 'c')");
    sql->Exec("CREATE TABLE items (mt_no INT PRIMARY KEY)");
    std::size_t before = w->Memo1.Count();

    w->ExportDatabase();

    EXPECT_EQ(LogFrom(before),
              (std::vector<std::string>{"", "open mysql",
                                        "gnledger row 2 and 1 more column remark: characters code page cp1256 has no "
                                        "place for stored as '?'",
                                        "add gnledger"}));
    store::Packet p = store::ReadPacket(File("gnledger"));
    ASSERT_EQ(p.records.size(), 4u);
    ASSERT_EQ(p.fields.size(), 4u);
    // Sizes are the declared character counts, for example 40 for VARCHAR(40) in utf8mb4, not a
    // byte count.
    EXPECT_EQ(p.fields[1].size, 40u);
    EXPECT_EQ(p.fields[2].size, 20u);
    EXPECT_EQ(p.fields[3].size, 10u);
    auto text = [&](std::size_t row, std::size_t field) { return std::get<std::string>(p.records[row].values[field]); };
    EXPECT_EQ(text(0, 1), "مرحبا ک");
    // The cp1256 column's bytes are expected back as this text, the kaf included.
    EXPECT_EQ(text(0, 2), "دفتر ک");
    // The latin1 'é' is expected to arrive unchanged.
    EXPECT_EQ(text(0, 3), "café");
    EXPECT_EQ(text(1, 1), "رمز ?");
    // Two characters with no cp1256 place give two '?'.
    EXPECT_EQ(text(2, 1), "??");
    EXPECT_EQ(text(3, 1), "ok");
    // The run's outcome carries the line as a warning.
    EXPECT_THAT(w->report.warnings, ::testing::Contains(::testing::HasSubstr("column remark: characters")));
}

} // namespace
} // namespace linkhub::test
