/*
 * Renders branch and fleet status as JSON and text. Each branch is judged by JudgeBranch at `now`
 * against the expected interval, and BranchJson, BranchesText and StatusOf build on that judgement
 * and the BranchSummary rows. StatusOf folds the judgements into one code and state word (0 ok, 1
 * warning, 2 failing, 3 no data yet); its catalog overload also downgrades an ok fleet to warning
 * while claims stay open. Times print as ISO 8601 UTC, and ParseUtcTime reads them or epoch
 * seconds back.
 */
#include "fleet/Report.hpp"

#include "fleet/BranchState.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace linkhub::fleet {

namespace {

using nlohmann::json;

// An unknown row count becomes JSON null rather than 0.
json Rows(const std::optional<std::int64_t>& rows) { return rows ? json(*rows) : json(nullptr); }

// Rounds half up to the nearest unit: 1572864 bytes (1.5 MiB) gives 2 MiB, 1500 bytes gives (1500
// + 512) / 1024 = 1 KiB.
std::string Human(std::int64_t bytes)
{
    std::ostringstream out;
    if (bytes >= 1 << 20)
        out << (bytes + (1 << 19)) / (1 << 20) << " MiB";
    else if (bytes >= 1024)
        out << (bytes + 512) / 1024 << " KiB";
    else
        out << bytes << " B";
    return out.str();
}

// 1.2 s, 75 s
std::string Seconds(std::int64_t ms)
{
    char buf[32];
    if (ms < 10000)
        std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    else
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>((ms + 500) / 1000));
    return buf;
}

} // namespace

