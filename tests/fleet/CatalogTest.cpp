// The catalog keeps what the intake must not forget, across reopenings, and
// refuses what would make the store hold one content twice.
#include "fleet/Catalog.hpp"
#include "platform/Error.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>

namespace linkhub::fleet {
namespace {

ArchiveRow Good(const std::string& branch, const std::string& sha, std::int64_t at)
{
    ArchiveRow a;
    a.branch = branch;
    a.path = "store/" + branch + "/" + sha + ".r";
    a.receivedAt = at;
    a.verifiedAt = at;
    a.bytes = 100;
    a.sha256 = sha;
    a.gnledgerRows = 3;
    a.itemsRows = 0;
    return a;
}

JournalRow Claim(const std::string& branch, std::int64_t at)
{
    JournalRow r;
    r.branch = branch;
    r.remotePath = "/c/" + branch + ".r";
    r.claimedPath = "/i/1-" + branch + ".r";
    r.remoteSize = 100;
    r.createdAt = at;
    r.updatedAt = at;
    return r;
}

TEST(Catalog, JournalAndArchivesSurviveReopeningAndOneContentIsStoredOnce)
{
    test::TempDir dir;
    const auto file = dir / "catalog.sqlite";
    std::int64_t id = 0;
    {
        auto c = OpenSqliteCatalog(file);
        id = c->BeginClaim(Claim("sales", 1000));
        auto row = *c->JournalEntry(id);
        EXPECT_EQ(row.stage, Stage::Claiming);
        row.stage = Stage::Downloaded;
        row.sha256 = "aa";
        row.updatedAt = 1001;
        c->UpdateJournal(row);
        row.stage = Stage::Stored;
        const auto archive = c->CommitArchive(Good("sales", "aa", 1002), row);
        EXPECT_EQ(c->JournalEntry(id)->archiveId, archive);
        // The same content again can only be a duplicate.
        EXPECT_THROW(c->CommitArchive(Good("sales", "aa", 1003), row), Error);
        EXPECT_EQ(c->JournalEntry(id)->stage, Stage::Stored) << "a failed commit changes nothing";
        EXPECT_EQ(c->ArchivesOf("sales").size(), 1u);
    }
    auto c = OpenSqliteCatalog(file);
    const auto open = c->OpenJournal();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].id, id);
    EXPECT_EQ(open[0].stage, Stage::Stored);
    EXPECT_EQ(open[0].sha256, "aa");
    ASSERT_TRUE(c->GoodArchiveBySha("aa"));
    EXPECT_EQ(c->GoodArchiveBySha("aa")->gnledgerRows, std::optional<std::int64_t>(3));
    EXPECT_FALSE(c->GoodArchiveBySha("bb"));
    auto row = open[0];
    row.stage = Stage::Done;
    c->UpdateJournal(row);
    EXPECT_TRUE(c->OpenJournal().empty());
}

TEST(Catalog, BranchStateFollowsTheNewerOfLastGoodAndLastFailure)
{
    test::TempDir dir;
    auto c = OpenSqliteCatalog(dir / "catalog.sqlite");
    c->EnsureBranch("new", 1);
    const auto commit = [&](ArchiveRow a) {
        const auto id = c->BeginClaim(Claim(a.branch, a.receivedAt));
        c->CommitArchive(a, *c->JournalEntry(id));
    };
    commit(Good("sales", "s1", 100));
    ArchiveRow bad = Good("sales", "s2", 200);
    bad.outcome = Outcome::Bad;
    bad.reason = "wrong password";
    commit(bad);
    commit(Good("depot", "d1", 100));
    // A bad one and a good one in the same second: the later one counts.
    ArchiveRow sameSecond = Good("depot", "dx", 300);
    sameSecond.outcome = Outcome::Bad;
    commit(sameSecond);
    commit(Good("depot", "d2", 300));
    c->RecordUploads({{"depot", 30, std::nullopt}}, 400);
    const auto branches = c->Branches();
    ASSERT_EQ(branches.size(), 3u);
    EXPECT_EQ(branches[0].branch, "depot");
    EXPECT_EQ(branches[0].State(), "ok");
    EXPECT_EQ(branches[0].versions, 2);
    EXPECT_EQ(branches[0].lastGood->sha256, "d2");
    EXPECT_EQ(branches[0].uploadingSince, std::optional<std::int64_t>(370));
    EXPECT_EQ(branches[1].branch, "new");
    EXPECT_EQ(branches[1].State(), "never collected");
    EXPECT_EQ(branches[2].State(), "failing");
    EXPECT_EQ(branches[2].lastFailureReason, "wrong password");
    EXPECT_EQ(branches[2].lastGood->sha256, "s1") << "a bad archive keeps the last good one";
    EXPECT_FALSE(branches[2].uploadingSince);
}

