// Packets we write load back unchanged, with the byte layout the component
// reads: every field type, BCD to the last digit, text widths and code pages.
#include "StoreTestSupport.hpp"

#include <gtest/gtest.h>

using namespace linkhub;
using namespace linkhub::store;
using namespace linkhub::store::test;
using nlohmann::json;

namespace {

// One field of every kind, with values at their edges.
const char* const kAllTypes = R"({
 "fields": [
  {"name": "s", "type": "string", "size": 20},
  {"name": "fc", "type": "fixedchar", "size": 6},
  {"name": "ws", "type": "widestring", "size": 40},
  {"name": "i8", "type": "int8", "size": 1},
  {"name": "i16", "type": "int16", "size": 2},
  {"name": "i32", "type": "int32", "size": 4, "required": true},
  {"name": "i64", "type": "int64", "size": 8},
  {"name": "u8", "type": "uint8", "size": 1},
  {"name": "u16", "type": "uint16", "size": 2},
  {"name": "u32", "type": "uint32", "size": 4},
  {"name": "u64", "type": "uint64", "size": 8},
  {"name": "id", "type": "autoinc", "size": 4},
  {"name": "b", "type": "boolean", "size": 2},
  {"name": "f", "type": "float", "size": 8},
  {"name": "money", "type": "currency", "size": 8},
  {"name": "sg", "type": "single", "size": 4},
  {"name": "ext", "type": "extended", "size": 10},
  {"name": "bcd", "type": "bcd", "size": 18, "decimals": 4},
  {"name": "fmt", "type": "fmtbcd", "size": 32, "decimals": 16},
  {"name": "d", "type": "date", "size": 4},
  {"name": "t", "type": "time", "size": 4},
  {"name": "dt", "type": "datetime", "size": 8},
  {"name": "ts", "type": "sqltimestamp", "size": 16},
  {"name": "memo", "type": "memo", "size": 200},
  {"name": "wmemo", "type": "widememo", "size": 0},
  {"name": "blob", "type": "blob", "size": 0},
  {"name": "pic", "type": "graphic", "size": 1},
  {"name": "tb", "type": "typedbinary", "size": 0},
  {"name": "fmt2", "type": "blob:Formatted", "size": 0},
  {"name": "vb", "type": "varbytes", "size": 16},
  {"name": "by", "type": "bytes", "size": 3, "hidden": true}
 ],
 "rows": [
  ["abc", "xy", "Grüße ✓", -128, -32768, -2147483648, -9223372036854775808, 0, 0, 0, 0, 1, false,
   -0.1, 12.25, 1.5, 3.25, "-99999999999999.9999", "-9999999999999999.9999999999999999",
   "0001-01-01", "00:00:00.000", "0001-01-01T00:00:00.000", "1900-02-28T23:59:59.999",
   "line1\r\nline2", "", "AAEC/w==", "iVBO", "", "AA==", "", "AQID"],
  ["", "", "", 127, 32767, 2147483647, 9223372036854775807, 255, 65535, 4294967295, 18446744073709551615, 2, true,
   1e300, -0.5, -2.0, -1e-300, "0.0000", "0.0000000000000000",
   "9999-12-31", "23:59:59.999", "9999-12-31T23:59:59.999", "2026-12-13T03:35:00.000",
   "", "نص عربي", "", "", "AAAA", "", "/w==", "AAAA"],
  [null, null, null, null, null, null, null, null, null, null, null, null, null,
   null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null],
  ["z", "z", "z", 0, 0, 0, 0, 1, 1, 1, 1, 3, true, 0.0, 0.0, 0.0, 0.0, "0.0001", "0.0000000000000001",
   "2000-02-29", "12:00:00.000", "1988-12-28T00:00:00.000", "2000-02-29T12:00:00.000",
   "x", "y", "AA==", "AA==", "AA==", "AA==", "AA==", "AAAA"]
 ],
 "params": {"DEFAULT_ORDER": [12], "PRIMARY_KEY": [12], "LCID": 1025}
})";

