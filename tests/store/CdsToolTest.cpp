// linkhub-cds as a program: dump, make, exit statuses, and an independent
// reader (tests/store/independent_reader.py) walking what make wrote.
#include "StoreTestSupport.hpp"

#include <gtest/gtest.h>

using namespace linkhub::store::test;
using linkhub::test::BuildDir;
using linkhub::test::FixtureDir;
using linkhub::test::ReadFile;
namespace lt = linkhub::test;
using linkhub::test::SourceDir;
using linkhub::test::TempDir;
using linkhub::test::WriteFile;
using nlohmann::json;

namespace {

// Path of the built linkhub-cds program. Every test here runs it as a separate process through
// lt::Run and checks only its exit status, standard output and standard error.
std::string Cds() { return (BuildDir() / "linkhub-cds").string(); }

// Every type of the dump, with BCD edge values and Arabic text.
const char* const kInput = R"({
 "fields": [
  {"name": "الاسم", "type": "string", "size": 30},
  {"name": "long", "type": "string", "size": 300},
  {"name": "wide", "type": "widestring", "size": 20},
  {"name": "i16", "type": "int16", "size": 2},
  {"name": "i64", "type": "int64", "size": 8},
  {"name": "u64", "type": "uint64", "size": 8},
  {"name": "id", "type": "autoinc", "size": 4},
  {"name": "ok", "type": "boolean", "size": 2, "required": true},
  {"name": "f", "type": "float", "size": 8},
  {"name": "m", "type": "currency", "size": 8},
  {"name": "bcd", "type": "bcd", "size": 18, "decimals": 4},
  {"name": "fmt", "type": "fmtbcd", "size": 32, "decimals": 2},
  {"name": "d", "type": "date", "size": 4},
  {"name": "t", "type": "time", "size": 4},
  {"name": "dt", "type": "datetime", "size": 8},
  {"name": "ts", "type": "sqltimestamp", "size": 16},
  {"name": "memo", "type": "memo", "size": 0},
  {"name": "blob", "type": "blob", "size": 0}
 ],
 "rows": [
  ["قاعدة", "LONG", "وسيط", -32768, -9223372036854775808, 18446744073709551615, 1, true, 2.5, -0.01,
   "-99999999999999.9999", "999999999999999999999999999999.99", "2026-12-13", "03:35:00.250",
   "1988-12-28T00:00:00.000", "2026-12-13T02:40:59.999", "سطر\r\nسطر", "AAEC"],
  ["", "", "", 0, 0, 0, 2, false, 0.0, 0.0, "0.0000", "0.00", "0001-01-01", "00:00:00.000",
   "9999-12-31T23:59:59.999", "1900-01-01T00:00:00.000", "", ""],
  [null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null],
  ["x", "y", "z", 1, 1, 1, 3, true, 1.0, 1.0, "-0.0001", "-0.01", "2000-02-29", "12:00:00.000",
   "2000-02-29T12:00:00.000", "2000-02-29T12:00:00.001", "x", "/w=="]
 ],
 "params": {"PRIMARY_KEY": [7], "LCID": 1025},
 "rowstates": [0, 4, 8, 0]
})";

// Both the make input and the expected reader and dump output come from this function, so each
// comparison is between two identical calls.
json Input()
{
    json input = json::parse(kInput);
    // Row 0, column 1 is the string field declared with size 300. Replacing "LONG" with 300 'L'
    // characters fills that field to its full declared width.
    input["rows"][0][1] = std::string(300, 'L');
    return input;
}

