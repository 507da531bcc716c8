// The Oracle kind's ODBC path, run against MariaDB's ODBC driver: the same
// tables give the same files as the native MySQL path.
#include "DbFixture.hpp"

#include <gtest/gtest.h>

namespace linkhub::test {
namespace {

// OdbcTest adds nothing of its own; sql, admin, w, server, database, clock and ui used below are
// members reached through DbTest.
class OdbcTest : public DbTest {};

// The first export runs on the fixture's window as it stands, and its two files become the
// reference that the kind 1 run must match byte for byte.
TEST_F(OdbcTest, TheOdbcPathWritesTheSameFilesAsTheNativePath)
{
    // Binds driver from LINKHUB_TEST_ODBC_DRIVER; it becomes the Driver= value of every connection
    // string below.
    LINKHUB_REQUIRE_SERVICE(driver, "LINKHUB_TEST_ODBC_DRIVER");
    // The columns span integer extremes, a 30-digit decimal, a double, date, datetime, time and
    // text, so both paths must agree on every conversion.
    sql->Exec(
        "CREATE TABLE gnledger (act_no INT PRIMARY KEY, small SMALLINT, big BIGINT, amount DECIMAL(18,3), "
        "wide DECIMAL(30,8), rate DOUBLE, posted DATE, stamp DATETIME, span TIME, note VARCHAR(40), memo TEXT)");
    // Rows go in out of key order (2, 1, 3) and row 3 is NULL in every column but the key, so the
    // comparison also covers row order and NULL handling.
    sql->Exec(
        "INSERT INTO gnledger VALUES "
        "(2, -32768, -9223372036854775808, -1250.500, -12345678901234567890.12345678, 0.1, '2026-12-01', "
        "'2026-12-01 23:59:59', '10:30:00', 'قيد افتتاحي', 'ملاحظة طويلة'),"
        "(1, 7, 42, 0.000, 0, -1e300, '1000-01-01', '1000-01-01 00:00:00', '00:00:00', '', ''),"
        "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    sql->Exec("CREATE TABLE items (mt_no INT PRIMARY KEY, name VARCHAR(30), price DECIMAL(12,2))");
    sql->Exec("INSERT INTO items VALUES (2, 'سكر', 12.50), (1, 'rice', 0.00)");

    // The expected log of the second run lists "add items" as well, so both tables pass through
    // each path.
    w->ExportDatabase();
    const std::string nativeLedger = ReadFile(File("gnledger"));
    const std::string nativeItems = ReadFile(File("items"));
    // Removing the reference files makes the second run write them anew; otherwise the comparison
    // could read the files the first run left behind.
    std::filesystem::remove(File("gnledger"));
    std::filesystem::remove(File("items"));

    // Kind 1: the user is the database name, the password comes from the settings.
    const std::string password = "odbc;pass}word";
    // The password carries ';' and '}', which have meaning in ODBC connection strings (';'
    // separates attributes, braces quote a value). The literal must match the password that is set
    // in the settings two lines below.
    admin->Exec("CREATE OR REPLACE USER '" + database + "'@'127.0.0.1' IDENTIFIED BY 'odbc;pass}word'");
    admin->Exec("GRANT ALL ON `" + database + "`.* TO '" + database + "'@'127.0.0.1'");
    Config c;
    // No UID or PWD is given here; the test expects the user and password to reach the session
    // from elsewhere, as the comment above says.
    c.oracle.connection = "Driver=" + driver + ";SERVER=" + server.host + ";PORT=" + std::to_string(server.port) +
                          ";DATABASE=" + database + ";CHARSET=cp1256;NO_CACHE=1";
    c.oracle.password = password;
    // From here on, w refers to the window built from c.
    NewWindow(c);
    w->dbKind = 1;
    // Counting the memo's lines first lets LogFrom(before) compare only the lines that this run
    // adds.
    std::size_t before = w->Memo1.Count();
    w->ExportDatabase();

    EXPECT_EQ(LogFrom(before), (std::vector<std::string>{"", "open oracle", "add gnledger", "add items"}));
    EXPECT_EQ(w->RemotSession->Username, database);
    EXPECT_EQ(w->RemotSession->Database, "tessera");
    // Server is expected to be empty even though the connection string names a SERVER.
    EXPECT_EQ(w->RemotSession->Server, "");
    EXPECT_EQ(ReadFile(File("gnledger")), nativeLedger);
    EXPECT_EQ(ReadFile(File("items")), nativeItems);
    // The user is dropped again so that it outlives only this test; CREATE OR REPLACE above
    // already tolerates one left behind.
    admin->Exec("DROP USER '" + database + "'@'127.0.0.1'");
}

TEST_F(OdbcTest, UnicodeColumnsAreReadAsUnicodeAndWhatCp1256LacksIsReported)
{
    LINKHUB_REQUIRE_SERVICE(driver, "LINKHUB_TEST_ODBC_DRIVER");
    sql->Exec("CREATE TABLE gnledger (act_no INT PRIMARY KEY, remark VARCHAR(40)) CHARACTER SET utf8mb4");
    // Rows 2 and 3 hold characters outside cp1256, which is why the expected line reads "row 2 and
    // 1 more".
    sql->Exec("INSERT INTO gnledger VALUES (1, 'مرحبا بكم'), (2, 'رمز 😀'), (3, '漢字'), (4, 'ok')");
    sql->Exec("CREATE TABLE items (mt_no INT PRIMARY KEY)");
    admin->Exec("CREATE OR REPLACE USER '" + database + "'@'127.0.0.1' IDENTIFIED BY 'odbc-pw'");
    admin->Exec("GRANT ALL ON `" + database + "`.* TO '" + database + "'@'127.0.0.1'");
    Config c;
    // A driver that hands Unicode columns over as Unicode, as Oracle's does for NVARCHAR2.
    c.oracle.connection = "Driver=" + driver + ";SERVER=" + server.host + ";PORT=" + std::to_string(server.port) +
                          ";DATABASE=" + database + ";CHARSET=utf8mb4;NO_CACHE=1";
    c.oracle.password = "odbc-pw";
    NewWindow(c);
    w->dbKind = 1;
    std::size_t before = w->Memo1.Count();
    w->ExportDatabase();

    EXPECT_EQ(LogFrom(before),
              (std::vector<std::string>{"", "open oracle",
                                        "gnledger row 2 and 1 more column remark: characters code page cp1256 has no "
                                        "place for stored as '?'",
                                        "add gnledger"}));
    store::Packet p = store::ReadPacket(File("gnledger"));
    ASSERT_EQ(p.records.size(), 4u);
    EXPECT_EQ(p.records[0].values[1], store::Value(std::string("مرحبا بكم")));
    EXPECT_EQ(p.records[1].values[1], store::Value(std::string("رمز ?")));
    EXPECT_EQ(p.records[2].values[1], store::Value(std::string("??")));
    EXPECT_EQ(p.records[3].values[1], store::Value(std::string("ok")));
    admin->Exec("DROP USER '" + database + "'@'127.0.0.1'");
}

TEST_F(OdbcTest, AWrongOdbcPasswordLogsAsASuccessWouldAndFailsAtTheFirstQuery)
{
    LINKHUB_REQUIRE_SERVICE(driver, "LINKHUB_TEST_ODBC_DRIVER");
    Config c;
    // The connection string has no DATABASE here, yet the stderr line is expected to name tessera
    // and the database user.
    c.oracle.connection = "Driver=" + driver + ";SERVER=" + server.host + ";PORT=" + std::to_string(server.port);
    c.oracle.password = "wrong-odbc-4410";
    NewWindow(c);
    w->dbKind = 1;
    std::size_t before = w->Memo1.Count();
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(w->ExportDatabase(), db::SessionError);
    std::string err = ::testing::internal::GetCapturedStderr();
    // The log is expected to show "open oracle" exactly as a successful open would; the failure
    // surfaces only as the exception.
    EXPECT_EQ(LogFrom(before), (std::vector<std::string>{"", "open oracle"}));
    EXPECT_NE(err.find("(conn: .tessera." + database + ") "), std::string::npos) << err;
    // The captured stderr must not contain the password.
    EXPECT_EQ(err.find("wrong-odbc-4410"), std::string::npos);
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(OdbcTest, MissingOracleSettingsAreLoggedAndTheExportFails)
{
    // Each case gives the settings and the single log line that must come before the usual "" and
    // "open oracle".
    struct Case {
        std::string connection;
        // An optional password tells an absent setting (nullopt) apart from a given one; the first
        // case sets "1" so that only the connection is missing.
        std::optional<std::string> password;
        std::string line;
    } cases[] = {
        {"", "1", "no oracle connection in linkhub.conf: the database cannot be opened"},
        {"Driver=x;DBQ=tessera", std::nullopt, "no oracle password in linkhub.conf: the database cannot be opened"},
    };
    for (const Case& k : cases) {
        Config c;
        c.oracle.connection = k.connection;
        c.oracle.password = k.password;
        NewWindow(c);
        w->dbKind = 1;
        std::size_t before = w->Memo1.Count();
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(w->ExportDatabase(), db::SessionError);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(LogFrom(before), (std::vector<std::string>{k.line, "", "open oracle"}));
        // No wait is recorded on the clock, so a missing setting ends the export at once.
        EXPECT_TRUE(clock.waits.empty());
    }
}

} // namespace
} // namespace linkhub::test
