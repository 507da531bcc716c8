#include "transfer/ListingParser.hpp"

#include <gtest/gtest.h>

namespace linkhub::transfer {
namespace {

struct Row {
    const char* origin;
    const char* line;
    const char* name; // looked for
    bool named;
    const char* asked = ""; // the path the listing was asked for
};

// Lines as servers sent them (pyftpdlib 1.5.7 and vsftpd 3.0.3 recorded on
// loopback; proftpd and pure-ftpd echo the listed path), plus DOS and MLSD forms.
const Row kRows[] = {
    {"pyftpdlib recent", "-rw-r--r--   1 root     root            6 Dec 13 00:51 sales.r", "sales.r", true},
    {"pyftpdlib older than six months", "-rw-r--r--   1 root     root            0 Mar 15  2024 old.r", "old.r", true},
    {"pyftpdlib blank in name", "-rw-r--r--   1 root     root            2 Dec 13 00:51 with blank.r", "with blank.r",
     true},
    {"pyftpdlib blank name, tail only", "-rw-r--r--   1 root     root            2 Dec 13 00:51 with blank.r",
     "blank.r", false},
    {"pyftpdlib MLSD", "modify=20261213005133;perm=radfwMT;size=6;type=file;unique=fe00ga72553; sales.r", "sales.r",
     true},
    {"pyftpdlib MLSD blank in name",
     "modify=20261213005133;perm=radfwMT;size=2;type=file;unique=fe00ga72555; with blank.r", "with blank.r", true},
    {"vsftpd recent", "-rw-r--r--    1 65534    0               2 Dec 13 00:55 new.r", "new.r", true},
    {"vsftpd older than six months", "-rw-r--r--    1 65534    65534           3 Mar 15  2024 sales.r", "sales.r",
     true},
    {"vsftpd blank in name", "-rw-r--r--    1 65534    0               2 Dec 13 00:55 with blank.r", "with blank.r",
     true},
    {"CRLF line end", "-rw-r--r--    1 65534    65534           3 Mar 15  2024 sales.r\r", "sales.r", true},
    {"case differs", "-rw-r--r--   1 owner  group   52311 Dec 05 10:22 sales.r", "Sales.r", false},
    {"other file", "-rw-r--r--   1 owner  group   52311 Dec 05 10:22 sales.r.part", "sales.r", false},
    {"prefix of name", "-rw-r--r--   1 owner  group   52311 Dec 05 10:22 sales.r", "sales", false},
    {"name like a date", "-rw-r--r--   1 owner  group   10 Dec 05 10:22 Dec 05 10:22 x.r", "Dec 05 10:22 x.r", true},
    {"proftpd echoes the path", "-rw-r--r--   1 orvoshop ftppeer 10 Dec 13 00:00 /public_html/cust/videruve/sales.r",
     "sales.r", true, "/public_html/cust/videruve/sales.r"},
    {"path of another name", "-rw-r--r--   1 orvoshop ftppeer 10 Dec 13 00:00 /public_html/cust/videruve/xsales.r",
     "sales.r", false, "/public_html/cust/videruve/sales.r"},
    {"path not asked for", "-rw-r--r--   1 orvoshop ftppeer 10 Dec 13 00:00 /public_html/cust/other/sales.r", "sales.r",
     false, "/public_html/cust/videruve/sales.r"},
    {"parent directory", "-rw-r--r--   1 owner  group   10 Dec 13 00:00 ../sales.r", "sales.r", false},
    {"parent directory, path asked", "-rw-r--r--   1 owner  group   10 Dec 13 00:00 ../sales.r", "sales.r", false,
     "/public_html/cust/videruve/sales.r"},
    {"subdirectory", "-rw-r--r--   1 owner  group   10 Dec 13 00:00 old/sales.r", "sales.r", false},
    {"bare relative path", "../sales.r", "sales.r", false},
    {"MLSD with a path", "type=file;size=1; ../sales.r", "sales.r", false},
    {"directory of that name", "drwxr-xr-x   2 owner  group   4096 Dec 05 10:22 sales.r", "sales.r", true},
    {"symbolic link", "lrwxrwxrwx   1 owner  group   7 Dec 05 10:22 sales.r -> other.r", "sales.r", true},
    {"DOS", "12-05-25  10:22AM   52311 sales.r", "sales.r", true},
    {"DOS four-digit year, blank", "12-05-2025  10:22PM   52311 my sales.r", "my sales.r", true},
    {"DOS directory", "12-05-25  10:22AM       <DIR>          sales.r", "sales.r", true},
    {"DOS size is no name", "12-05-25  10:22AM   52311 sales.r", "52311 sales.r", false},
    {"MLSD directory itself", "type=cdir;modify=20261213005133; sales.r", "sales.r", false},
    {"bare name (NLST)", "sales.r", "sales.r", true},
    {"total line", "total 12", "total 12", false},
    {"empty archive name", "-rw-r--r--   1 owner  group   0 Dec 05 10:22 .r", ".r", true},
    {"empty line", "", "", false},
};

TEST(ListingParser, RecognisesTheExactNameInEveryForm)
{
    for (const Row& row : kRows)
        EXPECT_EQ(ListingNames(row.line, row.name, row.asked), row.named) << row.origin << ": " << row.line;
}

TEST(ListingParser, KeepsBlanksInsideNames)
{
    EXPECT_EQ(ListedName("-rw-r--r--   1 root     root   2 Dec 13 00:51 a  b .r").value_or("?"), "a  b .r");
    EXPECT_EQ(ListedName("-rw-r--r--   1 root     root   2 Mar 15  2024 a b.r").value_or("?"), "a b.r");
}

TEST(ListingParser, HostileLinesEndQuicklyAndNameNothing)
{
    // Lines a server may send to exhaust a backtracking matcher: long runs of
    // blanks and near-dates that never complete. Each is answered, not crashed on.
    const std::string unixHead = "-rw-r--r--   1 ";
    std::string blanks = unixHead;
    for (int i = 0; i < 25000; ++i)
        blanks += "x ";
    std::string nearDates = unixHead;
    while (nearDates.size() < 50000)
        nearDates += "Dec 13 0x:";
    std::string facts;
    while (facts.size() < 50000)
        facts += "a=b;";
    const std::string longName = unixHead + "owner group 1 Dec 13 00:51 " + std::string(kMaxListingLine, 'n');
    for (const std::string& line : {blanks, nearDates, facts, longName, std::string(50000, ' ') + "sales.r"})
        EXPECT_FALSE(ListingNames(line, "sales.r")) << line.substr(0, 40);
    // A line at the bound is still read.
    std::string atBound = unixHead + "owner group 1 Dec 13 00:51 ";
    const std::string name = std::string(kMaxListingLine - atBound.size(), 'n');
    atBound += name;
    EXPECT_EQ(ListedName(atBound).value_or("?"), name);
}

} // namespace
} // namespace linkhub::transfer

