#pragma once
// /metrics in the Prometheus text format: each branch's last good archive,
// its size, rows and state, its last restore test (when, passed, how long)
// with the fleet's counts by that test, and the collector's own health. The health is
// kept in the catalog's facts after each poll, so that a page served by
// another process (`linkhub-fleet serve`) shows it too.
#include "fleet/Catalog.hpp"
#include "fleet/FleetConfig.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linkhub::fleet {

struct PollFacts {
    bool failed = false;
    int downloads = 0; // archives taken this poll (stored, repeated or quarantined)
    int failures = 0;  // steps that failed this poll
    int waiting = -1;  // entries in the customer directory (-1: no listing)
};
// Counts the poll into the collector's totals.
void RecordPoll(Catalog& catalog, const PollFacts& poll, std::int64_t now);

// A label value as the exposition format quotes it: \\, \" and \n.
std::string MetricLabel(std::string_view value);

std::string MetricsText(Catalog& catalog, const std::vector<BranchSummary>& branches, const ExpectConfig& expect,
                        std::int64_t now);

} // namespace linkhub::fleet
