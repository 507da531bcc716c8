#pragma once
// What `branches` and `status` print, from the catalog: JSON for programs,
// one line a branch for people.
#include "fleet/Catalog.hpp"

#include <cstdint>
#include <string>

namespace linkhub::fleet {

// 2026-12-13T15:38:00Z
std::string IsoUtc(std::int64_t seconds);

// An array, one object per branch: branch, state, last_good {at, bytes,
// sha256, rows {gnledger, items}, path} or null, last_failure {at, reason}
// or null, versions, uploading {since, age_seconds} or null.
std::string BranchesJson(Catalog& catalog, std::int64_t now);
std::string BranchesText(Catalog& catalog, std::int64_t now);

// The fleet as a whole: 0 ok, 1 warning (a branch never collected, a claim
// waiting), 2 a branch failing, 3 nothing collected yet.
struct FleetStatus {
    int code = 3;
    std::string state; // ok, warning, failing, no data yet
    int branches = 0, ok = 0, failing = 0, neverCollected = 0, waitingClaims = 0;
    std::int64_t lastCollected = 0;
};
FleetStatus StatusOf(Catalog& catalog);
std::string StatusJson(const FleetStatus& status);
std::string StatusText(const FleetStatus& status);

} // namespace linkhub::fleet