TEST(StoreCdsTool, MakeThenIndependentReaderGivesTheInput)
{
    TempDir dir;
    WriteFile(dir / "input.json", Input().dump());
    // make writes out.cds. A nonzero status fails the test at once, with stderr shown, because the
    // later steps need the file.
    const auto made = lt::Run({Cds(), "make", (dir / "input.json").string(), (dir / "out.cds").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    // The Python reader runs apart from the C++ code. cp1256 is the Windows Arabic code page,
    // which the Arabic field name and text values need in order to come back unchanged. Its JSON
    // must match the input exactly, including params and rowstates.
    const auto read = lt::Run({"python3", (SourceDir() / "tests/store/independent_reader.py").string(), "--codepage",
                               "cp1256", (dir / "out.cds").string()});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(json::parse(read.out), Input());
    // And our own dump agrees.
    const auto dumped = lt::Run({Cds(), "dump", "--json", (dir / "out.cds").string()});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(json::parse(dumped.out), Input());
}

TEST(StoreCdsTool, IndependentReaderAgreesOnEveryFixture)
{
    // Each binary fixture has a companion NAME.json. Both the Python reader and, in the next test,
    // the tool's own dump must reproduce it.
    for (const std::string& name : BinaryFixtures()) {
        const auto read = lt::Run({"python3", (SourceDir() / "tests/store/independent_reader.py").string(),
                                   "--codepage", "cp1252", (FixtureDir() / name).string()});
        ASSERT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(json::parse(read.out), json::parse(ReadFile(FixtureDir() / (name + ".json")))) << name;
    }
}

TEST(StoreCdsTool, DumpJsonOfAFixtureAndTheTable)
{
    const auto file = (FixtureDir() / "reservat.cds").string();
    // The JSON dump takes the code page as two arguments. The table dump below takes the
    // --codepage=cp1252 form, so both spellings are exercised.
    const auto j = lt::Run({Cds(), "dump", "--json", "--codepage", "cp1252", file});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(json::parse(j.out), json::parse(ReadFile(file + ".json")));
    const auto t = lt::Run({Cds(), "dump", "--codepage=cp1252", file});
    ASSERT_EQ(t.status, 0) << t.err;
    // The table form is checked only for a few substrings: the count line, a field name, a type
    // name, one large integer value and the marker printed for null.
    EXPECT_NE(t.out.find("11 fields, 100 records"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("Amt_Paid"), std::string::npos);
    EXPECT_NE(t.out.find("currency"), std::string::npos);
    EXPECT_NE(t.out.find("770557078235538241"), std::string::npos);
    EXPECT_NE(t.out.find("<null>"), std::string::npos);
}

TEST(StoreCdsTool, ExitStatuses)
{
    TempDir dir;
    // The field allows 2 decimals, so "1.234" with three fractional digits must be refused rather
    // than rounded.
    WriteFile(dir / "lossy.json",
              R"({"fields": [{"name": "n", "type": "bcd", "size": 6, "decimals": 2}], "rows": [["1.234"]]})");
    // The same field given as the JSON number 1.5 rather than text is refused, because decimals
    // must arrive as decimal text.
    WriteFile(dir / "number.json",
              R"({"fields": [{"name": "n", "type": "bcd", "size": 6, "decimals": 2}], "rows": [[1.5]]})");
    WriteFile(dir / "junk.cds", "junk");
    // Status 0 is for help, 2 for bad usage, and 1 for input that cannot be read or converted.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"--help"}, 0, ""},
        {{"dump", "--help"}, 0, ""},
        {{}, 2, "a command is needed"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"dump"}, 2, "dump takes one FILE"},
        {{"dump", "--codepage", "latin9", "x"}, 2, "unknown code page"},
        {{"dump", "--bogus", "x"}, 2, "unknown option"},
        {{"make", (dir / "lossy.json").string()}, 2, "make takes JSON and OUT"},
        {{"dump", (dir / "absent.cds").string()}, 1, "cannot open"},
        {{"dump", (dir / "junk.cds").string()}, 1, "junk.cds: not a dataset packet"},
        {{"make", (dir / "lossy.json").string(), (dir / "o.cds").string()}, 1, "would lose a digit"},
        {{"make", (dir / "number.json").string(), (dir / "o.cds").string()}, 1, "decimal text"},
        {{"make", (dir / "junk.cds").string(), (dir / "o.cds").string()}, 1, "not valid JSON"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{Cds()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = lt::Run(argv);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]) << ": " << r.err;
        // For the help cases the expected error is "", which find always locates at 0. Those cases
        // therefore check only the status and the usage text.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status == 0) {
            // Help output goes to stdout and shows the dump usage even for the top-level --help.
            EXPECT_NE(r.out.find("usage: linkhub-cds dump"), std::string::npos);
        }
    }
    // None of the failing make cases may leave o.cds behind, not even a partial file.
    EXPECT_FALSE(std::filesystem::exists(dir / "o.cds"));
}

} // namespace
