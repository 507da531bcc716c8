// The retention rules on one branch's archives, case by case, at a fixed now.
#include "fleet/Retention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace linkhub::fleet {
namespace {

// "YYYY-MM-DD HH:MM:SS" (UTC) to seconds since 1970, independently of the
// code under test: days counted year by year, month by month.
std::int64_t At(const std::string& text)
{
    // Fixed offsets: year at 0–3, month 5–6, day 8–9, hour 11–12, minute 14–15, second 17–18.
    // Nothing is checked, so every time text in this file must keep exactly that layout.
    const int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(5, 2)), d = std::stoi(text.substr(8, 2));
    const int hh = std::stoi(text.substr(11, 2)), mm = std::stoi(text.substr(14, 2)),
              ss = std::stoi(text.substr(17, 2));
    // Gregorian rule: a year divisible by 4 is leap unless divisible by 100, and then only if
    // divisible by 400.
    auto leap = [](int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; };
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::int64_t days = 0;
    // Worked example: for "1970-03-01 00:00:00" this loop adds nothing, the month loop adds 31 +
    // 28 = 59 days, the day adds 0, so the result is 59 * 86400 = 5,097,600.
    for (int year = 1970; year < y; ++year)
        days += leap(year) ? 366 : 365;
    for (int month = 1; month < m; ++month)
        days += kDays[month - 1] + (month == 2 && leap(y) ? 1 : 0);
    days += d - 1;
    // days is 64-bit, so the product stays 64-bit; the hour, minute and second terms are small
    // enough for int.
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

// One archive as a case lists it: its id, its time as text for At, and whether it is good; good
// defaults to true, so most entries give only two fields.
struct A {
    std::int64_t id;
    const char* at;
    bool good = true;
};

// The ids are sorted so the comparison with each case's expected list does not depend on the order
// ArchivesToPrune returns them in.
std::vector<std::int64_t> Prune(const std::vector<A>& list, RetentionPolicy policy, const char* now)
{
    std::vector<StoredArchive> archives;
    for (const A& a : list)
        archives.push_back({a.id, At(a.at), a.good});
    std::vector<std::int64_t> ids = ArchivesToPrune(archives, policy, At(now));
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(FleetRetention, EachRuleKeepsWhatItSays)
{
    // Now is 2026-12-13 12:00, a Sunday: its week runs from Monday 2026-12-07.
    struct Case {
        const char* what;
        RetentionPolicy policy;
        std::vector<A> archives;
        std::vector<std::int64_t> pruned;
        // The shared now, a Sunday; only the turn-of-year case gives its own.
        const char* at = "2026-12-13 12:00:00";
    };
    // Going by the case names, the policy's four values are read as the number of newest archives,
    // days, weeks and months kept. Example, the days case with 3: today keeps 8 (10:00), the 12th
    // keeps 6, the 11th keeps 5 (23:59:59), so 1, 2, 3, 4 and 7 go.
    const Case cases[] = {
        {"nothing stored", {}, {}, {}},
        {"the newest keep_last",
         {3, 0, 0, 0},
         {{1, "2026-12-13 07:00:00"},
          {2, "2026-12-13 08:00:00"},
          {3, "2026-12-13 09:00:00"},
          {4, "2026-12-13 10:00:00"},
          {5, "2026-12-13 11:00:00"}},
         {1, 2}},
        {"the newest of each of the last days, today the first",
         {0, 3, 0, 0},
         {{1, "2026-12-09 10:00:00"},
          {2, "2026-12-10 08:00:00"},
          {3, "2026-12-10 10:00:00"},
          {4, "2026-12-11 08:00:00"},
          {5, "2026-12-11 23:59:59"},
          {6, "2026-12-12 00:00:00"},
          {7, "2026-12-13 08:00:00"},
          {8, "2026-12-13 10:00:00"}},
         {1, 2, 3, 4, 7}},
        {"weeks run Monday to Sunday",
         {0, 0, 2, 0},
         {{1, "2026-11-29 10:00:00"},
          {2, "2026-11-30 10:00:00"},
          {3, "2026-12-06 10:00:00"},
          {4, "2026-12-07 00:00:00"},
          {5, "2026-12-13 10:00:00"}},
         {1, 2, 4}},
        {"months of the calendar",
         {0, 0, 0, 3},
         {{1, "2026-09-30 10:00:00"},
          {2, "2026-10-15 10:00:00"},
          {3, "2026-10-31 23:59:59"},
          {4, "2026-11-01 00:00:00"},
          {5, "2026-11-30 23:59:00"},
          {6, "2026-12-01 10:00:00"}},
         {1, 2, 4}},
        {"months across the turn of the year",
         {0, 0, 0, 2},
         {{1, "2026-12-01 10:00:00"}, {2, "2026-12-31 10:00:00"}, {3, "2027-01-05 10:00:00"}},
         {1},
         "2027-01-10 12:00:00"},
        {"the newest good one whatever the policy",
         {0, 0, 0, 0},
         {{1, "2026-12-11 10:00:00"}, {2, "2026-12-12 10:00:00"}, {3, "2026-12-13 10:00:00"}},
         {1, 2}},
        {"newer bad archives take no place",
         {2, 0, 0, 0},
         {{1, "2026-12-09 10:00:00"},
          {2, "2026-12-10 10:00:00"},
          {3, "2026-12-11 10:00:00"},
          {4, "2026-12-12 10:00:00", false},
          {5, "2026-12-13 10:00:00", false}},
         {1}},
        {"bad archives take no day either",
         {0, 2, 0, 0},
         {{1, "2026-12-12 08:00:00"},
          {2, "2026-12-12 10:00:00", false},
          {3, "2026-12-13 08:00:00"},
          {4, "2026-12-13 09:00:00"},
          {5, "2026-12-13 10:00:00", false}},
         {3}},
        {"bad archives only: nothing goes",
         {0, 0, 0, 0},
         {{1, "2026-12-12 10:00:00", false}, {2, "2026-12-13 10:00:00", false}},
         {}},
        {"an archive from the future stays",
         {1, 0, 0, 0},
         {{1, "2026-12-13 10:00:00"}, {2, "2026-12-13 11:00:00"}, {3, "2026-12-14 10:00:00"}},
         {1, 2}},
    };
    // The case's name is printed with any mismatch, so a failure names its rule.
    for (const Case& c : cases)
        EXPECT_EQ(Prune(c.archives, c.policy, c.at), c.pruned) << c.what;
}

TEST(FleetRetention, TheDefaultPolicyOverMoreThanAYearOfDailyArchives)
{
    // One archive a day at 10:00 for 400 days up to Sunday 2026-12-13.
    std::vector<StoredArchive> archives;
    const std::int64_t last = At("2026-12-13 10:00:00");
    // i is both the id and the number of days before the last archive, so id 0 is the newest and
    // id 399 the oldest.
    for (std::int64_t i = 0; i < 400; ++i)
        archives.push_back({i, last - i * 86400, true});
    // A default-constructed policy: the test's expected lists below pin down what its defaults
    // keep.
    const std::vector<std::int64_t> pruned = ArchivesToPrune(archives, RetentionPolicy{}, At("2026-12-13 12:00:00"));

    std::vector<std::string> kept;
    for (const StoredArchive& a : archives)
        if (std::find(pruned.begin(), pruned.end(), a.id) == pruned.end())
            kept.push_back(std::to_string(a.atUnix));
    std::vector<std::string> expected;
    // 14 days: 2026-12-13 back to 2026-11-30 (covering the last 7 as well).
    for (std::int64_t i = 0; i < 14; ++i)
        expected.push_back(std::to_string(last - i * 86400));
    // 8 weeks: the Sundays before those days.
    for (const char* d : {"2026-11-29", "2026-11-22", "2026-11-15", "2026-11-08", "2026-11-01", "2026-10-25"})
        expected.push_back(std::to_string(At(std::string(d) + " 10:00:00")));
    // 12 months: the last day of each month before.
    for (const char* d : {"2026-10-31", "2026-09-30", "2026-08-31", "2026-07-31", "2026-06-30", "2026-05-31",
                          "2026-04-30", "2026-03-31", "2026-02-28", "2026-01-31"})
        expected.push_back(std::to_string(At(std::string(d) + " 10:00:00")));
    // Both lists hold timestamps of equal digit count, so sorting the strings orders them as
    // numbers and the two compare element by element.
    std::sort(kept.begin(), kept.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
    // 30 kept = 14 days + 6 more Sundays + 10 more month-ends: the 14 days already hold the newest
    // of two weeks (from 11-30 and 12-07) and of December and November, making 8 weeks and 12
    // months.
    EXPECT_EQ(pruned.size(), 400u - 30u);
}

} // namespace
} // namespace linkhub::fleet
