// ExportDatabase against the throwaway MariaDB server: the session step, the
// two tables, the files read back with the store.
#include "DbFixture.hpp"
#include "db/TableExport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace linkhub::test {
namespace {

namespace fs = std::filesystem;
using store::Date;
using store::Decimal;
using store::Null;
using store::Value;

// The log after a run that exports both tables: a blank line, the session opening, then one line
// per table in export order.
const std::vector<std::string> kBothAdded = {"", "open mysql", "add gnledger", "add items"};

class ExportTest : public DbTest {
protected:
    // gnledger's DECIMAL(17,3) has 14 integer digits and 3 places, inside the Bcd limit tested in
    // ColumnsTest, so its amount field must come back as Bcd.
    void CreateTables()
    {
        sql->Exec(
            "CREATE TABLE gnledger (act_no INT PRIMARY KEY, amount DECIMAL(17,3), posted DATE, "
            "note VARCHAR(40)) ENGINE=InnoDB");
        sql->Exec("CREATE TABLE items (mt_no INT PRIMARY KEY, name VARCHAR(30), price DECIMAL(12,2)) ENGINE=InnoDB");
    }
    // Rows go in out of key order, so the files' order shows the ORDER BY.
    void FillGnledger()
    {
        // Row 10 holds the largest DECIMAL(17,3) value and an empty note; row 20 holds NULLs,
        // which must stay distinct from the empty string.
        sql->Exec(
            "INSERT INTO gnledger VALUES (30, -1250.500, '2026-12-01', 'قيد افتتاحي'), "
            "(10, 99999999999999.999, '2026-01-31', ''), (20, NULL, NULL, NULL)");
    }
    void FillItems() { sql->Exec("INSERT INTO items VALUES (2, 'سكر', 12.50), (1, 'rice', 0.00)"); }

