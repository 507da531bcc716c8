#pragma once
// Which of a branch's stored archives may go. Kept: the newest `keepLast`
// good ones, plus the newest good one of each UTC calendar day of the last
// `daily` days, of each week (Monday to Sunday) of the last `weekly` weeks and
// of each month of the last `monthly` months, counting the day, week and month
// of `nowUnix` as the first. The newest good archive is always kept.
//
// A bad archive (one that does not open or restore) counts for nothing: it
// takes no place among the newest, no day, week or month, so a branch whose
// newer archives are bad keeps its good ones as if those were absent. It is
// never chosen for deletion either: when every archive turns bad at once (a
// changed password in the settings, a damaged disk), pruning must not be what
// removes the last copies. An operator removes bad archives.
//
// An archive dated after `nowUnix` (a clock set wrong) is kept.
#include <cstdint>
#include <vector>

namespace linkhub::fleet {

struct RetentionPolicy {
    int keepLast = 7, daily = 14, weekly = 8, monthly = 12;
};

struct StoredArchive {
    std::int64_t id;
    std::int64_t atUnix;
    bool good;
};

// The ids to delete from one branch's archives (any order) at `nowUnix`.
std::vector<std::int64_t> ArchivesToPrune(std::vector<StoredArchive> archives, const RetentionPolicy& policy,
                                          std::int64_t nowUnix);

} // namespace linkhub::fleet