// The page's reader keeps its answer between commits: every commit, by the
// collector's connection or by its own, shows in the next answer.
TEST(Catalog, BranchesSeeEveryCommitOfAnyConnection)
{
    test::TempDir dir;
    auto collector = OpenSqliteCatalog(dir / "catalog.sqlite");
    auto page = OpenSqliteCatalog(dir / "catalog.sqlite");
    collector->EnsureBranch("sales", 1);
    ASSERT_EQ(page->Branches().size(), 1u);
    EXPECT_EQ(page->Branches()[0].State(), "never collected");
    const auto id = collector->BeginClaim(Claim("sales", 100));
    collector->CommitArchive(Good("sales", "s1", 100), *collector->JournalEntry(id));
    EXPECT_EQ(page->Branches()[0].State(), "ok");
    EXPECT_EQ(page->Branches()[0].recentArchives, std::vector<std::int64_t>{100});
    collector->EnsureBranch("depot", 200);
    EXPECT_EQ(page->Branches().size(), 2u);
    ASSERT_TRUE(page->Mute("sales", 5000, "closed", 300));
    EXPECT_EQ(page->Branches()[1].mutedUntil, std::optional<std::int64_t>(5000));
    EXPECT_EQ(collector->Branches()[1].muteReason, "closed");
    collector->RecordRestoreTest("sales", {1, 400, false, "rows differ", 2500});
    EXPECT_EQ(page->Branches()[1].lastRestoreOk, std::optional<bool>(false));
    // Nothing changed: the same answer again.
    EXPECT_EQ(page->Branches()[1].lastRestoreDetail, "rows differ");
}

TEST(Catalog, KeepsWhenEachUploadLastGrewTheVendorsMuteAndWhatTheAlertsTold)
{
    test::TempDir dir;
    auto c = OpenSqliteCatalog(dir / "catalog.sqlite");
    struct Step {
        const char* what;
        std::vector<UploadSeen> seen;
        std::int64_t now;
        std::optional<std::int64_t> grewAt; // of "west"; nothing: no upload
    };
    const Step steps[] = {
        {"first seen: it last grew at its modification time", {{"west", 120, 5000}}, 1000, 880},
        {"the same size: it has not grown", {{"west", 10, 5000}}, 1060, 880},
        {"larger: it grew now, whatever the server's clock says", {{"west", 900, 9000}}, 1120, 1120},
        {"the same size again", {{"west", 0, 9000}}, 1180, 1120},
        {"no size in the listing: the modification time is all there is", {{"west", 30, std::nullopt}}, 1240, 1210},
        {"gone: no upload", {}, 1300, std::nullopt},
        {"a new one starts afresh", {{"west", 5, 100}}, 1360, 1355},
    };
    for (const auto& step : steps) {
        c->RecordUploads(step.seen, step.now);
        const auto b = c->Branches();
        ASSERT_EQ(b.size(), 1u);
        if (step.grewAt) {
            EXPECT_EQ(b[0].uploadSeenAt, step.now) << step.what;
            EXPECT_EQ(b[0].partGrewAt, *step.grewAt) << step.what;
            EXPECT_EQ(b[0].partBytes, step.seen[0].bytes) << step.what;
        } else {
            EXPECT_EQ(b[0].uploadSeenAt, 0) << step.what;
            EXPECT_FALSE(b[0].partBytes) << step.what;
        }
    }

    EXPECT_FALSE(c->Mute("nosuch", 5000, "x", 1400));
    EXPECT_FALSE(c->Unmute("nosuch", 1400));
    ASSERT_TRUE(c->Mute("west", 5000, "moving office", 1400));
    EXPECT_EQ(c->Branches()[0].mutedUntil, std::optional<std::int64_t>(5000));
    EXPECT_EQ(c->Branches()[0].muteReason, "moving office");
    ASSERT_TRUE(c->Unmute("west", 1500));
    EXPECT_FALSE(c->Branches()[0].mutedUntil);
    EXPECT_EQ(c->Events(1).at(0).kind, "unmuted");

    EXPECT_EQ(c->Branches()[0].alertedState, "");
    c->RecordAlertedStates({{"west", "stuck upload"}});
    EXPECT_FALSE(c->Fact("digest_day"));
    c->SetFact("digest_day", "2027-01-04");
    c->SetFact("digest_day", "2027-01-05");
    c = OpenSqliteCatalog(dir / "catalog.sqlite");
    EXPECT_EQ(c->Branches()[0].alertedState, "stuck upload");
    EXPECT_EQ(c->Fact("digest_day"), std::optional<std::string>("2027-01-05"));

    // The newest restore test counts.
    ArchiveRow a = Good("west", "w1", 2000);
    c->CommitArchive(a, *c->JournalEntry(c->BeginClaim(Claim("west", 2000))));
    const auto id = c->ArchivesOf("west").at(0).id;
    c->RecordRestoreTest("west", {id, 3000, false, "items: 2 rows, the catalog says 3", 1200});
    c->RecordRestoreTest("west", {id, 4000, true, "", 3456});
    EXPECT_EQ(c->Branches()[0].lastRestoreOk, std::optional<bool>(true));
    EXPECT_EQ(c->Branches()[0].lastRestoreAt, 4000);
    EXPECT_EQ(c->Branches()[0].lastRestoreMs, std::optional<std::int64_t>(3456));
    EXPECT_EQ(c->Branches()[0].lastRestoreArchive, id);
    const auto tests = c->RestoreTestsOf("west", 10);
    ASSERT_EQ(tests.size(), 2u);
    EXPECT_EQ(tests[1].durationMs, std::optional<std::int64_t>(1200));
    EXPECT_EQ(tests[1].detail, "items: 2 rows, the catalog says 3");
    EXPECT_EQ(c->Branches()[0].recentArchives, std::vector<std::int64_t>{2000});
}

