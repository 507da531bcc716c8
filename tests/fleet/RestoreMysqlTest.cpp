// The round trip a restore must make: a branch database exported by the
// agent's own export, packed by linkhub-pack, loaded back by the fleet into
// another database of the test MariaDB, equal to the source.
#include "db/DbFixture.hpp"
#include "fleet/ArchiveVerify.hpp"
#include "fleet/Restore.hpp"
#include "store/PacketJson.hpp"
#include "store/PacketWriter.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace linkhub::test {
namespace {

namespace fs = std::filesystem;
using fleet::RestoreCounts;

// Every column type the export maps, with a column type that the restore
// gives back exactly: CHECKSUM TABLE must agree. All nullable and without
// keys, as the restored table is (the null bits enter the checksum).
const char kGnledger[] =
    "CREATE TABLE gnledger (act_no INT, amount DECIMAL(17,3), big_amount DECIMAL(30,10), posted DATE, "
    "entered DATETIME(3), at_time TIME(3), note VARCHAR(60), memo LONGTEXT, ref BIGINT, rate DOUBLE, "
    "flags SMALLINT, kind TINYINT, counter BIGINT UNSIGNED, u32 INT UNSIGNED, u16 SMALLINT UNSIGNED, "
    "u8 TINYINT UNSIGNED, scan LONGBLOB, code VARBINARY(8), closed BIT(1)) ENGINE=InnoDB";

// Column types the export folds into a field that the restore gives back as
// another type (MEDIUMINT as INT, CHAR as VARCHAR, ENUM and SET as VARCHAR,
// FLOAT as DOUBLE, YEAR as SMALLINT, TIMESTAMP as DATETIME, TEXT and BLOB as
// LONG*, DECIMAL wider than 32 digits as DECIMAL(32,s), BIT(n) as BIGINT):
// compared value by value.
const char kItems[] =
    "CREATE TABLE items (mt_no MEDIUMINT PRIMARY KEY, name CHAR(20), unit ENUM('كيس','علبة','kg'), price FLOAT, "
    "made YEAR, stocked TIMESTAMP(3) NULL, notes TEXT, wide DECIMAL(40,5), tags SET('a','b'), bits BIT(5), "
    "photo BLOB) ENGINE=InnoDB";
// The source's rows as the restored table shows them: BIT(5) read as a number.
const char kItemsSourceDump[] =
    "SELECT mt_no, name, unit, price, made, stocked, notes, wide, tags, bits + 0, photo FROM items ORDER BY mt_no";

class RestoreMysqlTest : public DbTest {
protected:
    void SetUp() override
    {
        // Without an admin connection the setup stops here, leaving target empty, which TearDown
        // checks before it drops anything.
        DbTest::SetUp();
        if (!admin)
            return;
        // The restore's destination is a second database on the same server, named after the
        // fixture's database with "_to" added, so source and copy can be queried side by side.
        target = database + "_to";
        // A database of this name left over from an earlier run is dropped first, so every test
        // starts with a target that holds no tables.
        admin->Exec("DROP DATABASE IF EXISTS `" + target + "`");
        admin->Exec("CREATE DATABASE `" + target + "` CHARACTER SET utf8mb4");
        // Opened on the target database, this connection is how each test reads back what the
        // restore created.
        restored = std::make_unique<SqlClient>(server, target);
    }

    void TearDown() override
    {
        // The connection to the target is closed before its database is dropped.
        restored.reset();
        if (admin && !target.empty())
            admin->Exec("DROP DATABASE IF EXISTS `" + target + "`");
        DbTest::TearDown();
    }

