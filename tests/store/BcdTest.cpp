// Decimal text to the 18-byte BCD image, and the streaming writer's setters
// that take text, bytes and decimals straight from the caller's view: they
// must write exactly what the whole-packet encoder writes for the same value.
#include "StoreTestSupport.hpp"

#include "store/Decimal.hpp"
#include "store/Internal.hpp"
#include "store/PacketWriter.hpp"

#include <gtest/gtest.h>

using namespace linkhub;
using namespace linkhub::store;
using namespace linkhub::store::test;

namespace {

std::string BcdImage(std::string_view text, unsigned width, unsigned decimals)
{
    unsigned char raw[detail::kBcdBytes];
    detail::TextToBcd(text, width, decimals, raw);
    return Hex(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
}

// The packet's one rule for decimal text. The last cases are where an older
// normaliser of the export differed: it took a comma as the point, and did not
// know the field's limits (a width past the packet's 32 digits, more places
// than digits), so it passed on text no field could hold.
TEST(StoreDecimal, NormalisesAsTheFieldReadsBackOrRefuses)
{
    struct Case {
        const char* in;
        unsigned width, decimals;
        DecimalFit fit;
        const char* out;
    } cases[] = {
        {"-1234.567", 15, 3, DecimalFit::Exact, "-1234.567"},
        {"1234.5", 15, 3, DecimalFit::Exact, "1234.500"},
        {"-0.00", 10, 2, DecimalFit::Exact, "0.00"},
        {"+.5", 10, 2, DecimalFit::Exact, "0.50"},
        {"007", 3, 0, DecimalFit::Exact, "7"},
        {"5.", 3, 0, DecimalFit::Exact, "5"},
        {"1000", 3, 0, DecimalFit::TooWide, ""},
        {"1.2300", 5, 2, DecimalFit::Exact, "1.23"},
        {"1.235", 5, 2, DecimalFit::TooWide, ""},
        {"99999999999999999999999999.999999", 32, 6, DecimalFit::Exact, "99999999999999999999999999.999999"},
        {"1e5", 10, 0, DecimalFit::NotDecimal, ""},
        {"", 10, 0, DecimalFit::NotDecimal, ""},
        {"-", 10, 0, DecimalFit::NotDecimal, ""},
        {"12,5", 10, 1, DecimalFit::NotDecimal, ""},
        {"1.5", 2, 3, DecimalFit::TooWide, ""},
        {"1", 33, 0, DecimalFit::TooWide, ""},
    };
    for (const Case& c : cases) {
        std::string out = "left over";
        EXPECT_EQ(NormaliseDecimal(c.in, c.width, c.decimals, out), c.fit) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        // The same text as the field it is written to reads back.
        if (c.fit == DecimalFit::Exact) {
            unsigned char raw[detail::kBcdBytes];
            detail::TextToBcd(c.in, c.width, c.decimals, raw);
            std::string back;
            ASSERT_TRUE(detail::BcdToText(raw, c.decimals, back)) << c.in;
            EXPECT_EQ(back, out) << c.in;
        } else {
            EXPECT_THROW(detail::NormaliseDecimal(c.in, c.width, c.decimals), Error) << c.in;
        }
    }
}

TEST(StoreBcd, DecimalTextGivesTheExactImage)
{
    const struct {
        unsigned width, decimals;
        const char* text;
        const char* image; // precision, places | sign, then one digit a nibble
    } cases[] = {
        // A zero is never negative, however it is written.
        {18, 3, "-0.000", "12 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {1, 1, "-.0", "01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        // All 32 digits, either sign.
        {32, 0, "99999999999999999999999999999999", "20 00 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99"},
        {32, 4, "-9876543210987654321098765432.1098", "20 84 98 76 54 32 10 98 76 54 32 10 98 76 54 32 10 98"},
        // Leading zeros, even more of them than the field has digits, count for nothing.
        {10, 2, "000000000000000123.4", "0A 02 00 00 01 23 40 00 00 00 00 00 00 00 00 00 00 00"},
        {5, 0, "+1", "05 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        // The export's own columns: DECIMAL(12,6), DECIMAL(16,2), DECIMAL(18,3).
        {12, 6, "3.750999", "0C 06 00 00 03 75 09 99 00 00 00 00 00 00 00 00 00 00"},
        {16, 2, "-1665000.00", "10 82 00 00 00 01 66 50 00 00 00 00 00 00 00 00 00 00"},
        {18, 3, "1012365.375", "12 03 00 00 00 00 10 12 36 53 75 00 00 00 00 00 00 00"},
        // Either side of the point may be empty; zeros past the places lose nothing.
        {3, 3, ".5", "03 03 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {4, 1, "1.", "04 01 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {7, 2, "-.50", "07 82 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {18, 3, "1.5000000", "12 03 00 00 00 00 00 00 00 15 00 00 00 00 00 00 00 00"},
        {1, 0, "0", "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BcdImage(c.text, c.width, c.decimals), c.image) << c.text << " as " << c.width << "," << c.decimals;
}

TEST(StoreBcd, TextThatIsNotAnExactFitIsRefused)
{
    const struct {
        unsigned width, decimals;
        const char* text;
        const char* why;
    } cases[] = {
        {10, 2, "", "is not a decimal number"},
        {10, 2, "+", "is not a decimal number"},
        {10, 2, "-", "is not a decimal number"},
        {10, 2, ".", "is not a decimal number"},
        {10, 2, "-.", "is not a decimal number"},
        {10, 2, " 1", "is not a decimal number"},
        {10, 2, "1 ", "is not a decimal number"},
        {10, 2, "1.2.3", "is not a decimal number"},
        {10, 2, "1e5", "is not a decimal number"},
        {10, 2, "--1", "is not a decimal number"},
        {10, 2, "+-1", "is not a decimal number"},
        {10, 2, "1,5", "is not a decimal number"},
        {10, 2, "0x10", "is not a decimal number"},
        {10, 2, "\xD9\xA1", "is not a decimal number"}, // an Arabic-Indic digit
        {10, 2, "1.001", "has more than 2 decimals and would lose a digit"},
        {10, 2, "123456789", "does not fit 10 digits with 2 decimals"},
        {32, 0, "123456789012345678901234567890123", "does not fit 32 digits with 0 decimals"},
        {33, 0, "1", "BCD precision 33 with 0 decimals cannot be stored"},
        {0, 0, "0", "BCD precision 0 with 0 decimals cannot be stored"},
        {3, 4, "1", "BCD precision 3 with 4 decimals cannot be stored"},
    };
    for (const auto& c : cases) {
        try {
            BcdImage(c.text, c.width, c.decimals);
            ADD_FAILURE() << "'" << c.text << "' was accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

// One field of each kind that takes text, bytes or a decimal.
std::vector<FieldDef> ViewFields()
{
    return {Def("name", FieldKind::String, 20),     Def("code", FieldKind::FixedChar, 6),
            Def("wide", FieldKind::WideString, 20), Def("notes", FieldKind::Memo),
            Def("wnotes", FieldKind::WideMemo),     Def("image", FieldKind::Blob),
            Def("key", FieldKind::VarBytes, 8),     Def("tag", FieldKind::Bytes, 4),
            Def("price", FieldKind::Bcd, 14, 3),    Def("debit", FieldKind::FmtBcd, 18, 3)};
}

TEST(StoreBcd, SettersFromAViewWriteWhatTheWholePacketEncoderWrites)
{
    linkhub::test::TempDir dir;
    const auto target = dir / "views.cds";
    const std::vector<Param> params = {Param{"LCID", std::int64_t{1025}, 0}};
    Packet expected;
    expected.fields = ViewFields();
    expected.params = params;
    expected.records = {
        Record{0,
               {std::string("قيد يومية"), std::string("SAR"), std::string("ريال"), std::string("ملاحظة ملاحظة"),
                std::string("سطر"), Bytes{std::string("\x00\x01\xFF", 3)}, Bytes{"k1"}, Bytes{"ab"},
                Decimal{"4999.250"}, Decimal{"-999999999999999.999"}}},
        Record{0,
               {std::string(), std::string(), std::string(), std::string(), std::string(), Bytes{}, Bytes{}, Bytes{},
                Decimal{"-0.000"}, Decimal{"+0001.5"}}},
    };
    {
        PacketWriter w(target, ViewFields(), params);
        for (const Record& rec : expected.records) {
            w.BeginRow();
            for (std::size_t k = 0; k < 5; ++k)
                w.SetText(std::get<std::string>(rec.values[k]));
            for (std::size_t k = 5; k < 8; ++k)
                w.SetBytes(std::get<Bytes>(rec.values[k]).data);
            for (std::size_t k = 8; k < 10; ++k)
                w.SetDecimal(std::get<Decimal>(rec.values[k]).text);
            w.EndRow();
        }
        w.Commit();
    }
    EXPECT_EQ(Hex(linkhub::test::ReadFile(target)), Hex(EncodeBinaryPacket(expected)));
}

TEST(StoreBcd, SettersRefuseWhatTheWholePacketEncoderRefusesWithTheSameWords)
{
    const struct {
        FieldDef def;
        Value value;
    } cases[] = {
        {Def("id", FieldKind::Int32), Decimal{"1"}},               // a decimal into an integer field
        {Def("price", FieldKind::Bcd, 10, 2), Decimal{"1.005"}},   // would lose a digit
        {Def("price", FieldKind::Bcd, 10, 2), Decimal{"1e5"}},     // not a number
        {Def("price", FieldKind::Bcd, 10, 2), std::string("1")},   // text into a BCD field
        {Def("name", FieldKind::String, 4), std::string("abcde")}, // wider than the field
        {Def("name", FieldKind::String, 4), std::string("中")},    // not in cp1256
        {Def("image", FieldKind::Blob), std::string("text")},      // text into a blob
        {Def("name", FieldKind::String, 4), Bytes{"ab"}},          // bytes into text
        {Def("tag", FieldKind::Bytes, 2), Bytes{"abc"}},           // longer than the fixed size
    };
    linkhub::test::TempDir dir;
    for (const auto& c : cases) {
        Packet p;
        p.fields = {c.def};
        p.records = {Record{0, {c.value}}};
        std::string wanted;
        try {
            EncodeBinaryPacket(p);
        } catch (const Error& e) {
            wanted = e.what();
        }
        ASSERT_FALSE(wanted.empty()) << c.def.name;

        PacketWriter w(dir / "refused.cds", {c.def}, {});
        w.BeginRow();
        try {
            if (const auto* d = std::get_if<Decimal>(&c.value))
                w.SetDecimal(d->text);
            else if (const auto* s = std::get_if<std::string>(&c.value))
                w.SetText(*s);
            else
                w.SetBytes(std::get<Bytes>(c.value).data);
            ADD_FAILURE() << wanted << ": accepted by the writer";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), wanted);
        }
        // The refused value left nothing behind: the row takes its one value and ends.
        w.SetNull();
        EXPECT_NO_THROW(w.EndRow());
    }
}

} // namespace