namespace linkhub::transfer {
namespace {

// Where a server refuses SIZE, the listing tells how much of a file it holds.
TEST(ListedSize, TheSizeOfARegularFileInEveryFormAndNothingElse)
{
    struct SizeRow {
        const char* line;
        std::optional<std::int64_t> size;
    };
    const SizeRow rows[] = {
        {"-rw-r--r--   1 root     root            6 Dec 13 00:51 sales.r", 6},
        {"-rw-r--r--    1 65534    65534  1073741824 Mar 15  2024 sales.r\r", 1073741824},
        {"-rw-r--r--   1 owner  group   10 Dec 05 10:22 Dec 05 10:22 x.r", 10},
        {"-rw-r--r--   1 owner  52311 Dec 05 10:22 no group", 52311},
        {"drwxr-xr-x   2 owner  group   4096 Dec 05 10:22 sales.r", std::nullopt},
        {"lrwxrwxrwx   1 owner  group   7 Dec 05 10:22 sales.r -> other.r", std::nullopt},
        {"12-05-25  10:22AM             52311 sales.r", 52311},
        {"12-05-25  10:22AM       <DIR>          sales.r", std::nullopt},
        {"modify=20261213005133;perm=radfwMT;size=6;type=file;unique=fe00ga72553; sales.r", 6},
        {"type=dir;size=4096; sales.r", std::nullopt},
        {"type=file; sales.r", std::nullopt},
        {"sales.r", std::nullopt},
        {"-rw-r--r--   1 owner  group   99999999999999999999 Dec 05 10:22 sales.r", std::nullopt},
    };
    for (const SizeRow& r : rows)
        EXPECT_EQ(ListedSize(r.line), r.size) << r.line;
}

} // namespace
} // namespace linkhub::transfer