    // Four hand-written rows cover the extremes (signed and unsigned limits, NULL in every column,
    // empty strings, long text and a blob over 70,000 bytes), and 3,000 generated rows follow, so
    // gnledger ends with 3,004 rows.
    void FillGnledger()
    {
        sql->Exec(kGnledger);
        sql->Exec(
            "INSERT INTO gnledger VALUES "
            "(1, -1250.500, 12345678901234567890.0123456789, '2026-12-01', '2026-12-01 09:15:30.123', "
            "'23:59:59.999', 'قيد افتتاحي', REPEAT('ملاحظة طويلة ', 3000), -9223372036854775808, 1.1, "
            "-32768, -128, 18446744073709551615, 4294967295, 65535, 255, "
            "CONCAT(0x00FF10, REPEAT(0xA5, 70000)), 0x00FF10, b'1'), "
            "(2, 99999999999999.999, -0.0000000001, '1000-01-01', '9999-12-31 23:59:59.999', '00:00:00.000', "
            "'Latin and عربي', 'x', 9223372036854775807, -2.5e-300, 32767, 127, 0, 0, 0, 0, "
            "0x00, 0xFFFFFFFFFFFFFFFF, b'0'), "
            "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
            "NULL, NULL, NULL), "
            "(4, 0.000, 0, '2026-02-28', '2026-02-28 00:00:00.001', '12:00:00.500', '', '', 0, 0, 0, 0, 0, "
            "0, 0, 0, '', '', b'0')");
        // Enough rows for several statements of a batch, values varying by row.
        sql->Exec(
            "INSERT INTO gnledger SELECT seq + 100, seq * 1.125 - 5000, seq / 7, "
            "DATE_ADD('2020-01-01', INTERVAL seq DAY), "
            "DATE_ADD('2020-01-01 00:00:00.000', INTERVAL seq * 1001001 MICROSECOND), "
            "SEC_TO_TIME(seq * 7 % 86400), CONCAT('سطر ', seq), IF(seq % 3 = 0, NULL, REPEAT('م', seq % 50)), "
            "seq * 1000003, seq / 3, seq % 1000, seq % 100, seq, seq, seq % 60000, seq % 250, "
            "IF(seq % 5 = 0, UNHEX(SHA2(seq, 256)), NULL), UNHEX(LPAD(HEX(seq), 8, '0')), seq % 2 "
            "FROM seq_1_to_3000");
    }

