// Which branches a round of restore tests takes, and when a round is due, on
// a clock the test moves. The restores themselves are tested against the
// test MariaDB (RestoreRoundTest.cpp).
#include "fleet/RestoreRound.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace linkhub::fleet {
namespace {

constexpr std::int64_t H = 3600;
constexpr std::int64_t T0 = 1'800'000'000;

struct B {
    std::string name;
    bool good;              // has a good archive
    std::optional<bool> ok; // its last restore test; nothing: never tested
    std::int64_t at;
};
B Never(std::string name) { return {std::move(name), true, std::nullopt, 0}; }
B Passed(std::string name, std::int64_t at) { return {std::move(name), true, true, at}; }
B Failed(std::string name, std::int64_t at) { return {std::move(name), true, false, at}; }
B NoArchive(std::string name) { return {std::move(name), false, std::nullopt, 0}; }

BranchSummary Summary(const B& b)
{
    BranchSummary s;
    s.branch = b.name;
    if (b.good) {
        s.lastGood = ArchiveRow{};
        s.lastGood->branch = b.name;
    }
    s.lastRestoreOk = b.ok;
    s.lastRestoreAt = b.ok ? b.at : 0;
    return s;
}

// b000 ... : each with a good archive and a passed test, b000 the oldest.
std::vector<B> Numbered(int n)
{
    std::vector<B> out;
    for (int i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "b%03d", i);
        out.push_back(Passed(name, T0 + i * H));
    }
    return out;
}

std::vector<std::string> First(int n, int from = 0)
{
    std::vector<std::string> out;
    for (const auto& b : Numbered(from + n))
        out.push_back(b.name);
    return {out.begin() + from, out.end()};
}

