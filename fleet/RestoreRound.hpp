#pragma once
// Scheduled restore tests. Every [restore_test] every_hours a round restores
// the newest good archive of some branches into the scratch database (the
// same restore as `restore --to`), compares the rows each table took with the
// rows the catalog recorded when the archive was verified, records when, how
// long and the result, and drops the tables again. A failed test makes the
// branch `failing` (fleet/BranchState.hpp); the alerts tell it like any
// other change.
//
// Which branches a round takes: every branch whose last test failed (it stays
// failing until a test passes, so it is tried again each round), and besides
// them `share` percent of the branches with a good archive, at least 10 (all
// of them when there are fewer), the least recently tested first (never
// tested before any).
//
// The scratch database holds nobody's data but the tests': a test begins only
// when it has neither gnledger nor items — unless the catalog says a test of
// ours was cut short there (a crash, a kill) and left them, which are then
// dropped. A scratch database that cannot be reached, or that holds those
// tables otherwise, says nothing about the branches: the round stops, no
// branch is marked, and the next attempt comes an hour later.
#include "fleet/Catalog.hpp"
#include "fleet/Restore.hpp"
#include "platform/Clock.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace linkhub::fleet {

// The branches of one round, in the order they are tested.
std::vector<std::string> ChooseForRestoreTest(const std::vector<BranchSummary>& branches, int sharePercent);

// The good archive of a branch that a restore takes (archives oldest first,
// as ArchivesOf gives them): archive `id`, else the newest received at or
// before `until`, else the newest; pruned ones never.
std::optional<ArchiveRow> ChooseArchive(const std::vector<ArchiveRow>& archives, std::optional<std::int64_t> until,
                                        std::optional<std::int64_t> id);

// A restore's rows against the catalog's: passed when each table took the
// rows recorded for its packet (a table without a packet neither).
struct RestoreVerdict {
    bool ok = false;
    std::string detail; // "gnledger 3004 rows, items 1203 rows (the catalog: 3004, 1203)"
};
RestoreVerdict CompareRows(const RestoreCounts& counts, const ArchiveRow& archive);

// For `check`: empty when the scratch database takes a login and holds
// neither gnledger nor items; else what is wrong.
std::string ScratchProblem(const MysqlTarget& scratch);

struct RestoreTestSettings {
    MysqlTarget scratch; // with its password
    int everyHours = 24;
    int share = 10;
    std::filesystem::path home; // the fleet's directory: stored paths are relative to it
    std::function<std::optional<std::string>(const std::string& branch)> passwordOf;
};

struct RestoreRoundReport {
    bool ran = false; // a round was due and began
    int passed = 0, failed = 0;
    std::string problem; // what stopped the round (the scratch database); empty: nothing did
};

class RestoreTester {
public:
    using Log = std::function<void(const std::string& line)>;
    RestoreTester(RestoreTestSettings settings, Catalog& catalog, const Clock& clock, Log log);

    // A round, when every_hours have passed since the last one began (at
    // once when none has; an hour after a round the scratch database
    // stopped). Between two branches `stop` ends it.
    RestoreRoundReport RunIfDue(const std::atomic<bool>* stop = nullptr);
    // A round now, of `branches` (empty: the choice above), due or not.
    RestoreRoundReport RunRound(std::vector<std::string> branches, const std::atomic<bool>* stop = nullptr);

private:
    enum class Result { Passed, Failed, Skipped };
    // `problem` set: the round cannot go on (the test may still have been recorded).
    Result TestBranch(const std::string& branch, std::string& problem);
    // Empty when the scratch database is ready (leftovers of ours dropped);
    // else why it is not.
    std::string PrepareScratch();
    // Drops what a test made; false (and `problem` set) when the database
    // could not be reached.
    bool DropScratchTables(std::string& problem);

    RestoreTestSettings settings_;
    Catalog& catalog_;
    const Clock& clock_;
    Log log_;
    std::int64_t retryAt_ = 0;
};

} // namespace linkhub::fleet