    // Renders column i of every record as integer text, with "?" for anything that is not an
    // integer, so the key order can be compared as strings.
    std::vector<std::string> Column(const store::Packet& p, std::size_t i)
    {
        std::vector<std::string> out;
        for (const auto& r : p.records)
            out.push_back(std::holds_alternative<std::int64_t>(r.values[i])
                              ? std::to_string(std::get<std::int64_t>(r.values[i]))
                              : "?");
        return out;
    }
};

TEST_F(ExportTest, BothTablesWithRowsAreWrittenInKeyOrderAndLogged)
{
    CreateTables();
    FillGnledger();
    FillItems();
    std::size_t before = w->Memo1.Count();
    w->ExportDatabase();

    EXPECT_EQ(LogFrom(before), kBothAdded);
    // A run that writes its files records exactly one 3000 wait; the failing runs below record
    // none.
    EXPECT_EQ(clock.waits, std::vector<int>{3000});
    EXPECT_EQ(BackupEntries(), (std::vector<std::string>{"gnledger.cds", "items.cds"}));

    store::Packet g = store::ReadPacket(File("gnledger"));
    ASSERT_EQ(g.fields.size(), 4u);
    EXPECT_EQ(g.fields[1].kind, store::FieldKind::Bcd);
    EXPECT_EQ(g.fields[3].kind, store::FieldKind::String);
    EXPECT_EQ(g.fields[3].size, 40u);
    ASSERT_EQ(g.records.size(), 3u);
    // Inserted as 30, 10, 20, so 10, 20, 30 shows the rows were read in key order.
    EXPECT_EQ(Column(g, 0), (std::vector<std::string>{"10", "20", "30"}));
    EXPECT_EQ(g.records[0].values[1], Value(Decimal{"99999999999999.999"}));
    // The empty note stays an empty string, while row 20's missing values come back as Null.
    EXPECT_EQ(g.records[0].values[3], Value(std::string()));
    EXPECT_EQ(g.records[1].values, (std::vector<Value>{std::int64_t{20}, Null{}, Null{}, Null{}}));
    EXPECT_EQ(g.records[2].values, (std::vector<Value>{std::int64_t{30}, Decimal{"-1250.500"}, Date{2026, 12, 1},
                                                       std::string("قيد افتتاحي")}));

    store::Packet i = store::ReadPacket(File("items"));
    EXPECT_EQ(Column(i, 0), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(i.records[1].values[1], Value(std::string("سكر")));

    // The grid shows the last table.
    EXPECT_EQ(w->DBGrid1.columns, (std::vector<std::string>{"mt_no", "name", "price"}));
    EXPECT_EQ(w->DBGrid1.totalRows, 2u);
    EXPECT_EQ(w->DBGrid1.rows, (std::vector<std::vector<std::string>>{{"1", "rice", "0.00"}, {"2", "سكر", "12.50"}}));
}

// A table without rows is a packet of its columns without rows: an earlier
// run's file of the table (its archiver had failed) never goes into the next
// archive as if it were the table now.
TEST_F(ExportTest, AnEmptyTableWritesAnEmptyPacketInPlaceOfAnOldFile)
{
    // Each case sets which tables hold rows; an "add" line appears only for a table with rows, yet
    // a file is written for both tables.
    struct Case {
        bool gnledgerRows, itemsRows;
        std::vector<std::string> lines;
    } cases[] = {
        {false, true, {"", "open mysql", "add items"}},
        {true, false, {"", "open mysql", "add gnledger"}},
        {false, false, {"", "open mysql"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.gnledgerRows) + std::to_string(c.itemsRows));
        // Every case starts from fresh tables, a backup directory holding only a stale gnledger
        // file, and a new window, so log and waits count for this case alone.
        sql->Exec("DROP TABLE IF EXISTS gnledger, items");
        CreateTables();
        if (c.gnledgerRows)
            FillGnledger();
        if (c.itemsRows)
            FillItems();
        fs::remove_all(workDir + "/backup");
        fs::create_directories(workDir + "/backup");
        WriteFile(File("gnledger"), "left from an earlier run");
        NewWindow();
        std::size_t before = w->Memo1.Count();

        w->ExportDatabase();

        EXPECT_EQ(LogFrom(before), c.lines);
        EXPECT_EQ(clock.waits, std::vector<int>{3000});
        const store::Packet g = store::ReadPacket(File("gnledger"));
        EXPECT_EQ(g.records.size(), c.gnledgerRows ? 3u : 0u);
        EXPECT_EQ(g.fields.size(), 4u) << "the columns are there without rows too";
        EXPECT_EQ(store::ReadPacket(File("items")).records.size(), c.itemsRows ? 2u : 0u);
        // Two entries show the stale file was replaced and no temporary file stayed next to the
        // packets.
        EXPECT_EQ(BackupEntries().size(), 2u) << "no temporary file stays";
    }
}

// gnledger does not exist: the error names it, no "add" line is logged, items is never exported,
// and no wait happens.
TEST_F(ExportTest, AMissingTableEndsTheExportBeforeTheNextTableWithoutPause)
{
    sql->Exec("CREATE TABLE items (mt_no INT PRIMARY KEY)");
    sql->Exec("INSERT INTO items VALUES (1)");
    std::size_t before = w->Memo1.Count();
    try {
        w->ExportDatabase();
        FAIL() << "the export went on";
    } catch (const db::SessionError& e) {
        EXPECT_NE(std::string(e.what()).find("gnledger"), std::string::npos) << e.what();
    }
    EXPECT_EQ(LogFrom(before), (std::vector<std::string>{"", "open mysql"}));
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_TRUE(BackupEntries().empty());
}

// items does not exist: gnledger's file is written and kept, but the missing second table stops
// the run before the wait.
TEST_F(ExportTest, AFailingSecondTableKeepsTheFirstFile)
{
    sql->Exec("CREATE TABLE gnledger (act_no INT PRIMARY KEY)");
    sql->Exec("INSERT INTO gnledger VALUES (1)");
    std::size_t before = w->Memo1.Count();
    EXPECT_THROW(w->ExportDatabase(), db::SessionError);
    EXPECT_EQ(LogFrom(before), (std::vector<std::string>{"", "open mysql", "add gnledger"}));
    EXPECT_EQ(BackupEntries(), std::vector<std::string>{"gnledger.cds"});
    EXPECT_TRUE(clock.waits.empty());
}

TEST_F(ExportTest, TheGridShowsTheFirstHundredRowsOfTheLastTable)
{
    CreateTables();
    // seq_1_to_150 is a table of MariaDB's Sequence engine giving the numbers 1 to 150, so price
    // seq/4 makes row 100 read 25.00.
    sql->Exec("INSERT INTO items SELECT seq, CONCAT('item ', seq), seq / 4 FROM seq_1_to_150");
    w->ExportDatabase();
    // totalRows counts every row while rows holds only the first 100; the file still gets all 150.
    EXPECT_EQ(w->DBGrid1.totalRows, 150u);
    ASSERT_EQ(w->DBGrid1.rows.size(), 100u);
    EXPECT_EQ(w->DBGrid1.rows.back(), (std::vector<std::string>{"100", "item 100", "25.00"}));
    EXPECT_EQ(store::ReadPacket(File("items")).records.size(), 150u);
}

TEST_F(ExportTest, AMissingBackupDirectoryFailsTheFirstTable)
{
    CreateTables();
    FillItems();
    fs::remove_all(workDir + "/backup");
    std::size_t before = w->Memo1.Count();
    EXPECT_THROW(w->ExportDatabase(), Error); // gnledger is empty, and its empty packet cannot be written
    EXPECT_EQ(LogFrom(before), (std::vector<std::string>{"", "open mysql"}));
    EXPECT_TRUE(clock.waits.empty());
    // The export does not create the backup directory for itself.
    EXPECT_FALSE(fs::exists(workDir + "/backup"));
}

TEST_F(ExportTest, AnExistingFileIsReplaced)
{
    CreateTables();
    FillGnledger();
    FillItems();
    WriteFile(File("items"), "old");
    w->ExportDatabase();
    EXPECT_EQ(store::ReadPacket(File("items")).records.size(), 2u);
}

// With a wrong password the log reads as after a good connect and the front end shows nothing; the
// failure reaches standard error with host.database.user, and the error that ends the run comes
// from the first query.
TEST_F(ExportTest, AFailedConnectLogsAsASuccessWouldThenTheFirstQueryFailsAgain)
{
    CreateTables();
    Config c = MysqlConfig();
    c.mysql.password = "not-the-password-7731";
    NewWindow(c);
    std::size_t before = w->Memo1.Count();
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(w->ExportDatabase(), db::SessionError);
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(LogFrom(before), (std::vector<std::string>{"", "open mysql"}));
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_NE(err.find("[DataModule_PMV::NewMyConnection] ERRORE "), std::string::npos) << err;
    EXPECT_NE(err.find("(conn: " + server.host + "." + database + "." + server.user + ") "), std::string::npos) << err;
    // The configured password must not appear anywhere in the captured output.
    EXPECT_EQ(err.find("not-the-password-7731"), std::string::npos) << "the password reached standard error";
    EXPECT_FALSE(w->RemotSession->Connected());
}

// The missing password is logged before the usual lines, and the run then fails as with a wrong
// password.
TEST_F(ExportTest, AMissingPasswordIsLoggedAndTheExportFailsAsOnAFailedConnect)
{
    CreateTables();
    Config c = MysqlConfig();
    c.mysql.password.reset();
    NewWindow(c);
    std::size_t before = w->Memo1.Count();
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(w->ExportDatabase(), db::SessionError);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(LogFrom(before),
              (std::vector<std::string>{"no mysql password in linkhub.conf: the database cannot be opened", "",
                                        "open mysql"}));
}

// After a kind 2 run leaves the session open, kind 3 logs no blank or "open mysql" line and uses
// that session, still pausing once.
TEST_F(ExportTest, OtherKindsSetNothingAndUseTheSessionAsItWas)
{
    CreateTables();
    FillGnledger();
    w->ExportDatabase(); // kind 2 opens the session; it stays open after the run
    ASSERT_TRUE(w->RemotSession->Connected());
    w->dbKind = 3;
    clock.waits.clear();
    std::size_t before = w->Memo1.Count();
    w->ExportDatabase();
    EXPECT_EQ(LogFrom(before), std::vector<std::string>{"add gnledger"});
    EXPECT_EQ(clock.waits, std::vector<int>{3000});

    // Kind 0 on a fresh window: the design-time session (Oracle, nothing
    // configured) cannot connect, and the error leaves the run unlogged.
    NewWindow();
    w->dbKind = 0;
    before = w->Memo1.Count();
    EXPECT_THROW(w->ExportDatabase(), db::SessionError);
    EXPECT_EQ(LogFrom(before), std::vector<std::string>{});
}

// Returns the first column of the first row; the remaining rows are fetched so the result is
// finished before the next statement on the session.
std::string FirstValue(db::Session& s, const std::string& query)
{
    auto rows = s.Open(query);
    EXPECT_TRUE(rows->Fetch()) << query;
    std::string v(rows->At(0).view());
    while (rows->Fetch()) {
    }
    return v;
}

const char* kCompression =
    "select variable_value from information_schema.session_status where variable_name='Compression'";

// A second run keeps the same Session object but opens a new connection, seen as a new
// connection_id().
TEST_F(ExportTest, EachRunClosesTheSessionTheLastOneLeftOpenAndOpensItAgain)
{
    CreateTables();
    w->ExportDatabase();
    std::string firstConnection = FirstValue(*w->RemotSession, "select connection_id()");
    std::shared_ptr<db::Session> kept = w->RemotSession;
    w->ExportDatabase();
    EXPECT_EQ(w->RemotSession, kept) << "one session object for the window's life";
    EXPECT_NE(FirstValue(*w->RemotSession, "select connection_id()"), firstConnection);
    // The server ends a closed connection's thread a moment after the client leaves.
    std::optional<std::string> left;
    // Polls the process list up to 500 times at 10 ms, about five seconds, until the first
    // connection's thread is gone.
    for (int i = 0; i < 500; ++i) {
        left = sql->Query("select count(*) from information_schema.processlist where id = " + firstConnection)[0][0];
        if (left == "0")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(left, "0") << "the first run's connection was closed";
}

TEST_F(ExportTest, TheSessionSpeaksCp1256OverTlsToTheNamedDatabase)
{
    // Run first so the window's session is connected with the settings checked below.
    CreateTables();
    w->ExportDatabase();
    db::Session& s = *w->RemotSession;
    EXPECT_EQ(FirstValue(s, "select @@character_set_client"), "cp1256");
    // Results come in each column's own set: the agent converts them itself.
    EXPECT_EQ(FirstValue(s, "select @@character_set_results is null"), "1");
    EXPECT_EQ(FirstValue(s, "select database()"), database);
    // A non-empty Ssl_cipher means the session runs over TLS.
    EXPECT_NE(FirstValue(s,
                         "select variable_value from information_schema.session_status "
                         "where variable_name='Ssl_cipher'"),
              "");
    // A server on this machine is not worth compressing for.
    EXPECT_EQ(FirstValue(s, kCompression), "OFF");
}

// A Session built by hand keeps its default Compress, so it compresses even to this local server;
// the window's session in the previous test had compression off.
TEST_F(ExportTest, ASessionWithCompressionUsesTheCompressedProtocol)
{
    db::Session s;
    s.ProviderName = "MySQL";
    s.Server = server.host;
    s.Port = server.port;
    s.Username = server.user;
    s.Password = server.password;
    s.Database = database;
    ASSERT_TRUE(s.Compress) << "the designed session compresses";
    s.Connect();
    EXPECT_EQ(FirstValue(s, kCompression), "ON");
}

// The hook runs between the two tables and commits new rows through another connection; items
// still having 2 rows shows the export reads both tables from one snapshot.
TEST_F(ExportTest, BothTablesComeFromOneMomentOfTheBooks)
{
    CreateTables();
    FillGnledger();
    FillItems();
    SqlClient writer(server, database);
    db::testing::SetBetweenTablesHook([&] {
        writer.Exec("INSERT INTO items VALUES (3, 'added meanwhile', 1.00)");
        writer.Exec("INSERT INTO gnledger VALUES (40, 1.000, '2026-12-13', 'added meanwhile')");
    });
    w->ExportDatabase();
    // The hook is cleared so it cannot run during later exports.
    db::testing::SetBetweenTablesHook({});
    EXPECT_EQ(store::ReadPacket(File("items")).records.size(), 2u);
    EXPECT_EQ(sql->Query("select count(*) from items")[0][0], "3") << "the other connection's rows were committed";
}

} // namespace
} // namespace linkhub::test