// kAllTypes gives one field per kind and four rows: minimums, maximums, all NULL, and small
// values.
TEST(StoreRoundTrip, EveryFieldTypeLoadsBackAsWritten)
{
    const Packet p = PacketFromJson(kAllTypes, "all.json");
    // Encoded with the default code page and read back with Cp1256; wide fields such as ws and
    // wmemo hold non-Latin text.
    const std::string bytes = EncodeBinaryPacket(p);
    const Packet back = ParseBinaryPacket(bytes, "all.cds", Codepage::Cp1256);
    // The dump must match the source JSON exactly, params included, so no value may be normalised
    // on the way.
    json expected = json::parse(kAllTypes);
    // A fixed-size 8-bit field pads with NULs, and those are cut on reading.
    EXPECT_EQ(DumpOf(back), expected);
    // Re-encoding what was read must give identical bytes, which also pins every padding byte.
    EXPECT_TRUE(EncodeBinaryPacket(back) == bytes);
    // Version 2: base types above 11 (FMTBCD, SQL timestamp, SINGLE) are present.
    EXPECT_EQ(bytes[4], 2);
}

TEST(StoreRoundTrip, OldTypesKeepVersionOne)
{
    Packet p;
    p.fields = {Def("n", FieldKind::Bcd, 10, 2), Def("s", FieldKind::String, 5)};
    // Only BCD and string fields, so the version byte stays 1.
    EXPECT_EQ(EncodeBinaryPacket(p)[4], 1);
}

// The worked example of the packet format notes, byte for byte.
TEST(StoreRoundTrip, WorkedExampleBytes)
{
    Packet p;
    p.fields = {Def("name", FieldKind::String, 10), Def("n", FieldKind::Int32)};
    p.params = {Param{"LCID", std::int64_t{1033}, 0}};
    p.records = {Record{0, {std::string("abc"), std::int64_t{7}}}, Record{0, {Null{}, std::int64_t{-1}}}};
    // Unhex skips spaces, so the expected bytes can be split over several literals in groups:
    // header and fields, the LCID parameter, then the two records.
    const std::string expected = Unhex(
        "96 19 E0 BD 01 00 00 00 18 00 00 00 02 00 02 00 00 00 03 00 00 00 4A 00"
        "04 6E 61 6D 65 01 00 49 00 00 00 01 00 05 57 49 44 54 48 02 00 02 00 0A 00"
        "01 6E 04 00 01 00 00 00 00 00"
        "01 00 04 4C 43 49 44 04 00 01 00 09 04 00 00"
        "00 00 03 61 62 63 07 00 00 00"
        "00 01 FF FF FF FF");
    // Both sides are turned into hex, so a mismatch prints readable byte lists.
    EXPECT_EQ(Hex(EncodeBinaryPacket(p)), Hex(expected));
}

// One BCD case: the field's kind, width and decimals, the text written, the text expected back,
// and the exact bytes expected on disk.
struct BcdCase {
    FieldKind kind;
    std::uint32_t width;
    std::uint16_t decimals;
    const char* text;     // written
    const char* readBack; // as it loads
    const char* typeWord; // descriptor type word bytes
    const char* value;    // the 18 value bytes
};

