// The catalog keeps what the intake must not forget, across reopenings, and
// refuses what would make the store hold one content twice.
#include "fleet/Catalog.hpp"
#include "platform/Error.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace linkhub::fleet {
namespace {

ArchiveRow Good(const std::string& branch, const std::string& sha, std::int64_t at) {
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

JournalRow Claim(const std::string& branch, std::int64_t at) {
    JournalRow r;
    r.branch = branch;
    r.remotePath = "/c/" + branch + ".r";
    r.claimedPath = "/i/1-" + branch + ".r";
    r.remoteSize = 100;
    r.createdAt = at;
    r.updatedAt = at;
    return r;
}

TEST(Catalog, JournalAndArchivesSurviveReopeningAndOneContentIsStoredOnce) {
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

TEST(Catalog, BranchStateFollowsTheNewerOfLastGoodAndLastFailure) {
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

TEST(Catalog, RefusesASchemaNewerThanTheProgram) {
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