// A catalog written before the branch states: what its branches were then
// is what the alerts told, so an upgrade does not alert every branch at once.
TEST(Catalog, AnOlderCatalogStartsItsAlertsFromItsBranchesStates)
{
    test::TempDir dir;
    const auto file = dir / "catalog.sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const char* old = R"(
CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);
CREATE TABLE branches (name TEXT PRIMARY KEY, first_seen INTEGER NOT NULL, last_good_archive INTEGER,
    last_failure_at INTEGER, last_failure_reason TEXT, last_failure_archive INTEGER, upload_since INTEGER,
    upload_seen_at INTEGER);
CREATE TABLE archives (id INTEGER PRIMARY KEY, branch TEXT NOT NULL, path TEXT NOT NULL, received_at INTEGER NOT NULL,
    bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, rows_gnledger INTEGER, rows_items INTEGER,
    verified_at INTEGER NOT NULL, outcome TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '', pruned_at INTEGER);
CREATE TABLE intake (id INTEGER PRIMARY KEY AUTOINCREMENT, branch TEXT NOT NULL, remote_path TEXT NOT NULL,
    claimed_path TEXT NOT NULL, in_place INTEGER NOT NULL, stage TEXT NOT NULL, remote_size INTEGER NOT NULL,
    remote_mtime INTEGER NOT NULL, attempt INTEGER NOT NULL, sha256 TEXT NOT NULL DEFAULT '',
    first_sha256 TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL DEFAULT 'good',
    stored_path TEXT NOT NULL DEFAULT '', rows_gnledger INTEGER, rows_items INTEGER,
    archive_id INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE events (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, branch TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL, text TEXT NOT NULL);
CREATE TABLE restore_tests (id INTEGER PRIMARY KEY, branch TEXT NOT NULL, archive_id INTEGER NOT NULL,
    at INTEGER NOT NULL, ok INTEGER NOT NULL, detail TEXT NOT NULL DEFAULT '');
INSERT INTO archives VALUES (1, 'sales', 'a', 10, 1, 'x1', 1, 1, 10, 'good', '', NULL);
INSERT INTO archives VALUES (2, 'depot', 'b', 10, 1, 'x2', 1, 1, 10, 'good', '', NULL);
INSERT INTO archives VALUES (3, 'depot', '', 20, 1, 'x3', NULL, NULL, 20, 'bad', 'wrong password', NULL);
INSERT INTO branches VALUES ('sales', 1, 1, NULL, NULL, NULL, NULL, NULL);
INSERT INTO branches VALUES ('depot', 1, 2, 20, 'wrong password', 3, NULL, NULL);
INSERT INTO branches VALUES ('west', 1, NULL, NULL, NULL, NULL, 5, 6);
INSERT INTO restore_tests VALUES (1, 'sales', 1, 15, 1, 'gnledger 1 rows, items 1 rows');
)";
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    auto c = OpenSqliteCatalog(file);
    std::map<std::string, std::string> told;
    for (const auto& b : c->Branches())
        told[b.branch] = b.alertedState;
    EXPECT_EQ(told,
              (std::map<std::string, std::string>{{"depot", "failing"}, {"sales", "ok"}, {"west", "never collected"}}));
    // Its restore tests stay, without the time they took (never kept then);
    // a new one keeps it.
    auto tests = c->RestoreTestsOf("sales", 10);
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_TRUE(tests[0].ok);
    EXPECT_EQ(tests[0].durationMs, std::nullopt);
    c->RecordRestoreTest("sales", {1, 30, false, "gnledger 0 rows", 750});
    tests = c->RestoreTestsOf("sales", 10);
    ASSERT_EQ(tests.size(), 2u);
    EXPECT_EQ(tests[0].durationMs, std::optional<std::int64_t>(750));
}

TEST(Catalog, RefusesASchemaNewerThanTheProgram)
{
    test::TempDir dir;
    const auto file = dir / "catalog.sqlite";
    OpenSqliteCatalog(file);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE schema_version SET version = " + std::to_string(CatalogSchemaVersion() + 1);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    try {
        OpenSqliteCatalog(file);
        FAIL() << "opened a newer catalog";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace linkhub::fleet
