/*
 * Runs the scheduled restore tests: picks branches, restores each one's newest good archive into
 * the scratch database through RestoreToMysql, compares the rows with the catalog's and records
 * the outcome. RunIfDue gates a round on an in-memory retry time and on the catalog fact of when
 * the last chosen round began; RunRound walks the branches and stops at the first scratch-database
 * problem. TestBranch prepares the scratch database, marks in a second catalog fact that tables
 * may exist, restores, then drops them and clears the mark. Those two facts are the state that
 * survives restarts and crashes.
 */
#include "fleet/RestoreRound.hpp"

#include "db/TableLoad.hpp"
#include "fleet/Report.hpp"
#include "platform/Error.hpp"

#include <algorithm>
#include <chrono>

namespace linkhub::fleet {

namespace {

// The catalog's facts of the tests: when the last round began, and which
// test may have left its tables in the scratch database (empty: none).
constexpr const char* kRoundFact = "restore_test_round";
// Non-empty while a test's tables may exist; PrepareScratch tells leftovers of ours from foreign
// tables by it.
constexpr const char* kTablesFact = "restore_test_tables";

const std::vector<std::string> kTables = {"gnledger", "items"};

// Wait after a stopped round, capped at every_hours in RunRound.
constexpr std::int64_t kRetrySeconds = 3600;

std::string Rows(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : std::string("-"); }

db::LoadServer ServerOf(const MysqlTarget& t) { return {t.host, t.port, t.user, t.password, t.database}; }

std::string Names(const std::vector<std::string>& tables)
{
    std::string out;
    for (const auto& t : tables)
        out += (out.empty() ? "" : " and ") + t;
    return out;
}

} // namespace

// Branches without a good archive are left out; a branch whose recorded last test is not ok goes
// to `failed`, all of which are taken.
std::vector<std::string> ChooseForRestoreTest(const std::vector<BranchSummary>& branches, int sharePercent)
{
    std::vector<const BranchSummary*> failed, others;
    for (const auto& b : branches) {
        if (!b.lastGood)
            continue;
        (b.lastRestoreOk && !*b.lastRestoreOk ? failed : others).push_back(&b);
    }
    const std::size_t testable = failed.size() + others.size();
    // Ceiling of the percentage: 25 testable at 10% gives (250 + 99) / 100 = 3, raised to 10
    // below, then capped at the size of `others`.
    const std::size_t share = (testable * static_cast<std::size_t>(std::clamp(sharePercent, 0, 100)) + 99) / 100;
    // Never more than others.size(), so the partial_sort range below stays valid.
    const std::size_t count = std::min(others.size(), std::max<std::size_t>(share, 10));
    // Never tested (no time) before the oldest test; a name breaks a tie, so
    // a round is the same whoever asks.
    const auto older = [](const BranchSummary* a, const BranchSummary* b) {
        // A branch never tested counts as -1 and sorts before any tested one.
        const std::int64_t ta = a->lastRestoreOk ? a->lastRestoreAt : -1;
        const std::int64_t tb = b->lastRestoreOk ? b->lastRestoreAt : -1;
        return ta != tb ? ta < tb : a->branch < b->branch;
    };
    std::sort(failed.begin(), failed.end(), older);
    std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(count), others.end(), older);
    std::vector<std::string> out;
    out.reserve(failed.size() + count);
    for (const auto* b : failed)
        out.push_back(b->branch);
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(others[i]->branch);
    return out;
}

// With `id` set, only that archive can be chosen and `until` is ignored; an id that is pruned, not
// good or absent gives nothing.
std::optional<ArchiveRow> ChooseArchive(const std::vector<ArchiveRow>& archives, std::optional<std::int64_t> until,
                                        std::optional<std::int64_t> id)
{
    std::optional<ArchiveRow> chosen;
    for (const auto& a : archives) {
        if (a.outcome != Outcome::Good || a.prunedAt)
            continue;
        if (id) {
            if (a.id == *id)
                chosen = a;
        } else if (!until || a.receivedAt <= *until) {
            chosen = a; // oldest first: the last one that fits is the newest
        }
    }
    return chosen;
}