std::string IsoUtc(std::int64_t seconds)
{
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<std::int64_t> ParseUtcTime(const std::string& text)
{
    // Plain digits are epoch seconds as they stand; a number too large for int64 makes std::stoll
    // throw.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
        return std::stoll(text);
    std::tm tm{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail[8] = {};
    // n counts the fields read: 3 for a date alone, 6 for a time with nothing after, 7 when up to
    // seven non-space characters follow.
    const int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &y, &mo, &d, &h, &mi, &s, tail);
    // A date alone must be exactly 10 characters, so "2026-01-05x" is refused; a partial time such
    // as "T10" passes with minutes and seconds at 0, and seconds up to 60 allow a leap second.
    if (n < 3 || (n == 3 && text.size() != 10) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    // "2026-03-01" thus means 2026-03-01T23:59:59Z.
    if (n == 3)
        h = 23, mi = 59, s = 59; // a day means its end: the newest of that day
    // A suffix other than "Z", such as an offset, is refused; with no suffix at all the time is
    // taken as UTC.
    if (n == 7 && std::string(tail) != "Z")
        return std::nullopt;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    const std::time_t t = ::timegm(&tm);
    // 2026-02-30 would be taken as a day in March: a day the calendar lacks is refused.
    std::tm back{};
    ::gmtime_r(&t, &back);
    // Round trip: timegm normalises 2026-02-30 to 2026-03-02, whose month differs, so the text is
    // refused.
    if (back.tm_mday != d || back.tm_mon != mo - 1)
        return std::nullopt;
    return static_cast<std::int64_t>(t);
}

// Optional sections are written as null rather than left out, so every branch object has the same
// keys.
std::string BranchJson(const BranchSummary& b, const ExpectConfig& expect, std::int64_t now)
{
    const BranchJudgement judged = JudgeBranch(b, expect, now);
    json j;
    j["branch"] = b.branch;
    j["state"] = BranchStateName(judged.state);
    j["state_detail"] = judged.detail;
    if (b.lastGood) {
        const auto& a = *b.lastGood;
        j["last_good"] = {{"at", IsoUtc(a.receivedAt)},
                          {"bytes", a.bytes},
                          {"sha256", a.sha256},
                          {"rows", {{"gnledger", Rows(a.gnledgerRows)}, {"items", Rows(a.itemsRows)}}},
                          {"path", a.path}};
    } else {
        j["last_good"] = nullptr;
    }
    if (b.lastFailureAt)
        j["last_failure"] = {{"at", IsoUtc(*b.lastFailureAt)}, {"reason", b.lastFailureReason}};
    else
        j["last_failure"] = nullptr;
    j["versions"] = b.versions;
    if (b.uploadingSince)
        j["uploading"] = {{"since", IsoUtc(*b.uploadingSince)},
                          {"age_seconds", now - *b.uploadingSince},
                          {"bytes", Rows(b.partBytes)},
                          {"last_grew", IsoUtc(b.partGrewAt)}};
    else
        j["uploading"] = nullptr;
    // A zero time means none and prints as null, as for late_at and overdue_at below.
    j["last_archive"] = judged.lastArchiveAt ? json(IsoUtc(judged.lastArchiveAt)) : json(nullptr);
    j["expect"] = {{"interval_seconds", judged.intervalSeconds},
                   {"source", IntervalSourceName(judged.source)},
                   {"grace_seconds", judged.graceSeconds},
                   {"late_at", judged.lateAt ? json(IsoUtc(judged.lateAt)) : json(nullptr)},
                   {"overdue_at", judged.overdueAt ? json(IsoUtc(judged.overdueAt)) : json(nullptr)}};
    // A mute that has expired shows as null even when the summary still holds it.
    if (b.mutedUntil && now < *b.mutedUntil)
        j["muted"] = {{"until", IsoUtc(*b.mutedUntil)}, {"reason", b.muteReason}};
    else
        j["muted"] = nullptr;
    if (b.lastRestoreOk)
        j["last_restore_test"] = {{"at", IsoUtc(b.lastRestoreAt)},
                                  {"ok", *b.lastRestoreOk},
                                  {"duration_ms", Rows(b.lastRestoreMs)},
                                  {"archive_id", b.lastRestoreArchive},
                                  {"detail", b.lastRestoreDetail}};
    else
        j["last_restore_test"] = nullptr;
    return j.dump(2);
}

std::string BranchesJson(Catalog& catalog, const ExpectConfig& expect, std::int64_t now)
{
    return BranchesJson(catalog.Branches(), expect, now);
}

// out starts as "[", so size 1 marks the first element, which gets no comma. Each newline inside a
// branch's dump gains two spaces, nesting it one level. An empty list gives "[]\n".
std::string BranchesJson(const std::vector<BranchSummary>& branches, const ExpectConfig& expect, std::int64_t now)
{
    // Each branch's object is written out as soon as it is made: one tree
    // for thousands of branches costs more to build and free than the rest.
    std::string out = "[";
    out.reserve(branches.size() * 800 + 4);
    for (const auto& b : branches) {
        out += out.size() == 1 ? "\n  " : ",\n  ";
        // As one dump(2) of the whole array would indent it.
        for (const char ch : BranchJson(b, expect, now)) {
            out += ch;
            if (ch == '\n')
                out += "  ";
        }
    }
    out += out.size() == 1 ? "]\n" : "\n]\n";
    return out;
}

std::string BranchesText(Catalog& catalog, const ExpectConfig& expect, std::int64_t now)
{
    std::ostringstream out;
    for (const auto& b : catalog.Branches()) {
        const BranchJudgement judged = JudgeBranch(b, expect, now);
        out << b.branch << ": " << BranchStateName(judged.state);
        if (judged.state == BranchState::Muted)
            out << " until " << IsoUtc(*b.mutedUntil) << " (" << b.muteReason << ")";
        else if (judged.state != BranchState::Failing && !judged.detail.empty())
            out << " (" << judged.detail << ")";
        if (b.lastGood) {
            const auto& a = *b.lastGood;
            out << ", last good " << IsoUtc(a.receivedAt) << " (" << Human(a.bytes) << ", gnledger "
                << (a.gnledgerRows ? std::to_string(*a.gnledgerRows) : "-") << " rows, items "
                << (a.itemsRows ? std::to_string(*a.itemsRows) : "-") << " rows, verified " << IsoUtc(a.verifiedAt)
                << ")";
        }
        out << ", " << b.versions << (b.versions == 1 ? " version" : " versions");
        // A summary in the failing state shows its failure time and reason; a branch judged
        // Failing for another reason shows the judgement's detail, which the state part above left
        // out.
        if (b.State() == "failing")
            out << "; failing since " << IsoUtc(*b.lastFailureAt) << ": " << b.lastFailureReason;
        else if (judged.state == BranchState::Failing)
            out << "; " << judged.detail;
        if (b.uploadingSince)
            out << "; uploading for " << (now - *b.uploadingSince) << " s";
        if (b.lastRestoreOk) {
            out << "; restore test " << (*b.lastRestoreOk ? "passed " : "failed ") << IsoUtc(b.lastRestoreAt);
            if (b.lastRestoreMs)
                out << " in " << Seconds(*b.lastRestoreMs);
        }
        out << "\n";
    }
    return out.str();
}

// Open journal claims raise only an ok fleet to warning (code 1); a worse state keeps its code.
FleetStatus StatusOf(Catalog& catalog, const ExpectConfig& expect, std::int64_t now)
{
    FleetStatus s = StatusOf(catalog.Branches(), expect, now);
    s.waitingClaims = static_cast<int>(catalog.OpenJournal().size());
    if (s.code == 0 && s.waitingClaims > 0) {
        s.code = 1;
        s.state = "warning";
    }
    return s;
}

// A recorded result wins; without one, a good archive makes the branch untested, and no archive
// gives Nothing.
RestoreStanding RestoreStandingOf(const BranchSummary& b)
{
    if (b.lastRestoreOk)
        return *b.lastRestoreOk ? RestoreStanding::Passed : RestoreStanding::Failed;
    return b.lastGood ? RestoreStanding::Untested : RestoreStanding::Nothing;
}

FleetStatus StatusOf(const std::vector<BranchSummary>& branches, const ExpectConfig& expect, std::int64_t now)
{
    FleetStatus s;
    // Every state name starts at 0, so the states map always has the same keys.
    for (const BranchState state : StatesWorstFirst())
        s.states[BranchStateName(state)] = 0;
    int bad = 0, warnings = 0;
    bool anyCollected = false;
    for (const auto& b : branches) {
        ++s.branches;
        const BranchState state = JudgeBranch(b, expect, now).state;
        ++s.states[BranchStateName(state)];
        // Uploading and Muted branches count as neither ok, bad nor warning.
        switch (state) {
        case BranchState::Ok: ++s.ok; break;
        case BranchState::Uploading:
        case BranchState::Muted: break;
        case BranchState::Failing:
            ++s.failing;
            ++bad;
            break;
        case BranchState::Overdue: ++bad; break;
        case BranchState::NeverCollected:
            ++s.neverCollected;
            ++warnings;
            break;
        case BranchState::Late:
        case BranchState::StuckUpload: ++warnings; break;
        }
        switch (RestoreStandingOf(b)) {
        case RestoreStanding::Passed: ++s.restorePassed; break;
        case RestoreStanding::Failed: ++s.restoreFailed; break;
        case RestoreStanding::Untested: ++s.restoreUntested; break;
        case RestoreStanding::Nothing: break;
        }
        if (b.lastRestoreOk)
            s.lastRestoreTest = std::max(s.lastRestoreTest, b.lastRestoreAt);
        if (b.lastGood) {
            anyCollected = true;
            if (b.lastGood->receivedAt > s.lastCollected)
                s.lastCollected = b.lastGood->receivedAt;
        }
    }
    // Failing or overdue wins even when nothing was collected; then no good archive anywhere gives
    // 3, which an empty fleet also gets (bad 0, anyCollected false); then any warning gives 1.
    if (bad > 0) {
        s.code = 2;
        s.state = "failing";
    } else if (!anyCollected) {
        s.code = 3;
        s.state = "no data yet";
    } else if (warnings > 0) {
        s.code = 1;
        s.state = "warning";
    } else {
        s.code = 0;
        s.state = "ok";
    }
    return s;
}

std::string StatusJson(const FleetStatus& s)
{
    json j = {{"state", s.state},
              {"branches", s.branches},
              {"ok", s.ok},
              {"failing", s.failing},
              {"never_collected", s.neverCollected},
              {"waiting_claims", s.waitingClaims},
              {"states", s.states}};
    j["last_collected"] = s.lastCollected ? json(IsoUtc(s.lastCollected)) : json(nullptr);
    j["restore_tests"] = {{"passed", s.restorePassed},
                          {"failed", s.restoreFailed},
                          {"untested", s.restoreUntested},
                          {"last_at", s.lastRestoreTest ? json(IsoUtc(s.lastRestoreTest)) : json(nullptr)}};
    return j.dump(2) + "\n";
}

// Lists states worst first, skipping zero counts, and says "none" when every count is zero; the
// restore part appears only once a test has run.
std::string StatusText(const FleetStatus& s)
{
    std::ostringstream out;
    out << "fleet: " << s.state << " - " << s.branches << " branches:";
    bool first = true;
    for (const BranchState state : StatesWorstFirst()) {
        const auto it = s.states.find(BranchStateName(state));
        if (it == s.states.end() || it->second == 0)
            continue;
        out << (first ? " " : ", ") << it->second << " " << it->first;
        first = false;
    }
    if (first)
        out << " none";
    out << "; " << s.waitingClaims << " claims in progress";
    if (s.lastCollected)
        out << "; last archive collected " << IsoUtc(s.lastCollected);
    if (s.lastRestoreTest)
        out << "; restore tests: " << s.restorePassed << " passed, " << s.restoreFailed << " failed, "
            << s.restoreUntested << " not yet, the last " << IsoUtc(s.lastRestoreTest);
    out << "\n";
    return out.str();
}

} // namespace linkhub::fleet
