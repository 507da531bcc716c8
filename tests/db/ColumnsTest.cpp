// Value conversion and field choice, without a server.
#include "db/Columns.hpp"
#include "db/Session.hpp"

#include <gtest/gtest.h>

namespace linkhub::db {
namespace {

using store::FieldKind;

// The cases pin where Bcd stops: at most 14 integer digits (precision minus scale) and at most 4
// places, so 18,4 stays Bcd while 19,4 (15 integer digits) and 12,5 (5 places) become FmtBcd. Past
// the packet's limit the width is cut to 32 digits, and in the 65,30 case the places to 16.
TEST(DecimalField, BcdOnlyWhileTheCurrencyFieldHoldsEveryValue)
{
    struct Case {
        unsigned p, s;
        FieldKind kind;
        unsigned width, decimals;
    } cases[] = {
        {18, 4, FieldKind::Bcd, 18, 4}, // 14 integer digits, 4 places: the limit
        {10, 2, FieldKind::Bcd, 10, 2},
        {19, 4, FieldKind::FmtBcd, 19, 4}, // 15 integer digits
        {12, 5, FieldKind::FmtBcd, 12, 5}, // 5 places
        {32, 10, FieldKind::FmtBcd, 32, 10},
        {65, 30, FieldKind::FmtBcd, 32, 16}, // beyond the packet: 32 digits, 16 places
        {40, 0, FieldKind::FmtBcd, 32, 0},
    };
    // Each failure message names precision and scale so the broken case can be found in the table.
    for (const Case& c : cases) {
        store::FieldDef f = DecimalField("x", c.p, c.s);
        EXPECT_EQ(f.kind, c.kind) << c.p << "," << c.s;
        EXPECT_EQ(f.size, c.width) << c.p << "," << c.s;
        EXPECT_EQ(f.decimals, c.decimals) << c.p << "," << c.s;
    }
}

// Width counts every digit and decimals the places; the result is padded to exactly that many
// places ("1234.5" at 3 gives "1234.500"), loses leading zeros and the sign of zero, and drops
// extra places only when they are zeros. A nonzero extra digit ("1.235" at 2) or a digit beyond
// the width ("1000" at 3,0) gives TooWide, and exponents or empty text give NotDecimal.
TEST(DecimalFromServer, KeepsEveryDigitOrRefuses)
{
    struct Case {
        const char* in;
        unsigned width, decimals;
        DecimalFit fit;
        const char* out;
    } cases[] = {
        {"-1234.567", 15, 3, DecimalFit::Exact, "-1234.567"},
        {"1234.5", 15, 3, DecimalFit::Exact, "1234.500"},
        {"0.00", 10, 2, DecimalFit::Exact, "0.00"},
        {"-0.00", 10, 2, DecimalFit::Exact, "0.00"},
        {"-.5", 10, 2, DecimalFit::Exact, "-0.50"},
        {"007", 3, 0, DecimalFit::Exact, "7"},
        {"999", 3, 0, DecimalFit::Exact, "999"},
        {"1000", 3, 0, DecimalFit::TooWide, ""},
        {"1.2300", 5, 2, DecimalFit::Exact, "1.23"}, // zeros beyond the places are no digits lost
        {"1.235", 5, 2, DecimalFit::TooWide, ""},    // never rounded
        {"99999999999999999999999999.999999", 32, 6, DecimalFit::Exact, "99999999999999999999999999.999999"},
        {"1e5", 10, 0, DecimalFit::NotDecimal, ""},
        {"", 10, 0, DecimalFit::NotDecimal, ""},
        {"12,5", 10, 1, DecimalFit::Exact, "12.5"}, // a comma as the point (some ODBC drivers)
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(DecimalFromServer(c.in, c.width, c.decimals, out), c.fit) << c.in;
        // The output is checked only for Exact, because the cases set no expected text for the
        // refusals.
        if (c.fit == DecimalFit::Exact) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

// Repeated reports of one column and issue fold into a single line naming the first reported row
// and how many followed: rows 7, 9 and 12 give "row 7 and 2 more". Lines come in the order each
// column and kind was first reported, each prefixed by the table name given to the constructor.
TEST(ValueIssues, OneLinePerColumnAndKindWithTheFirstRow)
{
    ValueIssues issues("gnledger");
    Column posted;
    posted.def.name = "posted";
    Column amount;
    amount.def.name = "amount";
    issues.Report(7, posted, Issue::ZeroDate);
    issues.Report(9, posted, Issue::ZeroDate);
    issues.Report(12, posted, Issue::ZeroDate);
    issues.Report(8, amount, Issue::DecimalTooWide);
    EXPECT_EQ(issues.Lines(),
              (std::vector<std::string>{
                  "gnledger row 7 and 2 more column posted: zero date 0000-00-00 stored as null",
                  "gnledger row 8 column amount: decimal with more digits than the field holds stored as null",
              }));
}

TEST(OdbcConnectionString, ValuesAreBraceQuotedSoTheyCannotAddKeywords)
{
    // Each value is wrapped in braces and a closing brace inside it is doubled, so "p;w}d" becomes
    // {p;w}}d} and its semicolon cannot end the value and start a keyword.
    EXPECT_EQ(OdbcConnectionString("Driver={X};DBQ=tessera", "sales", "p;w}d"),
              "Driver={X};DBQ=tessera;UID={sales};PWD={p;w}}d};");
    // A plain name is written as DSN={...}, while a full string like the first case is kept as
    // given and the credentials are appended to it.
    EXPECT_EQ(OdbcConnectionString("BranchDsn", "a;DSN=other", "1"), "DSN={BranchDsn};UID={a;DSN=other};PWD={1};");
}

TEST(IsLocalServer, OnlyThisMachinesOwnServer)
{
    EXPECT_TRUE(IsLocalServer("localhost", ""));
    EXPECT_TRUE(IsLocalServer("127.0.0.1", ""));
    EXPECT_TRUE(IsLocalServer("::1", ""));
    // A non-empty socket path counts as local whatever the host name is; without one only loopback
    // names do, as the last case shows.
    EXPECT_TRUE(IsLocalServer("db.branch.example", "/run/mysqld/mysqld.sock"));
    EXPECT_FALSE(IsLocalServer("10.0.0.5", ""));
    EXPECT_FALSE(IsLocalServer("db.branch.example", ""));
}

} // namespace
} // namespace linkhub::db