RestoreVerdict CompareRows(const RestoreCounts& counts, const ArchiveRow& archive)
{
    RestoreVerdict v;
    // Optionals compare as wholes: both empty matches, while a count against an empty one fails.
    v.ok = counts.gnledgerRows == archive.gnledgerRows && counts.itemsRows == archive.itemsRows;
    v.detail = "gnledger " + Rows(counts.gnledgerRows) + " rows, items " + Rows(counts.itemsRows) +
               " rows (the catalog: " + Rows(archive.gnledgerRows) + ", " + Rows(archive.itemsRows) + ")";
    return v;
}

// Any exception, including a failed login, becomes the returned message instead of propagating.
std::string ScratchProblem(const MysqlTarget& scratch)
{
    try {
        db::TableLoader loader(ServerOf(scratch));
        if (const auto existing = loader.ExistingTables(kTables); !existing.empty())
            return "the scratch database " + scratch.database + " already has " + Names(existing) +
                   ": a restore test needs it without them";
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

RestoreTester::RestoreTester(RestoreTestSettings settings, Catalog& catalog, const Clock& clock, Log log)
    : settings_(std::move(settings)), catalog_(catalog), clock_(clock), log_(std::move(log))
{
}

RestoreRoundReport RestoreTester::RunIfDue(const std::atomic<bool>* stop)
{
    const std::int64_t now = clock_.NowSeconds();
    // retryAt_ starts at 0, so a new tester is never held back by it.
    if (now < retryAt_)
        return {};
    const std::string last = catalog_.Fact(kRoundFact).value_or("");
    // With every_hours 24 and the last round begun at 1000, now 87000 gives 86000 < 86400: not due
    // yet.
    if (!last.empty() && now - std::stoll(last) < static_cast<std::int64_t>(settings_.everyHours) * 3600)
        return {};
    return RunRound({}, stop);
}

RestoreRoundReport RestoreTester::RunRound(std::vector<std::string> branches, const std::atomic<bool>* stop)
{
    RestoreRoundReport report;
    report.ran = true;
    const std::int64_t began = clock_.NowSeconds();
    // Only a round that chose its own branches moves the schedule; a round of named branches
    // leaves the round fact alone.
    const bool chosen = branches.empty();
    if (chosen)
        branches = ChooseForRestoreTest(catalog_.Branches(), settings_.share);
    log_("restore tests: " + std::to_string(branches.size()) + (branches.size() == 1 ? " branch" : " branches") +
         " into " + settings_.scratch.database + " on " + settings_.scratch.host);
    for (const auto& branch : branches) {
        // Checked only between branches; a test under way runs to its end.
        if (stop && *stop)
            break;
        const Result r = TestBranch(branch, report.problem);
        if (r == Result::Passed)
            ++report.passed;
        else if (r == Result::Failed)
            ++report.failed;
        // A branch tested before the problem keeps its recorded result; the remaining branches are
        // not tried.
        if (!report.problem.empty())
            break;
    }
    if (!report.problem.empty()) {
        // With every_hours 24 this is an hour after the round began; the round fact is not set, so
        // once retryAt_ passes RunIfDue finds the round due again.
        retryAt_ = began +
                   std::min<std::int64_t>(kRetrySeconds, static_cast<std::int64_t>(settings_.everyHours) * 3600);
        log_("restore tests stopped: " + report.problem + " (no branch marked; tried again at " + IsoUtc(retryAt_) +
             ")");
        catalog_.RecordEvent({began, "", "restore-test", "restore tests stopped: " + report.problem});
        return report;
    }
    if (chosen)
        catalog_.SetFact(kRoundFact, std::to_string(began));
    log_("restore tests: " + std::to_string(report.passed) + " passed, " + std::to_string(report.failed) + " failed");
    return report;
}

std::string RestoreTester::PrepareScratch()
{
    try {
        db::TableLoader loader(ServerOf(settings_.scratch));
        const auto existing = loader.ExistingTables(kTables);
        if (existing.empty())
            return {};
        // An empty fact means no test of ours was loading, so the tables belong to someone else
        // and are left alone.
        const std::string ours = catalog_.Fact(kTablesFact).value_or("");
        if (ours.empty())
            return "the scratch database " + settings_.scratch.database + " already has " + Names(existing) +
                   ", not made by a restore test: drop them, or name an empty database in [restore_test] database";
        // A test of ours was cut short after it began loading: its tables.
        for (const auto& t : existing)
            loader.DropTable(t);
        log_("restore tests: dropped " + Names(existing) + " left in " + settings_.scratch.database +
             " by an unfinished test (" + ours + ")");
        // Cleared only after every drop succeeded; a failed drop throws first and keeps the mark
        // for the next attempt.
        catalog_.SetFact(kTablesFact, "");
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

bool RestoreTester::DropScratchTables(std::string& problem)
{
    try {
        db::TableLoader loader(ServerOf(settings_.scratch));
        // Nothing else has these tables here (checked before the test began).
        for (const auto& t : loader.ExistingTables(kTables))
            loader.DropTable(t);
        // Likewise cleared only after the drops, so tables that could not be dropped are still
        // recognised as ours later.
        catalog_.SetFact(kTablesFact, "");
        return true;
    } catch (const std::exception& e) {
        problem = std::string("the tables of the test could not be dropped: ") + e.what();
        return false;
    }
}

RestoreTester::Result RestoreTester::TestBranch(const std::string& branch, std::string& problem)
{
    const auto archive = ChooseArchive(catalog_.ArchivesOf(branch), std::nullopt, std::nullopt);
    if (!archive) {
        log_("restore test of " + branch + ": no stored good archive, nothing to test");
        return Result::Skipped;
    }
    // Run before every branch, so leftovers of an earlier crash or test are cleared first.
    if (problem = PrepareScratch(); !problem.empty())
        return Result::Skipped;

    RestoreTestRow row;
    row.archiveId = archive->id;
    row.at = clock_.NowSeconds();
    const auto started = std::chrono::steady_clock::now();
    const auto password = settings_.passwordOf(branch);
    // Without a password no restore is attempted and no tables fact is set; the detail says why.
    if (!password) {
        row.detail = "no archive password is set for branch " + branch;
    } else {
        // Set before loading begins, so a crash mid-load leaves a marker that PrepareScratch acts
        // on.
        catalog_.SetFact(kTablesFact, branch + ", archive " + std::to_string(archive->id));
        try {
            const RestoreCounts counts = RestoreToMysql(settings_.home / archive->path, *password, settings_.scratch);
            const RestoreVerdict verdict = CompareRows(counts, *archive);
            row.ok = verdict.ok;
            row.detail = verdict.detail;
        } catch (const std::exception& e) {
            row.detail = e.what();
        }
    }
    // Measured on the steady clock, so a wall-clock change cannot distort it; `at` comes from the
    // injected clock.
    row.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    // Runs after passing tests too; a failed drop sets `problem`, but a passed test is still
    // recorded below.
    const bool dropped = DropScratchTables(problem);
    if (!row.ok) {
        // A failure the scratch database caused (it went away) or retention
        // (it deleted the file meanwhile) is not the archive's.
        if (!dropped)
            return Result::Skipped;
        // Re-read from the catalog: an archive gone or pruned since it was chosen is not held
        // against the branch.
        if (const auto now = catalog_.Archive(archive->id); !now || now->prunedAt) {
            log_("restore test of " + branch + ": archive " + std::to_string(archive->id) +
                 " was deleted by retention meanwhile; not counted");
            return Result::Skipped;
        }
    }
    catalog_.RecordRestoreTest(branch, row);
    log_("restore test of " + branch + ", archive " + std::to_string(archive->id) + " (received " +
         IsoUtc(archive->receivedAt) + "): " + (row.ok ? "passed" : "FAILED") + " in " +
         std::to_string(*row.durationMs) + " ms: " + row.detail);
    return row.ok ? Result::Passed : Result::Failed;
}

} // namespace linkhub::fleet
