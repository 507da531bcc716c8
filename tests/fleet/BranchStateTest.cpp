// A branch's state at a moment the test chooses: the rules as a table, each
// row a branch's history in the catalog, the settings and the time.
#include "fleet/BranchState.hpp"

#include <gtest/gtest.h>

namespace linkhub::fleet {
namespace {

// One hour in seconds; every time in the table is built from this and T0.
constexpr std::int64_t H = 3600;
constexpr std::int64_t T0 = 1'800'000'000; // the newest archive of most rows

// Archives every `gap` seconds, the newest at `newest`: `count` of them, newest first.
std::vector<std::int64_t> Every(std::int64_t gap, int count, std::int64_t newest = T0)
{
    // Entry i is newest - i*gap, so Every(24 * H, 8) gives T0, T0-24h, …, T0-168h: eight archives
    // and seven gaps.
    std::vector<std::int64_t> out;
    for (int i = 0; i < count; ++i)
        out.push_back(newest - i * gap);
    return out;
}

// Builds the summary of a branch whose catalog holds the given archive times, newest first.
BranchSummary Branch(std::vector<std::int64_t> archives)
{
    BranchSummary b;
    // The Set rows' patterns are checked against this name: "sales", "sa*" and "s*" match it,
    // "north*" does not.
    b.branch = "sales";
    b.recentArchives = std::move(archives);
    // With no archives, lastGood stays unset, and the never-collected and first-upload rows depend
    // on that.
    if (!b.recentArchives.empty()) {
        ArchiveRow good;
        good.id = 1;
        // front() is the newest time because the helpers list archives newest first, so the last
        // good archive is the newest one.
        good.receivedAt = b.recentArchives.front();
        b.lastGood = good;
    }
    return b;
}

// One row of the table: a branch, its settings and a moment, then the state, interval and interval
// source that JudgeBranch should give.
struct Case {
    const char* what;
    BranchSummary branch;
    ExpectConfig expect;
    std::int64_t now;
    BranchState state;
    std::int64_t interval; // 0: not checked
    IntervalSource source;
};

// Marks a .part upload under way. It began an hour before it last grew, and `seenAt` is when it
// was last seen. The stuck rows expect StuckUpload once now - grewAt reaches the stuck hours: 6 h
// 59 min after T0 with growth at T0+1h is still Uploading, and 7 h is stuck.
BranchSummary Uploading(BranchSummary b, std::int64_t grewAt, std::int64_t seenAt)
{
    b.uploadingSince = grewAt - H;
    b.uploadSeenAt = seenAt;
    // Any nonzero size will do here; the rows vary only the times.
    b.partBytes = 1000;
    b.partGrewAt = grewAt;
    return b;
}

// The rows expect Muted while now is before `until`. At now == until the branch is judged as if
// unmuted.
BranchSummary Muted(BranchSummary b, std::int64_t until)
{
    b.mutedUntil = until;
    b.muteReason = "shop closed for the holidays";
    return b;
}

// Records a failure at the newest archive's own time, for an archive id other than lastGood's 1.
// The rows expect Failing whatever the lateness or upload state.
BranchSummary FailingArchive(BranchSummary b)
{
    b.lastFailureAt = T0;
    b.lastFailureArchive = 2;
    b.lastFailureReason = "wrong password";
    return b;
}

// The restore test runs an hour after the newest archive. Only a failed one carries a detail, and
// only a failed one makes the state Failing.
BranchSummary RestoreTest(BranchSummary b, bool ok)
{
    b.lastRestoreOk = ok;
    b.lastRestoreAt = T0 + H;
    b.lastRestoreDetail = ok ? "" : "items: 10 rows, the catalog says 12";
    return b;
}

// Pairs are patterns or branch names with hours, kept in order. `hours` sets the interval used
// when too few archives exist to learn one. `stuck` is the stuck-upload limit in hours.
ExpectConfig Set(std::vector<std::pair<std::string, int>> set, int hours = 24, int stuck = 6)
{
    ExpectConfig e;
    e.hours = hours;
    e.stuckHours = stuck;
    e.set = std::move(set);
    return e;
}

// Gaps of 10, 11, 12, 12, 12, 13, 40 h: the median is 12 h whatever the order.
std::vector<std::int64_t> Uneven()
{
    // Each gap is taken from the previous time in turn, so `out` briefly holds nine times, newest
    // first.
    const std::int64_t gaps[] = {12 * H, 40 * H, 10 * H, 13 * H, 12 * H, 11 * H, 12 * H, 99 * H};
    std::vector<std::int64_t> out{T0};
    for (const auto g : gaps)
        out.push_back(out.back() - g);
    out.resize(8); // the catalog gives the newest 8: 7 gaps, the 99 h one is not among them
    return out;
}

TEST(BranchState, FollowsTheRulesAtEveryMoment)
{
    // A default ExpectConfig. The rows that use it expect a 24 h fallback interval and a 6 h stuck
    // limit.
    const ExpectConfig defaults;
    // Read together, the rows fix a precedence. Muted beats Failing, which beats a stuck upload
    // and overdue, and a growing upload shows as Uploading even when late. Late is now > last +
    // interval + grace, and Overdue is now > last + 2·interval + grace. For daily archives that is
    // 24+6 = 30 h and 48+6 = 54 h; for hourly ones it is 1+2 = 3 h and 2+2 = 4 h.
    const Case cases[] = {
        // The interval: learned from 7 gaps, set, or the default.
        {"learned daily, just in", Branch(Every(24 * H, 8)), defaults, T0 + H, BranchState::Ok, 24 * H,
         IntervalSource::Learned},
        {"learned: the median of the last 7 gaps", Branch(Uneven()), defaults, T0 + 14 * H, BranchState::Ok, 12 * H,
         IntervalSource::Learned},
        {"learned 12 h: grace 3 h, late after 15 h", Branch(Uneven()), defaults, T0 + 15 * H + 1, BranchState::Late,
         12 * H, IntervalSource::Learned},
        {"learned from 3 archives (2 gaps)", Branch(Every(6 * H, 3)), defaults, T0 + 8 * H, BranchState::Ok, 6 * H,
         IntervalSource::Learned},
        {"2 archives: the default 24 h", Branch(Every(H, 2)), defaults, T0 + 20 * H, BranchState::Ok, 24 * H,
         IntervalSource::Default},
        {"2 archives, [expect] hours = 4: late after 6 h", Branch(Every(H, 2)), Set({}, 4), T0 + 6 * H + 1,
         BranchState::Late, 4 * H, IntervalSource::Default},
        {"set for the branch beats the learned one", Branch(Every(24 * H, 8)), Set({{"sales", 2}}), T0 + 4 * H + 1,
         BranchState::Late, 2 * H, IntervalSource::Set},
        {"set for a group by a pattern", Branch(Every(24 * H, 8)), Set({{"sa*", 168}}), T0 + 100 * H, BranchState::Ok,
         168 * H, IntervalSource::Set},
        {"the branch's own line beats an earlier pattern", Branch(Every(24 * H, 8)), Set({{"s*", 168}, {"sales", 1}}),
         T0 + 3 * H + 1, BranchState::Late, H, IntervalSource::Set},
        {"a pattern that does not match leaves it learned", Branch(Every(24 * H, 8)), Set({{"north*", 1}}), T0 + 5 * H,
         BranchState::Ok, 24 * H, IntervalSource::Learned},
        // Grace: the larger of 2 h and a quarter of the interval.
        {"daily: on time until 30 h", Branch(Every(24 * H, 8)), defaults, T0 + 30 * H, BranchState::Ok, 24 * H,
         IntervalSource::Learned},
        {"daily: late past 30 h", Branch(Every(24 * H, 8)), defaults, T0 + 30 * H + 1, BranchState::Late, 24 * H,
         IntervalSource::Learned},
        {"hourly: grace 2 h, on time at 3 h", Branch(Every(H, 8)), defaults, T0 + 3 * H, BranchState::Ok, H,
         IntervalSource::Learned},
        {"hourly: late past 3 h", Branch(Every(H, 8)), defaults, T0 + 3 * H + 1, BranchState::Late, H,
         IntervalSource::Learned},
        // Overdue: twice the interval, plus the grace.
        {"daily: still late at 54 h", Branch(Every(24 * H, 8)), defaults, T0 + 54 * H, BranchState::Late, 24 * H,
         IntervalSource::Learned},
        {"daily: overdue past 54 h", Branch(Every(24 * H, 8)), defaults, T0 + 54 * H + 1, BranchState::Overdue, 24 * H,
         IntervalSource::Learned},
        {"hourly: overdue past 4 h", Branch(Every(H, 8)), defaults, T0 + 4 * H + 1, BranchState::Overdue, H,
         IntervalSource::Learned},
        // Uploads.
        {"a .part growing, even when late", Uploading(Branch(Every(24 * H, 8)), T0 + 40 * H - 60, T0 + 40 * H),
         defaults, T0 + 40 * H, BranchState::Uploading, 24 * H, IntervalSource::Learned},
        {"a .part not grown for 5 h 59 min", Uploading(Branch(Every(24 * H, 8)), T0 + H, T0 + 7 * H - 60), defaults,
         T0 + 7 * H - 60, BranchState::Uploading, 0, IntervalSource::Learned},
        {"a .part not grown for 6 h: stuck", Uploading(Branch(Every(24 * H, 8)), T0 + H, T0 + 7 * H), defaults,
         T0 + 7 * H, BranchState::StuckUpload, 0, IntervalSource::Learned},
        {"stuck_hours = 2", Uploading(Branch(Every(24 * H, 8)), T0 + H, T0 + 3 * H), Set({}, 24, 2), T0 + 3 * H,
         BranchState::StuckUpload, 0, IntervalSource::Learned},
        {"a first upload, never collected", Uploading(Branch({}), T0, T0), defaults, T0, BranchState::Uploading, 0,
         IntervalSource::Default},
        // Never collected, failing, muted.
        {"never collected", Branch({}), defaults, T0 + 1000 * H, BranchState::NeverCollected, 24 * H,
         IntervalSource::Default},
        {"the newest archive bad", FailingArchive(Branch(Every(24 * H, 8))), defaults, T0 + H, BranchState::Failing, 0,
         IntervalSource::Learned},
        {"failing beats overdue", FailingArchive(Branch(Every(24 * H, 8))), defaults, T0 + 100 * H,
         BranchState::Failing, 0, IntervalSource::Learned},
        {"failing beats a stuck upload", FailingArchive(Uploading(Branch(Every(24 * H, 8)), T0, T0 + 10 * H)), defaults,
         T0 + 10 * H, BranchState::Failing, 0, IntervalSource::Learned},
        {"the last restore test failed", RestoreTest(Branch(Every(24 * H, 8)), false), defaults, T0 + 2 * H,
         BranchState::Failing, 0, IntervalSource::Learned},
        {"the last restore test passed", RestoreTest(Branch(Every(24 * H, 8)), true), defaults, T0 + 2 * H,
         BranchState::Ok, 0, IntervalSource::Learned},
        {"muted until a date: overdue, but muted", Muted(Branch(Every(24 * H, 8)), T0 + 200 * H), defaults,
         T0 + 100 * H, BranchState::Muted, 0, IntervalSource::Learned},
        {"muted, failing, still muted", Muted(FailingArchive(Branch(Every(24 * H, 8))), T0 + 200 * H), defaults,
         T0 + 100 * H, BranchState::Muted, 0, IntervalSource::Learned},
        {"the mute's end has come: overdue again", Muted(Branch(Every(24 * H, 8)), T0 + 200 * H), defaults,
         T0 + 200 * H, BranchState::Overdue, 0, IntervalSource::Learned},
        {"a mute that ended long ago: ok", Muted(Branch(Every(24 * H, 8)), T0 - 10 * H), defaults, T0 + H,
         BranchState::Ok, 0, IntervalSource::Learned},
    };
    for (const auto& c : cases) {
        // Each row is judged on its own from its summary, settings and moment alone.
        const auto j = JudgeBranch(c.branch, c.expect, c.now);
        // Comparing the names means a failure prints readable states beside the row's description.
        EXPECT_STREQ(BranchStateName(j.state), BranchStateName(c.state)) << c.what;
        // Rows with interval 0 skip the source check as well, so their source column is never
        // asserted.
        if (c.interval) {
            EXPECT_EQ(j.intervalSeconds, c.interval) << c.what;
            EXPECT_STREQ(IntervalSourceName(j.source), IntervalSourceName(c.source)) << c.what;
        }
    }
}

TEST(BranchState, SaysWhyInWordsAndWhen)
{
    // A learned daily interval gives a grace of 6 h. Late falls at T0+30h and overdue at T0+54h,
    // and 31 h have passed at this moment.
    const auto j = JudgeBranch(Branch(Every(24 * H, 8)), ExpectConfig{}, T0 + 31 * H);
    EXPECT_EQ(j.state, BranchState::Late);
    EXPECT_EQ(j.graceSeconds, 6 * H);
    EXPECT_EQ(j.lastArchiveAt, T0);
    EXPECT_EQ(j.lateAt, T0 + 30 * H);
    EXPECT_EQ(j.overdueAt, T0 + 54 * H);
    EXPECT_EQ(j.detail, "no archive for 31 h (expected every 24 h)");
    // A muted branch with no archives, judged before its mute ends, gives the mute reason as its
    // detail.
    const auto muted = JudgeBranch(Muted(Branch({}), T0 + H), ExpectConfig{}, T0);
    EXPECT_EQ(muted.detail, "shop closed for the holidays");
}

} // namespace
} // namespace linkhub::fleet
