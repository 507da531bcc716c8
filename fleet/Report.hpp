#pragma once
// What `branches` and `status` print, from the catalog: JSON for programs,
// one line a branch for people.
#include "fleet/Catalog.hpp"
#include "fleet/FleetConfig.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace linkhub::fleet {

// 2026-12-13T15:38:00Z
std::string IsoUtc(std::int64_t seconds);
// 2026-12-13 (the end of that day), 2026-12-13T15:00[:00][Z] (UTC), or
// seconds since 1970; nothing for anything else, a day the calendar lacks too.
std::optional<std::int64_t> ParseUtcTime(const std::string& text);

// An array, one object per branch: branch, state (fleet/BranchState.hpp),
// state_detail, last_good {at, bytes, sha256, rows {gnledger, items}, path}
// or null, last_failure {at, reason} or null, versions, uploading {since,
// age_seconds, bytes, last_grew} or null, last_archive (time or null),
// expect {interval_seconds, source, grace_seconds, late_at, overdue_at},
// muted {until, reason} or null, last_restore_test {at, ok, duration_ms,
// archive_id, detail} or null.
std::string BranchesJson(Catalog& catalog, const ExpectConfig& expect, std::int64_t now);
std::string BranchesJson(const std::vector<BranchSummary>& branches, const ExpectConfig& expect, std::int64_t now);
// One branch's object of that array (as dump(2) writes it).
std::string BranchJson(const BranchSummary& branch, const ExpectConfig& expect, std::int64_t now);
std::string BranchesText(Catalog& catalog, const ExpectConfig& expect, std::int64_t now);

// The fleet as a whole: 0 ok, 1 warning (a branch late, with a stuck upload
// or never collected, a claim waiting), 2 a branch failing or overdue, 3
// nothing collected yet. Muted branches count for nothing.
struct FleetStatus {
    int code = 3;
    std::string state; // ok, warning, failing, no data yet
    int branches = 0, ok = 0, failing = 0, neverCollected = 0, waitingClaims = 0;
    std::map<std::string, int> states; // branches in each state, every state named
    std::int64_t lastCollected = 0;
    // By each branch's last restore test; untested: has a good archive, never tested.
    int restorePassed = 0, restoreFailed = 0, restoreUntested = 0;
    std::int64_t lastRestoreTest = 0;
};
FleetStatus StatusOf(Catalog& catalog, const ExpectConfig& expect, std::int64_t now);
// Where a branch stands by its last restore test, as those counts take it:
// Nothing for a branch without a good archive and never tested.
enum class RestoreStanding { Passed, Failed, Untested, Nothing };
RestoreStanding RestoreStandingOf(const BranchSummary& branch);
// The same from branches already read (no claims counted).
FleetStatus StatusOf(const std::vector<BranchSummary>& branches, const ExpectConfig& expect, std::int64_t now);
std::string StatusJson(const FleetStatus& status);
std::string StatusText(const FleetStatus& status);

} // namespace linkhub::fleet