TEST(StoreRoundTrip, BcdValuesAreExactToTheLastDigit)
{
    // The readBack column shows the normalisation on loading: "0" gains the scale ("0.000"),
    // "-0.000" loses its sign, "+0042.50" loses sign and leading zeros, and a bare ".0…1" gains a
    // leading 0.
    const BcdCase cases[] = {
        {FieldKind::FmtBcd, 15, 3, "-1234.567", "-1234.567", "0A 00 12 00",
         "0F 83 00 00 00 00 12 34 56 70 00 00 00 00 00 00 00 00"},
        {FieldKind::FmtBcd, 15, 3, "0.001", "0.001", "0A 00 12 00",
         "0F 03 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00"},
        {FieldKind::FmtBcd, 15, 3, "0", "0.000", "0A 00 12 00",
         "0F 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {FieldKind::FmtBcd, 15, 3, "-0.000", "0.000", "0A 00 12 00",
         "0F 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {FieldKind::Bcd, 30, 4, "99999999999999999999999999.9999", "99999999999999999999999999.9999", "11 00 05 00",
         "1E 04 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 00"},
        {FieldKind::FmtBcd, 32, 0, "-12345678901234567890123456789012", "-12345678901234567890123456789012",
         "12 00 12 00", "20 80 12 34 56 78 90 12 34 56 78 90 12 34 56 78 90 12"},
        {FieldKind::FmtBcd, 32, 32, ".00000000000000000000000000000001", "0.00000000000000000000000000000001",
         "12 00 12 00", "20 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
        {FieldKind::Bcd, 18, 2, "+0042.50", "42.50", "0B 00 05 00",
         "12 02 00 00 00 00 00 00 00 42 50 00 00 00 00 00 00 00"},
        {FieldKind::Bcd, 5, 0, "-7", "-7", "05 00 05 00", "05 80 00 00 70 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const BcdCase& c : cases) {
        SCOPED_TRACE(c.text);
        Packet p;
        p.fields = {Def("v", c.kind, c.width, c.decimals)};
        p.records = {Record{0, {Decimal{c.text}}}};
        const std::string bytes = EncodeBinaryPacket(p);
        // Searches the hex for the bytes that precede field v's type word, so a match proves the
        // type word belongs to this field's descriptor.
        EXPECT_NE(Hex(bytes).find("01 76 " + std::string(c.typeWord)), std::string::npos) << Hex(bytes);
        // With one record of one field, the file's last 18 bytes are that value.
        EXPECT_EQ(Hex(bytes.substr(bytes.size() - 18)), c.value);
        const Packet back = ParseBinaryPacket(bytes, "bcd", Codepage::Cp1256);
        EXPECT_EQ(std::get<Decimal>(back.records[0].values[0]).text, c.readBack);
    }
}

TEST(StoreRoundTrip, BcdPropertiesAreDecimalsThenWidth)
{
    Packet p;
    p.fields = {Def("v", FieldKind::FmtBcd, 15, 3), Def("w", FieldKind::Bcd, 9, 0)};
    // Spaces in the hex text mean any match found starts on a byte boundary.
    const std::string hex = Hex(EncodeBinaryPacket(p));
    // v: 2 properties, DECIMALS 3 then WIDTH 15; w: only WIDTH.
    EXPECT_NE(hex.find(Hex(Unhex("02 00 08") + "DECIMALS" + Unhex("02 00 02 00 03 00 05") + "WIDTH" +
                           Unhex("02 00 02 00 0F 00"))),
              std::string::npos);
    // w has 0 decimals, so its descriptor carries one property, WIDTH 9.
    EXPECT_NE(hex.find(Hex(Unhex("01 77 07 00 05 00 00 00 01 00 05") + "WIDTH" + Unhex("02 00 02 00 09 00"))),
              std::string::npos);
}

TEST(StoreRoundTrip, BcdNullAndZeroAreDistinct)
{
    Packet p;
    p.fields = {Def("v", FieldKind::Bcd, 10, 2)};
    // Row one is NULL and row two is zero; they must come back as Null and Decimal "0.00".
    p.records = {Record{0, {Null{}}}, Record{0, {Decimal{"0"}}}};
    const std::string bytes = EncodeBinaryPacket(p);
    const Packet back = ParseBinaryPacket(bytes, "bcd", Codepage::Cp1256);
    EXPECT_TRUE(std::holds_alternative<Null>(back.records[0].values[0]));
    EXPECT_EQ(std::get<Decimal>(back.records[1].values[0]).text, "0.00");
    // NULL takes no value bytes: status + bitmap 01, then status + bitmap 00 + 18 bytes.
    EXPECT_EQ(Hex(bytes.substr(bytes.size() - 22, 4)), "00 01 00 00");
}

TEST(StoreRoundTrip, BcdThatWouldLoseADigitIsRefused)
{
    // Width 10 with 2 decimals leaves 8 integer digits; each case pairs an input with the phrase
    // its error message must contain.
    const std::pair<const char*, const char*> cases[] = {
        {"1.005", "would lose a digit"}, // three decimals into two
        {"123456789.9", "does not fit"}, // nine integer digits into eight
        {"1e5", "not a decimal number"}, {"", "not a decimal number"},  {"1,5", "not a decimal number"},
        {"--1", "not a decimal number"}, {".", "not a decimal number"},
    };
    for (const auto& [text, why] : cases) {
        Packet p;
        p.fields = {Def("v", FieldKind::Bcd, 10, 2)};
        p.records = {Record{0, {Decimal{text}}}};
        try {
            EncodeBinaryPacket(p);
            ADD_FAILURE() << text << " was accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
    // Trailing zeros beyond the scale lose nothing.
    Packet ok;
    ok.fields = {Def("v", FieldKind::Bcd, 10, 2)};
    // "12345678.1200" has exactly 8 integer digits, and its two extra decimals are zeros.
    ok.records = {Record{0, {Decimal{"12345678.1200"}}}};
    EXPECT_NO_THROW(EncodeBinaryPacket(ok));
    // The tail after the P-th digit is not part of the value (the component leaves left-overs there).
    std::string bytes = EncodeBinaryPacket(ok);
    // The last byte lies in the value's 18 bytes but beyond its 10 digits, so it must not change
    // what is read.
    bytes.back() = '\x99';
    EXPECT_EQ(std::get<Decimal>(ParseBinaryPacket(bytes, "t", Codepage::Cp1256).records[0].values[0]).text,
              "12345678.12");
}

TEST(StoreRoundTrip, ArabicTextIsStoredInCp1256)
{
    // The text is 14 characters including the space, so 14 bytes in cp1256.
    const std::string arabic = "قاعدة البيانات";
    Packet p;
    p.fields = {Def("database", FieldKind::String, 32)};
    p.records = {Record{0, {arabic}}};
    const std::string bytes = EncodeBinaryPacket(p); // cp1256 by default
    // One byte per letter on disk: qaf is 0xDE, alef 0xC7 in cp1256.
    EXPECT_EQ(static_cast<unsigned char>(bytes[bytes.size() - 14]), 0xDE);
    EXPECT_EQ(static_cast<unsigned char>(bytes[bytes.size() - 13]), 0xC7);
    EXPECT_EQ(static_cast<unsigned char>(bytes[bytes.size() - 15]), 14); // length prefix: 14 bytes
    const Packet back = ParseBinaryPacket(bytes, "ar", Codepage::Cp1256);
    EXPECT_EQ(std::get<std::string>(back.records[0].values[0]), arabic);
    // Read with the wrong code page it is other text, not an error.
    EXPECT_NE(std::get<std::string>(ParseBinaryPacket(bytes, "ar", Codepage::Cp1252).records[0].values[0]), arabic);
    // A character cp1252 lacks is refused rather than replaced.
    EXPECT_THROW(EncodeBinaryPacket(p, Codepage::Cp1252), Error);
    // These three bytes come back unchanged after going to UTF-8 and back under cp1252, so raw
    // text read that way can be written back as the same bytes.
    EXPECT_EQ(FromUtf8(ToUtf8(std::string("\x81\x8D\xFF", 3), Codepage::Cp1252), Codepage::Cp1252),
              std::string("\x81\x8D\xFF", 3));
}

TEST(StoreRoundTrip, StringPrefixFollowsWidth)
{
    // Expected type words differ in the first byte: 01 for String 253 and WideString 252, and 02
    // for widths of 254 and up.
    const struct {
        FieldKind kind;
        std::uint32_t width;
        const char* typeWord;
    } cases[] = {
        {FieldKind::String, 253, "01 00 49 00"},     {FieldKind::String, 254, "02 00 49 00"},
        {FieldKind::String, 300, "02 00 49 00"},     {FieldKind::WideString, 252, "01 00 4A 00"},
        {FieldKind::WideString, 254, "02 00 4A 00"}, {FieldKind::VarBytes, 300, "02 00 4B 00"},
    };
    for (const auto& c : cases) {
        Packet p;
        p.fields = {Def("v", c.kind, c.width)};
        // A wide field's width is filled with half as many characters, e.g. 254 gives 127 letters.
        const std::string full(c.kind == FieldKind::WideString ? c.width / 2 : c.width, 'a');
        p.records = {Record{0, {c.kind == FieldKind::VarBytes ? Value(Bytes{full}) : Value(full)}}};
        const std::string bytes = EncodeBinaryPacket(p);
        // With one field named v, that field's type word sits at byte offset 26.
        EXPECT_EQ(Hex(bytes.substr(26, 4)), c.typeWord) << c.width;
        const Packet back = ParseBinaryPacket(bytes, "w", Codepage::Cp1256);
        // A value filling the full width must come back unchanged.
        EXPECT_EQ(DumpOf(back), DumpOf(p)) << c.width;
    }
    // 300 bytes: a 2-byte prefix 2C 01 right after status and bitmap.
    Packet p;
    p.fields = {Def("v", FieldKind::String, 300)};
    p.records = {Record{0, {std::string(300, 'x')}}};
    const std::string bytes = EncodeBinaryPacket(p);
    // The 300 text bytes are preceded by a 2-byte length 0x012C, which is 300, so the prefix
    // starts 302 bytes from the end.
    EXPECT_EQ(Hex(bytes.substr(bytes.size() - 302, 2)), "2C 01");
    // One byte wider than the field is refused.
    p.records = {Record{0, {std::string(301, 'x')}}};
    // 301 bytes is one more than the field's width of 300.
    EXPECT_THROW(EncodeBinaryPacket(p), Error);
}

TEST(StoreRoundTrip, EmptyAndNulText)
{
    Packet p;
    p.fields = {Def("s", FieldKind::String, 10), Def("w", FieldKind::WideString, 20)};
    p.records = {Record{0, {std::string(), std::string()}}};
    std::string bytes = EncodeBinaryPacket(p);
    // Empty 8-bit text is one NUL byte; empty wide text has no bytes.
    EXPECT_EQ(Hex(bytes.substr(bytes.size() - 5)), "00 00 01 00 00");
    Packet back = ParseBinaryPacket(bytes, "e", Codepage::Cp1256);
    EXPECT_EQ(std::get<std::string>(back.records[0].values[0]), "");
    EXPECT_EQ(std::get<std::string>(back.records[0].values[1]), "");
    // A zero-length value reads as empty text too, and 8-bit text ends at its first NUL.
    bytes.replace(bytes.size() - 3, 2, std::string("\x00", 1));
    back = ParseBinaryPacket(bytes, "e", Codepage::Cp1256);
    EXPECT_EQ(std::get<std::string>(back.records[0].values[0]), "");
    bytes = EncodeBinaryPacket(p);
    // Length 4 with "ab\0c" reads "ab", because 8-bit text stops at its first NUL.
    bytes.replace(bytes.size() - 3, 2,
                  std::string("\x04"
                              "ab\0c",
                              5));
    back = ParseBinaryPacket(bytes, "e", Codepage::Cp1256);
    EXPECT_EQ(std::get<std::string>(back.records[0].values[0]), "ab");
    // Text holding a NUL would not read back, so it is refused.
    p.records = {Record{0, {std::string("a\0b", 3), std::string()}}};
    EXPECT_THROW(EncodeBinaryPacket(p), Error);
}

TEST(StoreRoundTrip, WrongValueForAFieldIsRefused)
{
    // Each case breaks its field's rule: out of range (32768, -129, -1, 2^63), wrong kind (text
    // for Int32, integer for Boolean, bytes for String, text for Blob), a date that does not exist
    // (29 February 2023), hour 24, or a BCD width of 33 where the widest case above is 32.
    const struct {
        FieldDef def;
        Value value;
    } cases[] = {
        {Def("i", FieldKind::Int16), std::int64_t{32768}},
        {Def("i", FieldKind::Int8), std::int64_t{-129}},
        {Def("u", FieldKind::UInt32), std::int64_t{-1}},
        {Def("i", FieldKind::Int64), std::uint64_t{9223372036854775808ull}},
        {Def("i", FieldKind::Int32), std::string("1")},
        {Def("b", FieldKind::Boolean), std::int64_t{1}},
        {Def("d", FieldKind::Date), Date{2023, 2, 29}},
        {Def("t", FieldKind::Time), Time{24, 0, 0, 0}},
        {Def("s", FieldKind::String, 4), Bytes{"ab"}},
        {Def("blob", FieldKind::Blob), std::string("text")},
        {Def("n", FieldKind::Bcd, 33, 0), Decimal{"1"}},
    };
    for (const auto& c : cases) {
        Packet p;
        p.fields = {c.def};
        p.records = {Record{0, {c.value}}};
        // value.index() names the failing variant alternative in the failure message.
        EXPECT_THROW(EncodeBinaryPacket(p), Error) << c.def.name << " " << c.value.index();
    }
}

TEST(StoreRoundTrip, SaveToFileLoadsBackWithSameFieldsValuesAndOrder)
{
    linkhub::test::TempDir dir;
    Packet p = PacketFromJson(kAllTypes, "all.json");
    ClientDataSet ds;
    ds.packet() = p;
    // Saved and loaded with the default code page.
    ds.SaveToFile(dir / "out.cds");
    ClientDataSet back;
    back.LoadFromFile(dir / "out.cds");
    EXPECT_EQ(DumpOf(back.packet()), DumpOf(p));
    // RecordCount is 4 because every kAllTypes row has status 0 and so is current.
    EXPECT_EQ(back.RecordCount(), 4);
}

} // namespace

namespace {

// Properties the agent has no use for (a float MAXVALUE on a field, a text
// property on the dataset) are stepped over, not taken for damage.
TEST(StoreRoundTrip, UnusedPropertiesAreSteppedOver)
{
    // Same fields and LCID as the worked example, with one record.
    Packet p;
    p.fields = {Def("name", FieldKind::String, 10), Def("n", FieldKind::Int32)};
    p.params = {Param{"LCID", std::int64_t{1033}, 0}};
    p.records = {Record{0, {std::string("abc"), std::int64_t{7}}}};
    std::string b = EncodeBinaryPacket(p);
    // A float-typed property for field n, and a text property for the dataset.
    const std::string maxValue = Unhex("08") + "MAXVALUE" + Unhex("08 00 04 00 00 00 00 00 00 00 59 40");
    const std::string note = Unhex("04") + "NOTE" + Unhex("02 00 49 00 03 00") + std::string("hi\0", 3);
    // Edits run from the highest offset down, so each offset still points at the unshifted layout
    // of the worked example.
    b.insert(0x4A, note);     // after LCID, before the records
    // Setting the dataset property count before inserting at 0x3B moves this byte forward along
    // with everything after it.
    b[0x3B] = 2;              // two dataset properties
    b.insert(0x3B, maxValue); // after field n's property count
    b[0x39] = 1;              // field n: one property
    // Byte 0x16 holds the offset where records begin, 0x4A in the worked example; it grows by both
    // inserted properties.
    b[0x16] = static_cast<char>(0x4A + maxValue.size() + note.size());
    const Packet back = ParseBinaryPacket(b, "extra", Codepage::Cp1256);
    EXPECT_EQ(DumpOf(back), DumpOf(p));
}

} // namespace
