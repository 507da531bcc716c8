#pragma once
// Where a branch stands at a moment: from what the catalog knows of it (its
// archives, its upload, its restore tests, the vendor's mute), the [expect]
// settings and the time. Nothing here reads a clock or a file, so the rules
// can be checked at any moment one likes.
//
// In order, the first that holds:
//   muted            the vendor muted it, and the end date has not come
//   failing          its newest archive is bad, or its last restore test failed
//   stuck upload     a .part has not grown for [expect] stuck_hours
//   uploading        a .part is growing
//   never collected  nothing has come from it yet
//   overdue          nothing for twice its interval plus the grace
//   late             nothing for its interval plus the grace
//   ok
// The interval is the one [expect] sets for the branch (or its pattern), else
// the median of its last 7 gaps between archives, else (fewer than 3
// archives) [expect] hours. The grace is the larger of 2 hours and a quarter
// of the interval.
#include "fleet/Catalog.hpp"
#include "fleet/FleetConfig.hpp"

#include <cstdint>
#include <string>

namespace linkhub::fleet {

enum class BranchState { Ok, Uploading, Late, Overdue, StuckUpload, NeverCollected, Failing, Muted };

// "ok", "uploading", "late", "overdue", "stuck upload", "never collected", "failing", "muted".
const char* BranchStateName(BranchState state);
// Every state, the worst first: the order of a list that puts trouble on top.
const std::vector<BranchState>& StatesWorstFirst();

enum class IntervalSource { Set, Learned, Default };
const char* IntervalSourceName(IntervalSource source); // "set", "learned", "default"

struct BranchJudgement {
    BranchState state = BranchState::NeverCollected;
    std::int64_t intervalSeconds = 0;
    IntervalSource source = IntervalSource::Default;
    std::int64_t graceSeconds = 0;
    std::int64_t lastArchiveAt = 0; // 0: none yet
    std::int64_t lateAt = 0;        // the moment it becomes late (0: no archive to count from)
    std::int64_t overdueAt = 0;
    // A few words on why, for a person ("no archive for 31 h (expected every 24 h)").
    std::string detail;
};

BranchJudgement JudgeBranch(const BranchSummary& branch, const ExpectConfig& expect, std::int64_t now);

} // namespace linkhub::fleet
