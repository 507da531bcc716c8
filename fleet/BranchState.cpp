/*
 * Turns what the catalog knows of a branch, the [expect] settings and a given moment into a
 * judgement. It picks the interval (set, else learned from archive gaps, else the default) and
 * derives the grace and the late and overdue moments from the newest archive. It then takes the
 * first state whose rule holds, in a fixed order. It also names states and interval sources, and
 * lists the states worst first.
 */
#include "fleet/BranchState.hpp"

#include <algorithm>

namespace linkhub::fleet {

namespace {

constexpr std::int64_t kHour = 3600;

// "31 h", "2 d 4 h", "40 min": enough to read at a glance.
std::string Span(std::int64_t seconds)
{
    // A moment before its start reads as "0 min".
    if (seconds < 0)
        seconds = 0;
    if (seconds < kHour)
        return std::to_string(seconds / 60) + " min";
    // Examples: 2400 s gives "40 min"; 111600 s (31 h, under 48 h) gives "31 h"; 187200 s is 52 h,
    // so 52 / 24 = 2 and 52 % 24 = 4 give "2 d 4 h".
    if (seconds < 48 * kHour)
        return std::to_string(seconds / kHour) + " h";
    const std::int64_t hours = seconds / kHour;
    return std::to_string(hours / 24) + " d " + std::to_string(hours % 24) + " h";
}

// The median of the gaps between the archives (newest first).
std::int64_t MedianGap(const std::vector<std::int64_t>& times)
{
    std::vector<std::int64_t> gaps;
    // The times run newest first, so each gap is the earlier entry minus the later one; a gap from
    // times out of order counts as 0. JudgeBranch calls this only with at least three times.
    for (std::size_t i = 1; i < times.size() && gaps.size() < kRecentArchives - 1; ++i)
        gaps.push_back(std::max<std::int64_t>(0, times[i - 1] - times[i]));
    std::sort(gaps.begin(), gaps.end());
    const std::size_t n = gaps.size();
    // An even count takes the mean of the two middle gaps, rounded down: gaps 3, 5, 7, 9 give (5 +
    // 7) / 2 = 6.
    return n % 2 ? gaps[n / 2] : (gaps[n / 2 - 1] + gaps[n / 2]) / 2;
}

} // namespace

const char* BranchStateName(BranchState state)
{
    switch (state) {
    case BranchState::Ok: return "ok";
    case BranchState::Uploading: return "uploading";
    case BranchState::Late: return "late";
    case BranchState::Overdue: return "overdue";
    case BranchState::StuckUpload: return "stuck upload";
    case BranchState::NeverCollected: return "never collected";
    case BranchState::Failing: return "failing";
    case BranchState::Muted: return "muted";
    }
    return "?";
}

const std::vector<BranchState>& StatesWorstFirst()
{
    static const std::vector<BranchState> order = {BranchState::Failing,        BranchState::Overdue,
                                                   BranchState::StuckUpload,    BranchState::Late,
                                                   BranchState::NeverCollected, BranchState::Muted,
                                                   BranchState::Uploading,      BranchState::Ok};
    return order;
}

const char* IntervalSourceName(IntervalSource source)
{
    switch (source) {
    case IntervalSource::Set: return "set";
    case IntervalSource::Learned: return "learned";
    case IntervalSource::Default: return "default";
    }
    return "?";
}

BranchJudgement JudgeBranch(const BranchSummary& b, const ExpectConfig& expect, std::int64_t now)
{
    BranchJudgement j;
    // An interval set for the branch wins even when enough archives exist to learn one.
    if (const auto hours = expect.HoursFor(b.branch)) {
        j.intervalSeconds = *hours * kHour;
        j.source = IntervalSource::Set;
    } else if (b.recentArchives.size() >= 3) {
        j.intervalSeconds = MedianGap(b.recentArchives);
        j.source = IntervalSource::Learned;
    } else {
        j.intervalSeconds = expect.hours * kHour;
        j.source = IntervalSource::Default;
    }
    // A 24 h interval gets 6 h of grace, so it is late 30 h and overdue 54 h after the last
    // archive; a 4 h interval gets the 2 h floor.
    j.graceSeconds = std::max<std::int64_t>(2 * kHour, j.intervalSeconds / 4);
    // With no archive, lateAt and overdueAt stay 0, but the never-collected branch below is chosen
    // before they are compared.
    if (!b.recentArchives.empty()) {
        j.lastArchiveAt = b.recentArchives.front();
        j.lateAt = j.lastArchiveAt + j.intervalSeconds + j.graceSeconds;
        j.overdueAt = j.lastArchiveAt + 2 * j.intervalSeconds + j.graceSeconds;
    }
    const std::string expected = "expected every " + Span(j.intervalSeconds);

    if (b.mutedUntil && now < *b.mutedUntil) {
        j.state = BranchState::Muted;
        j.detail = b.muteReason;
    } else if (b.State() == "failing") {
        j.state = BranchState::Failing;
        j.detail = b.lastFailureReason;
    } else if (b.lastRestoreOk && !*b.lastRestoreOk) {
        j.state = BranchState::Failing;
        j.detail = "restore test failed: " + b.lastRestoreDetail;
    } else if (b.uploadSeenAt && now - b.partGrewAt >= expect.stuckHours * kHour) {
        j.state = BranchState::StuckUpload;
        j.detail = "its upload has not grown for " + Span(now - b.partGrewAt);
    } else if (b.uploadSeenAt) {
        j.state = BranchState::Uploading;
    } else if (b.recentArchives.empty()) {
        j.state = BranchState::NeverCollected;
    } else if (now > j.overdueAt) {
        j.state = BranchState::Overdue;
        j.detail = "no archive for " + Span(now - j.lastArchiveAt) + " (" + expected + ")";
    } else if (now > j.lateAt) {
        j.state = BranchState::Late;
        j.detail = "no archive for " + Span(now - j.lastArchiveAt) + " (" + expected + ")";
    } else {
        j.state = BranchState::Ok;
    }
    return j;
}

} // namespace linkhub::fleet