    // Three hand-written rows plus 1,200 generated ones give items 1,203 rows, keyed by mt_no from
    // 1 to 3 and 11 to 1210.
    void FillItems()
    {
        sql->Exec(kItems);
        sql->Exec(
            "INSERT INTO items VALUES "
            "(1, 'سكر', 'كيس', 1.1, 2026, '2026-12-13 08:30:00.250', 'ملاحظات الصنف', "
            "123456789012345678901234567.12345, 'a,b', b'10101', 0xDEADBEEF), "
            "(2, 'rice  ', 'kg', -0.25, 1901, NULL, '', -1.00001, '', b'00000', ''), "
            "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
        // The generated rows vary name, unit, tags and bits with seq, and give a blob only to
        // every fourth row, so both NULL and non-NULL values reach every column.
        sql->Exec(
            "INSERT INTO items SELECT seq + 10, CONCAT('صنف ', seq), IF(seq % 2, 'علبة', 'kg'), seq / 8, "
            "1901 + seq % 254, NULL, REPEAT('n', seq % 300), seq / 9, IF(seq % 2, 'a', 'b'), seq % 32, "
            "IF(seq % 4 = 0, UNHEX(SHA2(seq, 256)), NULL) FROM seq_1_to_1200");
    }

    // The agent's export of the source, packed as the agent packs it.
    fs::path ExportAndPack(const std::string& password = "secret")
    {
        // The export has to run before the pack, because the pack takes the .cds files it finds at
        // that moment.
        w->ExportDatabase();
        const fs::path archive = tmp / "branch.r";
        // Packs every .cds file under workDir's backup directory into one password-protected
        // archive, using the "a" command of linkhub-pack.
        const auto r = test::Run(
            {LINKHUB_PACK_PROGRAM, "a", "-p" + password, archive.string(), workDir + "/backup/*.cds"});
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void; a failed pack is still reported, and the archive path is returned
        // anyway.
        EXPECT_EQ(r.status, 0) << r.err;
        return archive;
    }

    fleet::MysqlTarget Target() const
    {
        // The URL holds user, host, port and target database but no password; the password is set
        // on the parsed target afterwards.
        fleet::MysqlTarget t = fleet::ParseMysqlUrl("mysql://" + server.user + "@" + server.host + ":" +
                                                    std::to_string(server.port) + "/" + target);
        t.password = server.password;
        return t;
    }

    std::vector<std::string> RestoredTables()
    {
        std::vector<std::string> names;
        // The first column of each SHOW TABLES row is the table name, and it is dereferenced
        // directly because a name is never NULL.
        for (const auto& row : restored->Query("SHOW TABLES"))
            names.push_back(*row[0]);
        // SHOW TABLES promises no order, so the names are sorted so they can be compared with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string Checksum(SqlClient& c, const char* table)
    {
        // CHECKSUM TABLE returns one row of (table, checksum), and EXTENDED reads every row to
        // compute it. The checksum is NULL when the table does not exist, which becomes the text
        // "NULL" here.
        return c.Query(std::string("CHECKSUM TABLE ") + table + " EXTENDED")[0][1].value_or("NULL");
    }

    std::string target;
    std::unique_ptr<SqlClient> restored;
};

// Value by value, saying where the first difference is.
void ExpectSameRows(const std::vector<std::vector<std::optional<std::string>>>& source,
                    const std::vector<std::vector<std::optional<std::string>>>& restored, const char* table)
{
    // ASSERT returns at the first mismatch, so only the first differing row count, row width or
    // cell is reported; rows and columns are counted from 1 in the message.
    ASSERT_EQ(source.size(), restored.size()) << table;
    for (std::size_t r = 0; r < source.size(); ++r) {
        ASSERT_EQ(source[r].size(), restored[r].size()) << table;
        for (std::size_t c = 0; c < source[r].size(); ++c)
            ASSERT_EQ(source[r][c], restored[r][c]) << table << " row " << r + 1 << " column " << c + 1;
    }
}

TEST_F(RestoreMysqlTest, AnExportedAndPackedBranchComesBackEqual)
{
    FillGnledger();
    FillItems();
    const fs::path archive = ExportAndPack();

    // The archive was packed with "secret", so the same password opens it here.
    const RestoreCounts counts = fleet::RestoreToMysql(archive, "secret", Target());
    // 3,004 = the 4 literal rows + the 3,000 rows from seq_1_to_3000. The count is an optional, so
    // an empty table (0) and an absent one are told apart.
    EXPECT_EQ(counts.gnledgerRows, std::optional<std::int64_t>(3004));
    EXPECT_EQ(counts.itemsRows, std::optional<std::int64_t>(1203));

    // Both sides are ordered by act_no, so the rows line up one to one before they are compared.
    ExpectSameRows(sql->Query("SELECT * FROM gnledger ORDER BY act_no"),
                   restored->Query("SELECT * FROM gnledger ORDER BY act_no"), "gnledger");
    // A checksum comparison is made only for gnledger, whose column types come back identical;
    // items' types change, so its values are compared instead.
    EXPECT_EQ(Checksum(*restored, "gnledger"), Checksum(*sql, "gnledger"));
    // The source side reads bits as a number (bits + 0), because the restored column is a BIGINT
    // and the plain BIT value would not compare equal.
    ExpectSameRows(sql->Query(kItemsSourceDump), restored->Query("SELECT * FROM items ORDER BY mt_no"), "items");

    // The columns as the README's table says.
    const auto types = restored->Query(
        "SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = 'items' ORDER BY ORDINAL_POSITION");
    std::vector<std::string> got;
    for (const auto& row : types)
        got.push_back(*row[0] + " " + *row[1]);
    // Widths follow the source values: unit's longest ENUM member 'علبة' is 4 characters, giving
    // varchar(4); tags' widest SET value 'a,b' is 3, giving varchar(3); DECIMAL(40,5) is capped at
    // decimal(32,5).
    EXPECT_EQ(got,
              (std::vector<std::string>{"mt_no int(11)", "name varchar(20)", "unit varchar(4)", "price double",
                                        "made smallint(6)", "stocked datetime(3)", "notes longtext",
                                        "wide decimal(32,5)", "tags varchar(3)", "bits bigint(20)", "photo longblob"}));
}

TEST_F(RestoreMysqlTest, TablesAlreadyThereAreRefusedAndLeftAsTheyWere)
{
    FillGnledger();
    FillItems();
    const fs::path archive = ExportAndPack();
    fleet::RestoreToMysql(archive, "secret", Target());
    // The checksum of the first restore's gnledger, used to show that the refused second restore
    // changed nothing.
    const std::string before = Checksum(*restored, "gnledger");

    try {
        // Both tables already exist in the target, so this call is expected to throw before
        // loading anything; reaching the next line means it did not.
        fleet::RestoreToMysql(archive, "secret", Target());
        ADD_FAILURE() << "restored twice";
    } catch (const Error& e) {
        // The message names both tables that were found.
        EXPECT_NE(std::string(e.what()).find("already has gnledger and items"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Checksum(*restored, "gnledger"), before);

    // One of the two is enough to refuse, and the other is not created.
    restored->Exec("DROP TABLE gnledger");
    // items is kept but emptied, so a restore that wrote rows into it would show up in the count
    // checked below.
    restored->Exec("DELETE FROM items");
    EXPECT_THROW(fleet::RestoreToMysql(archive, "secret", Target()), Error);
    // Only items remains: the refusal came before gnledger was created.
    EXPECT_EQ(RestoredTables(), std::vector<std::string>{"items"});
    // Query cells are optional strings, so the comparison is with the text "0".
    EXPECT_EQ(restored->Query("SELECT COUNT(*) FROM items")[0][0], "0");
}

// The export writes a table without rows as a packet of its columns and no
// rows, so the restore gives the table back, empty, not a missing table.
TEST_F(RestoreMysqlTest, ATableWithoutRowsComesBackEmpty)
{
    // gnledger is created but given no rows, so its packet holds columns only.
    sql->Exec(kGnledger);
    FillItems();
    const fs::path archive = ExportAndPack();
    const RestoreCounts counts = fleet::RestoreToMysql(archive, "secret", Target());
    // An empty table counts as 0, not as an absent value.
    EXPECT_EQ(counts.gnledgerRows, std::optional<std::int64_t>(0));
    EXPECT_EQ(counts.itemsRows, std::optional<std::int64_t>(1203));
    EXPECT_EQ(RestoredTables(), (std::vector<std::string>{"gnledger", "items"}));
}

TEST_F(RestoreMysqlTest, AFailureLeavesNoTableBehind)
{
    const fs::path dir = tmp / "packets";
    fs::create_directories(dir);
    // Writes a packet whose rows each hold one integer, the row index 0, 1, 2 and so on, committed
    // so the file is complete before packing.
    auto writePacket = [&](const std::string& name, std::vector<store::FieldDef> fields, int rows) {
        store::PacketWriter out(dir / name, std::move(fields), {});
        for (int i = 0; i < rows; ++i) {
            out.BeginRow();
            out.SetInt(i);
            out.EndRow();
        }
        out.Commit();
    };
    // Builds an Int32 field with the given name and nothing else set.
    auto intField = [](std::string name) {
        store::FieldDef f;
        f.name = std::move(name);
        f.kind = store::FieldKind::Int32;
        return f;
    };
    auto pack = [&](const char* password) {
        const fs::path archive = tmp / "p.r";
        // The archive is removed first, so each call packs only the current contents of dir into a
        // fresh file.
        fs::remove(archive);
        const auto r = test::Run(
            {LINKHUB_PACK_PROGRAM, "a", std::string("-p") + password, archive.string(), (dir / "*").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return archive;
    };
    // Each case builds its packets, is packed with "secret", and is restored with its own
    // password; the error must contain the case's text and leave the target with no tables.
    const struct {
        const char* what;
        std::function<void()> make;
        const char* password;
        const char* says;
    } cases[] = {
        {"items cannot be created after gnledger was loaded",
         [&] {
             // 700 rows give gnledger a real load before items fails.
             writePacket("gnledger.cds", {intField("act_no")}, 700);
             // A 70-character column name is over MariaDB's 64-character identifier limit, so
             // creating items fails after gnledger's rows were written, and gnledger has to be
             // removed again.
             writePacket("items.cds", {intField(std::string(70, 'x'))}, 1);
         },
         "secret", "creating table items failed"},
        {"gnledger's packet damaged after its first 1,500 records (three batches in)",
         [&] {
             // Writes 2,000 rows and then cuts the last 3,000 bytes off the file, so its end is
             // missing after earlier rows have already been read.
             writePacket("gnledger.cds", {intField("act_no")}, 2000);
             const std::string bytes = ReadFile(dir / "gnledger.cds");
             WriteFile(dir / "gnledger.cds", bytes.substr(0, bytes.size() - 3000));
         },
         "secret", "truncated"},
        {"the password is not the archive's",
         [&] {
             // Both packets are valid here; only the password given to the restore ("wrong")
             // differs from the one the archive was packed with.
             writePacket("gnledger.cds", {intField("act_no")}, 3);
             writePacket("items.cds", {intField("mt_no")}, 3);
         },
         "wrong", "password"},
        {"neither table in the archive", [&] { writePacket("gnledger.cds.bak", {intField("act_no")}, 3); }, "secret",
         "neither gnledger.cds nor items.cds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty directory, so packets from the previous case never reach
        // its archive.
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.make();
        // Always packed with "secret"; the case's password is used only by the restore.
        const fs::path archive = pack("secret");
        try {
            fleet::RestoreToMysql(archive, c.password, Target());
            ADD_FAILURE() << "restored";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // Whatever the failure and however far it got, the target must end with no tables.
        EXPECT_EQ(RestoredTables(), std::vector<std::string>{});
    }

    // The database refuses the password: said so, the password not shown.
    fs::remove_all(dir);
    fs::create_directories(dir);
    writePacket("gnledger.cds", {intField("act_no")}, 3);
    fleet::MysqlTarget wrong = Target();
    // A password the server refuses, distinctive enough that finding it in the message below would
    // be unambiguous.
    wrong.password = "not-the-password-5521";
    try {
        fleet::RestoreToMysql(pack("secret"), "secret", wrong);
        ADD_FAILURE() << "restored";
    } catch (const Error& e) {
        // The message names the user and host it tried, and must not contain the password.
        EXPECT_NE(std::string(e.what()).find("cannot connect to " + server.user + "@"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("not-the-password-5521"), std::string::npos) << e.what();
    }
    // The connection failed before anything was created.
    EXPECT_EQ(RestoredTables(), std::vector<std::string>{});
}

// Packets in XML form, as another program writes them: what the verifier
// passes, the restore loads, with the rows the verifier counted.
TEST_F(RestoreMysqlTest, PacketsInXmlFormLoadWithTheRowsTheCheckCounted)
{
    const fs::path dir = tmp / "xml";
    fs::create_directories(dir);
    // linkhub-pack names an entry by its file: the fixtures' bytes under the tables' names.
    WriteFile(dir / "gnledger.cds", ReadFile(FixtureDir() / "employee.xml"));
    WriteFile(dir / "items.cds", ReadFile(FixtureDir() / "reservat.xml"));
    const fs::path archive = tmp / "xml.r";
    const auto r = test::Run({LINKHUB_PACK_PROGRAM, "a", "-psecret", archive.string(), (dir / "*").string()});
    ASSERT_EQ(r.status, 0) << r.err;

    // The verifier is run first, and its row counts (42 and 100) become the figures the restore
    // has to match.
    const fleet::VerifyOutcome checked = fleet::VerifyArchive(archive, "secret");
    ASSERT_TRUE(checked.ok) << checked.reason;
    EXPECT_EQ(checked.gnledgerRows, std::optional<std::int64_t>(42));
    EXPECT_EQ(checked.itemsRows, std::optional<std::int64_t>(100));
    const RestoreCounts counts = fleet::RestoreToMysql(archive, "secret", Target());
    EXPECT_EQ(counts.gnledgerRows, checked.gnledgerRows);
    EXPECT_EQ(counts.itemsRows, checked.itemsRows);
    // Besides the reported count, the rows are counted in the restored table itself.
    EXPECT_EQ(restored->Query("SELECT COUNT(*) FROM items")[0][0], std::optional<std::string>("100"));
}

TEST_F(RestoreMysqlTest, TextFieldsTooWideForOneRowStillMakeATable)
{
    // Three fields of 10,000 characters: 120,000 bytes of utf8mb4 VARCHAR, over the server's row limit.
    const fs::path dir = tmp / "packets";
    fs::create_directories(dir);
    std::vector<store::FieldDef> fields;
    // Four text fields: a, b and c of 10,000 characters, and d of 10.
    for (const char* name : {"a", "b", "c", "d"}) {
        store::FieldDef f;
        f.name = name;
        // Fields with no kind set are used as text here, since the row is filled with SetText.
        f.size = name[0] == 'd' ? 10 : 10000;
        fields.push_back(f);
    }
    std::string wide;
    for (int i = 0; i < 10000; ++i)
        wide += i % 2 ? "ق" : "x";
    {
        // The braces close the writer once Commit has run, before the directory is packed.
        store::PacketWriter out(dir / "items.cds", fields, {});
        out.BeginRow();
        // a, b and c get the wide value, and d gets a short Arabic word.
        for (int i = 0; i < 3; ++i)
            out.SetText(wide);
        out.SetText("قصير");
        out.EndRow();
        out.Commit();
    }
    const fs::path archive = tmp / "w.r";
    const auto r = test::Run({LINKHUB_PACK_PROGRAM, "a", "-psecret", archive.string(), (dir / "*").string()});
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(fleet::RestoreToMysql(archive, "secret", Target()).itemsRows, std::optional<std::int64_t>(1));
    const auto types = restored->Query(
        "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = 'items' ORDER BY ORDINAL_POSITION");
    std::vector<std::string> got;
    for (const auto& row : types)
        got.push_back(*row[0]);
    // a and b become MEDIUMTEXT and c stays VARCHAR(10000): 10,000 × 4 + 10 × 4 bytes is under
    // MariaDB's 65,535-byte row limit, where three VARCHAR(10000) columns were not.
    EXPECT_EQ(got, (std::vector<std::string>{"mediumtext", "mediumtext", "varchar(10000)", "varchar(10)"}));
    const auto row = restored->Query("SELECT a, b, c, d FROM items");
    ASSERT_EQ(row.size(), 1u);
    // The full values come back in every column, whether MEDIUMTEXT or VARCHAR.
    EXPECT_EQ(row[0], (std::vector<std::optional<std::string>>{wide, wide, wide, std::string("قصير")}));
}

// Field kinds other writers than the agent's export use (fixed and wide text,
// currency, single, SQL timestamps, wide memos, other blobs, fixed bytes):
// each gets a column that takes its values exactly.
const char kEveryKind[] = R"({
 "fields": [
  {"name": "i32", "type": "int32", "size": 4, "required": true},
  {"name": "s", "type": "string", "size": 20},
  {"name": "fc", "type": "fixedchar", "size": 6},
  {"name": "ws", "type": "widestring", "size": 40},
  {"name": "i8", "type": "int8", "size": 1},
  {"name": "i16", "type": "int16", "size": 2},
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
  {"name": "by", "type": "bytes", "size": 3}
 ],
 "rows": [
  [1, "abc", "xy", "Grüße ✓ عربي", -128, -32768, -9223372036854775808, 0, 0, 0, 0, 1, false,
   -0.1, 12.25, 1.5, 3.25, "-99999999999999.9999", "-9999999999999999.9999999999999999",
   "1000-01-01", "00:00:00.000", "1000-01-01T00:00:00.000", "1900-02-28T23:59:59.999",
   "line1\r\nسطر", "✓", "AAEC/w==", "iVBO", "", "AA==", "AP8=", "AQID"],
  [2, "", "", "", 127, 32767, 9223372036854775807, 255, 65535, 4294967295, 18446744073709551615, 2, true,
   1e300, -0.5, -2.0, -1e-300, "0.0001", "0.0000000000000001",
   "9999-12-31", "23:59:59.999", "9999-12-31T23:59:59.999", "2026-12-13T03:35:00.001",
   "", "", "", "", "", "", "", "AAAA"],
  [3, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null,
   null, null, null, null, null, null, null, null, null, null, null, null]
 ]
})";

TEST_F(RestoreMysqlTest, EveryFieldKindOfAPacketGetsAColumnThatTakesItsValues)
{
    const fs::path dir = tmp / "packets";
    fs::create_directories(dir);
    // The JSON is turned into a packet and written as items.cds; gnledger is not in the archive at
    // all.
    store::WritePacket(dir / "items.cds", store::PacketFromJson(kEveryKind, "every kind"));
    const fs::path archive = tmp / "k.r";
    const auto r = test::Run({LINKHUB_PACK_PROGRAM, "a", "-psecret", archive.string(), (dir / "*").string()});
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(fleet::RestoreToMysql(archive, "secret", Target()).itemsRows, std::optional<std::int64_t>(3));
    // Each column is read as "name type", with " not null" added when the column is not nullable;
    // only i32, marked required, gets it.
    const auto types = restored->Query(
        "SELECT CONCAT(COLUMN_NAME, ' ', COLUMN_TYPE, IF(IS_NULLABLE = 'NO', ' not null', '')) "
        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'items' "
        "ORDER BY ORDINAL_POSITION");
    std::vector<std::string> got;
    for (const auto& row : types)
        got.push_back(*row[0]);
    // Expected mapping, in packet field order: autoinc becomes a plain nullable int, boolean
    // becomes bit(1), currency and extended become double, single becomes float, and bcd and
    // fmtbcd keep their size and decimals as DECIMAL.
    EXPECT_EQ(got, (std::vector<std::string>{"i32 int(11) not null",
                                             "s varchar(20)",
                                             "fc char(6)",
                                             "ws varchar(40)",
                                             "i8 tinyint(4)",
                                             "i16 smallint(6)",
                                             "i64 bigint(20)",
                                             "u8 tinyint(3) unsigned",
                                             "u16 smallint(5) unsigned",
                                             "u32 int(10) unsigned",
                                             "u64 bigint(20) unsigned",
                                             "id int(11)",
                                             "b bit(1)",
                                             "f double",
                                             "money double",
                                             "sg float",
                                             "ext double",
                                             "bcd decimal(18,4)",
                                             "fmt decimal(32,16)",
                                             "d date",
                                             "t time(3)",
                                             "dt datetime(3)",
                                             "ts datetime(3)",
                                             "memo longtext",
                                             "wmemo longtext",
                                             "blob longblob",
                                             "pic longblob",
                                             "tb longblob",
                                             "fmt2 longblob",
                                             "vb varbinary(16)",
                                             "by binary(3)"}));

    using Row = std::vector<std::optional<std::string>>;
    // b is read as b + 0 and binary columns through HEX, so every cell compares as plain text;
    // `blob` and `by` are backquoted because BLOB and BY are reserved words in MariaDB.
    const auto rows = restored->Query(
        "SELECT i32, s, fc, ws, i8, i16, i64, u8, u16, u32, u64, id, b + 0, f, money, sg, ext, bcd, fmt, d, t, dt, "
        "ts, memo, wmemo, HEX(`blob`), HEX(pic), HEX(tb), HEX(fmt2), HEX(vb), HEX(`by`) FROM items ORDER BY i32");
    ASSERT_EQ(rows.size(), 3u);
    // The JSON gives binary values in base64 and this result has them in hex, e.g. "AQID" in field
    // by comes back as 010203.
    EXPECT_EQ(rows[0], (Row{"1",
                            "abc",
                            "xy",
                            "Grüße ✓ عربي",
                            "-128",
                            "-32768",
                            "-9223372036854775808",
                            "0",
                            "0",
                            "0",
                            "0",
                            "1",
                            "0",
                            "-0.1",
                            "12.25",
                            "1.5",
                            "3.25",
                            "-99999999999999.9999",
                            "-9999999999999999.9999999999999999",
                            "1000-01-01",
                            "00:00:00.000",
                            "1000-01-01 00:00:00.000",
                            "1900-02-28 23:59:59.999",
                            "line1\r\nسطر",
                            "✓",
                            "000102FF",
                            "89504E",
                            "",
                            "00",
                            "00FF",
                            "010203"}));
    // The bounds of each kind: unsigned maxima, the extremes of date and datetime, and empty
    // strings and binaries that stay empty rather than NULL.
    EXPECT_EQ(rows[1], (Row{"2",
                            "",
                            "",
                            "",
                            "127",
                            "32767",
                            "9223372036854775807",
                            "255",
                            "65535",
                            "4294967295",
                            "18446744073709551615",
                            "2",
                            "1",
                            "1e300",
                            "-0.5",
                            "-2",
                            "-1e-300",
                            "0.0001",
                            "0.0000000000000001",
                            "9999-12-31",
                            "23:59:59.999",
                            "9999-12-31 23:59:59.999",
                            "2026-12-13 03:35:00.001",
                            "",
                            "",
                            "",
                            "",
                            "",
                            "",
                            "",
                            "000000"}));
    // The third row is NULL in every column except i32, which is required and holds 3.
    Row nulls(31, std::nullopt);
    nulls[0] = "3";
    EXPECT_EQ(rows[2], nulls);
}

TEST_F(RestoreMysqlTest, StatementsStayWithinTheServersLargestPacket)
{
    // 1 MiB per statement at most (the smallest the server allows), rows of
    // 100 kB blobs: a batch of the usual 4 MiB would be refused.
    const std::string was = *admin->Query("SELECT @@GLOBAL.max_allowed_packet")[0][0];
    // 1048576 bytes is 1 MiB. A session reads the global value when it connects, so connections
    // opened after this line are limited to it.
    admin->Exec("SET GLOBAL max_allowed_packet = 1048576");
    // The destructor puts the saved value back when the test leaves this scope, even when an
    // ASSERT ends it early.
    struct Restore {
        SqlClient& admin;
        std::string was;
        ~Restore() { admin.Exec("SET GLOBAL max_allowed_packet = " + was); }
    } restore{*admin, was};

    sql->Exec(kGnledger);
    // A two-column items table, so every row is nearly all blob.
    sql->Exec("CREATE TABLE items (mt_no INT, photo LONGBLOB)");
    // The 32-byte SHA2 digest repeated 3,125 times gives each of the 60 rows a blob of 100,000
    // bytes, about 6 MB in total.
    sql->Exec("INSERT INTO items SELECT seq, REPEAT(UNHEX(SHA2(seq, 256)), 3125) FROM seq_1_to_60");
    const fs::path archive = ExportAndPack();
    // The restore has to split its inserts so that no statement goes over the 1 MiB limit, and all
    // 60 rows must arrive.
    EXPECT_EQ(fleet::RestoreToMysql(archive, "secret", Target()).itemsRows, std::optional<std::int64_t>(60));
    // The blobs are compared by MD5 rather than in full, one digest per row.
    ExpectSameRows(sql->Query("SELECT mt_no, MD5(photo) FROM items ORDER BY mt_no"),
                   restored->Query("SELECT mt_no, MD5(photo) FROM items ORDER BY mt_no"), "items");
}

} // namespace
} // namespace linkhub::test