TEST(RestoreChoice, TheLeastRecentlyTestedFirstAShareOfTheBranchesAtLeastTen)
{
    std::vector<B> withFailures = Numbered(30);
    withFailures[20].ok = withFailures[25].ok = false;
    std::vector<std::string> failuresFirst = {"b020", "b025"};
    for (const auto& n : First(10))
        failuresFirst.push_back(n);
    std::vector<B> scrambled = Numbered(25);
    std::swap(scrambled[3], scrambled[17]);
    std::swap(scrambled[0], scrambled[24]);

    const struct {
        const char* what;
        std::vector<B> fleet;
        int share;
        std::vector<std::string> chosen;
    } cases[] = {
        {"fewer than 10 with a good archive: all of them, the never tested first, then the oldest test",
         {Passed("c", T0 + 2 * H), Never("a"), Passed("b", T0 + H), NoArchive("d"), Passed("e", T0)},
         10,
         {"a", "e", "b", "c"}},
        {"a tie goes by name", {Passed("y", T0), Passed("x", T0), Never("w")}, 10, {"w", "x", "y"}},
        {"at least 10 of 30 at 10 %", Numbered(30), 10, First(10)},
        {"the order of the catalog does not matter", scrambled, 10, First(10)},
        {"10 % of 200 is 20", Numbered(200), 10, First(20)},
        {"7 % of 150 is 10.5: 11", Numbered(150), 7, First(11)},
        {"100 %: every one", Numbered(12), 100, First(12)},
        {"1 % of 200 is 2: still 10", Numbered(200), 1, First(10)},
        {"a branch whose test failed goes first (it stays failing until one passes), besides the share", withFailures,
         10, failuresFirst},
        {"a failed one when there are fewer than 10", {Passed("a", T0), Failed("f", T0 + H)}, 10, {"f", "a"}},
        {"no branch has a good archive", {NoArchive("a"), NoArchive("b")}, 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BranchSummary> fleet;
        for (const auto& b : c.fleet)
            fleet.push_back(Summary(b));
        EXPECT_EQ(ChooseForRestoreTest(fleet, c.share), c.chosen);
    }
}

TEST(RestoreChoice, TheArchiveARestoreTakes)
{
    auto archive = [](std::int64_t id, std::int64_t at, Outcome o = Outcome::Good, bool pruned = false) {
        ArchiveRow a;
        a.id = id;
        a.receivedAt = at;
        a.outcome = o;
        if (pruned)
            a.prunedAt = at + 1;
        return a;
    };
    const std::vector<ArchiveRow> archives = {archive(1, 100), archive(2, 200, Outcome::Good, true), archive(3, 300),
                                              archive(4, 400, Outcome::Bad), archive(5, 400, Outcome::Duplicate)};
    const struct {
        const char* what;
        std::optional<std::int64_t> until, id;
        std::optional<std::int64_t> chosen;
    } cases[] = {
        {"the newest good one", {}, {}, 3}, {"the newest at a time", 250, {}, 1}, {"a pruned one never", {}, 2, {}},
        {"a bad one never", {}, 4, {}},     {"one by its id", {}, 1, 1},          {"nothing that early", 50, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = ChooseArchive(archives, c.until, c.id);
        EXPECT_EQ(got ? std::optional<std::int64_t>(got->id) : std::nullopt, c.chosen);
    }
}

TEST(RestoreChoice, RowsAreComparedWithTheCatalogsTableByTable)
{
    ArchiveRow a;
    a.gnledgerRows = 12;
    a.itemsRows = 3;
    EXPECT_TRUE(CompareRows({12, 3}, a).ok);
    EXPECT_EQ(CompareRows({12, 3}, a).detail, "gnledger 12 rows, items 3 rows (the catalog: 12, 3)");
    EXPECT_FALSE(CompareRows({11, 3}, a).ok);
    EXPECT_FALSE(CompareRows({12, std::nullopt}, a).ok) << "a table that did not come back";
    a.itemsRows.reset();
    EXPECT_TRUE(CompareRows({12, std::nullopt}, a).ok) << "no packet, no table";
    EXPECT_FALSE(CompareRows({12, 0}, a).ok);
}

// A round every every_hours from the start of the last, at once when none
// was made; a round the scratch database stopped is tried again an hour
// later, and marks no branch.
TEST(RestoreChoice, ARoundIsDueEveryHoursAndAnUnreachableScratchDatabaseIsTriedAgainInAnHour)
{
    test::TempDir dir;
    auto catalog = OpenSqliteCatalog(dir / "catalog.sqlite");
    RecordingClock clock;
    clock.now = T0;
    std::vector<std::string> log;
    RestoreTestSettings settings;
    // Nothing listens on port 1 of the loopback: the connection is refused at once.
    settings.scratch = ParseMysqlUrl("mysql://tester@127.0.0.1:1/scratch");
    settings.everyHours = 6;
    settings.home = dir.path();
    settings.passwordOf = [](const std::string&) { return std::optional<std::string>("pw"); };
    RestoreTester tester(settings, *catalog, clock, [&log](const std::string& l) { log.push_back(l); });

    const struct {
        std::int64_t at;
        bool ran;
        const char* why;
    } noBranches[] = {
        {T0, true, "none was made yet"},
        {T0 + 1, false, "one just began"},
        {T0 + 6 * H - 1, false, "a second short of 6 h"},
        {T0 + 6 * H, true, "6 h after the first began"},
        {T0 + 9 * H, false, "3 h after the second"},
        {T0 + 13 * H, true, "7 h after the second"},
    };
    for (const auto& step : noBranches) {
        SCOPED_TRACE(step.why);
        clock.now = step.at;
        const auto r = tester.RunIfDue();
        EXPECT_EQ(r.ran, step.ran);
        EXPECT_EQ(r.problem, "");
    }

    // A branch to test, and the scratch database out of reach.
    JournalRow j;
    j.branch = "sales";
    j.remotePath = j.claimedPath = "/c/sales.r";
    j.createdAt = j.updatedAt = T0;
    j.id = catalog->BeginClaim(j);
    ArchiveRow a;
    a.branch = "sales";
    a.path = "store/sales/a.r";
    a.receivedAt = a.verifiedAt = T0;
    a.sha256 = "s";
    a.gnledgerRows = 1;
    catalog->CommitArchive(a, j);
    const struct {
        std::int64_t at;
        bool ran;
        const char* why;
    } outOfReach[] = {
        {T0 + 19 * H, true, "due: 6 h after the third"},
        {T0 + 19 * H + 59 * 60, false, "59 min after the stopped round"},
        {T0 + 20 * H, true, "an hour after it, though 6 h have not passed"},
        {T0 + 20 * H + 1800, false, "half an hour after the second try"},
    };
    for (const auto& step : outOfReach) {
        SCOPED_TRACE(step.why);
        clock.now = step.at;
        const auto r = tester.RunIfDue();
        EXPECT_EQ(r.ran, step.ran);
        if (r.ran) {
            EXPECT_NE(r.problem.find("cannot connect"), std::string::npos) << r.problem;
            EXPECT_EQ(r.failed, 0);
        }
    }
    EXPECT_TRUE(catalog->RestoreTestsOf("sales", 10).empty()) << "the database's trouble is not the branch's";
    const auto events = catalog->Events(10);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, "restore-test");
    EXPECT_NE(events[0].text.find("restore tests stopped"), std::string::npos) << events[0].text;
}

} // namespace
} // namespace linkhub::fleet
