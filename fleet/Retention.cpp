#include "fleet/Retention.hpp"

#include <algorithm>
#include <set>

namespace linkhub::fleet {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t DayOf(std::int64_t unix) { return FloorDiv(unix, kSecondsPerDay); }

// 1970-01-01 was a Thursday: adding 3 puts every Monday on a multiple of 7.
std::int64_t WeekOf(std::int64_t unix) { return FloorDiv(DayOf(unix) + 3, 7); }

// Months since 0000-03 of the proleptic Gregorian calendar, from the day number
// (the civil-from-days algorithm: eras of 400 years, years starting in March).
std::int64_t MonthOf(std::int64_t unix)
{
    const std::int64_t z = DayOf(unix) + 719468;
    const std::int64_t era = FloorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153; // 0 = March
    const std::int64_t year = yoe + era * 400 + (mp >= 10 ? 1 : 0);
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9; // 1..12
    return year * 12 + month - 1;
}

// Keeps the newest archive of each period among the last `count` periods up to
// the period of now; `sorted` is newest first.
template <typename PeriodOf>
void KeepOnePerPeriod(const std::vector<StoredArchive>& sorted, int count, std::int64_t nowUnix, PeriodOf periodOf,
                      std::set<std::int64_t>& keep)
{
    if (count <= 0)
        return;
    const std::int64_t current = periodOf(nowUnix);
    std::set<std::int64_t> seen;
    for (const StoredArchive& a : sorted) {
        const std::int64_t p = periodOf(a.atUnix);
        if (p > current || p <= current - count)
            continue;
        if (seen.insert(p).second)
            keep.insert(a.id);
    }
}

} // namespace

std::vector<std::int64_t> ArchivesToPrune(std::vector<StoredArchive> archives, const RetentionPolicy& policy,
                                          std::int64_t nowUnix)
{
    std::vector<StoredArchive> good;
    for (const StoredArchive& a : archives)
        if (a.good)
            good.push_back(a);
    std::sort(good.begin(), good.end(), [](const StoredArchive& a, const StoredArchive& b) {
        return a.atUnix != b.atUnix ? a.atUnix > b.atUnix : a.id > b.id;
    });

    std::set<std::int64_t> keep;
    if (!good.empty())
        keep.insert(good.front().id);
    for (std::size_t i = 0; i < good.size() && static_cast<std::int64_t>(i) < policy.keepLast; ++i)
        keep.insert(good[i].id);
    for (const StoredArchive& a : good)
        if (a.atUnix > nowUnix)
            keep.insert(a.id);
    KeepOnePerPeriod(good, policy.daily, nowUnix, DayOf, keep);
    KeepOnePerPeriod(good, policy.weekly, nowUnix, WeekOf, keep);
    KeepOnePerPeriod(good, policy.monthly, nowUnix, MonthOf, keep);

    std::vector<std::int64_t> prune;
    for (const StoredArchive& a : good)
        if (!keep.count(a.id))
            prune.push_back(a.id);
    return prune;
}

} // namespace linkhub::fleet
