/*
 * Turns the branches' judged states into alerts. After a poll, SendChanges judges every branch,
 * keeps only the moves that are news against the state last told, and hands a JSON body and an
 * environment list to Deliver, which posts to the URL and/or starts the command. The catalog's
 * events, told states and waiting_over fact are written only after Deliver succeeds, so a failed
 * delivery is repeated on the next poll. SendDigest sends a worst-first summary once per UTC day,
 * marked by the digest_day fact. Ping uses HeartbeatUrl to add start, fail or nothing to the
 * monitor URL's path.
 */
#include "fleet/Alerts.hpp"

#include "fleet/BranchState.hpp"
#include "fleet/Report.hpp"
#include "platform/Process.hpp"
#include "transfer/Notify.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <memory>
#include <sstream>

namespace linkhub::fleet {

namespace {

using nlohmann::json;

// An environment variable's value stays well under the kernel's limit for
// one string (128 KiB): a long list is cut, and says so.
constexpr std::size_t kEnvLimit = 64 * 1024;

// Joins the lines one per line and stops before the first line that would pass kEnvLimit. For
// example, with 1000 lines where the 600th would overflow (i = 599), the text ends with "... and
// 401 more".
std::string Capped(const std::vector<std::string>& lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (out.size() + lines[i].size() + 1 > kEnvLimit) {
            out += "... and " + std::to_string(lines.size() - i) + " more\n";
            break;
        }
        out += lines[i] + "\n";
    }
    return out;
}

// Splits on any whitespace and honors no quoting, so no argument of the alert command can contain
// a space.
std::vector<std::string> SplitBlanks(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The first ten characters of IsoUtc's text, stored and compared as the digest_day fact.
std::string Day(std::int64_t seconds) { return IsoUtc(seconds).substr(0, 10); }

// Minutes since UTC midnight, compared with digestMinute; 13:45 gives 13 * 60 + 45 = 825.
int MinuteOfDay(std::int64_t seconds)
{
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm.tm_hour * 60 + tm.tm_min;
}

// The move between two states is worth telling. An upload running is no
// news by itself: what it ends in (collected, or stuck) is.
bool News(const std::string& from, const std::string& to) { return from != to && to != "uploading"; }

// told is the state last alerted, or "never collected" for a branch with no alerted state.
struct Judged {
    std::string branch, state, detail, told;
};

// Each branch is judged as of `now`, in the catalog's order.
std::vector<Judged> JudgeAll(Catalog& catalog, const ExpectConfig& expect, std::int64_t now)
{
    std::vector<Judged> out;
    for (const auto& b : catalog.Branches()) {
        const auto j = JudgeBranch(b, expect, now);
        // A branch the alerts never told of starts where a new branch starts.
        out.push_back({b.branch, BranchStateName(j.state), j.detail,
                       b.alertedState.empty() ? "never collected" : b.alertedState});
    }
    return out;
}

// Every state starts at zero, so the summary names each state even when no branch is in it.
json Counts(const std::vector<Judged>& all)
{
    json states = json::object();
    for (const BranchState s : StatesWorstFirst())
        states[BranchStateName(s)] = 0;
    for (const auto& j : all)
        states[j.state] = states[j.state].get<int>() + 1;
    return {{"branches", all.size()}, {"states", states}};
}

// States with a zero count are left out, in worst-first order; with no branches at all the text is
// "0 branches: none".
std::string CountsText(const json& counts)
{
    std::string out = std::to_string(counts["branches"].get<std::size_t>()) + " branches:";
    bool first = true;
    for (const BranchState s : StatesWorstFirst()) {
        const int n = counts["states"][BranchStateName(s)].get<int>();
        if (n == 0)
            continue;
        out += (first ? " " : ", ") + std::to_string(n) + " " + BranchStateName(s);
        first = false;
    }
    return first ? out + " none" : out;
}

// The state's position in StatesWorstFirst. A name not in that list ranks after all of them, so it
// sorts last.
int Rank(const std::string& state)
{
    const auto& order = StatesWorstFirst();
    for (std::size_t i = 0; i < order.size(); ++i)
        if (state == BranchStateName(order[i]))
            return static_cast<int>(i);
    return static_cast<int>(order.size());
}

} // namespace

// libcurl splits the URL so the suffix joins the path before any query or fragment. A path "/p/"
// with "fail" becomes "/p/fail", and the query stays where it was.
std::string HeartbeatUrl(const std::string& url, const std::string& suffix)
{
    if (suffix.empty())
        return url;
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    // A URL libcurl cannot parse still gets the suffix, appended as plain text.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return url + "/" + suffix;
    char* path = nullptr;
    std::string p;
    if (curl_url_get(u.get(), CURLUPART_PATH, &path, 0) == CURLUE_OK && path)
        p = path;
    curl_free(path);
    // Trailing slashes are dropped so the join never produces "//".
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    p += "/" + suffix;
    char* full = nullptr;
    // This plain-text result stands if setting the new path or rebuilding the URL fails.
    std::string out = url + "/" + suffix;
    if (curl_url_set(u.get(), CURLUPART_PATH, p.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_URL, &full, 0) == CURLUE_OK && full)
        out = full;
    curl_free(full);
    return out;
}

Alerts::Alerts(AlertsConfig alerts, ExpectConfig expect, Catalog& catalog, Log log)
    : alerts_(std::move(alerts)), expect_(std::move(expect)), catalog_(catalog), log_(std::move(log))
{
}

// With no heartbeat URL this does nothing. A failed ping is only logged, so it never stops a poll.
void Alerts::Ping(const std::string& suffix)
{
    if (alerts_.heartbeatUrl.empty())
        return;
    if (const std::string why = transfer::Notify(HeartbeatUrl(alerts_.heartbeatUrl, suffix), false, "",
                                                 alerts_.timeoutSeconds);
        !why.empty())
        log_("heartbeat " + (suffix.empty() ? std::string("success") : suffix) + " not sent to " +
             transfer::UrlOrigin(alerts_.heartbeatUrl) + ": " + why);
}

void Alerts::PollStarting() { Ping("start"); }

// The digest is due once the UTC minute reaches digestMinute on a day whose date differs from
// digest_day; a negative digestMinute turns it off. Exceptions are caught first, so the heartbeat
// still goes out and reflects only `failed`.
void Alerts::PollEnded(bool failed, int waiting, std::int64_t now)
{
    try {
        SendChanges(now, waiting);
        if (alerts_.Any() && alerts_.digestMinute >= 0 && MinuteOfDay(now) >= alerts_.digestMinute &&
            catalog_.Fact("digest_day").value_or("") != Day(now))
            SendDigest(now, waiting);
    } catch (const std::exception& e) {
        log_(std::string("alerts: ") + e.what());
    }
    Ping(failed ? "fail" : "");
}

void Alerts::TellChanges(std::int64_t now)
{
    try {
        SendChanges(now, -1);
    } catch (const std::exception& e) {
        log_(std::string("alerts: ") + e.what());
    }
}

// Both ways are tried even when the first fails, and the result is false if either failed. The
// command is looked up in baseDir or on PATH and started detached with `env`.
bool Alerts::Deliver(const std::string& body, const std::vector<std::string>& env)
{
    bool ok = true;
    if (!alerts_.url.empty()) {
        if (const std::string why = transfer::Notify(alerts_.url, true, body, alerts_.timeoutSeconds); !why.empty()) {
            log_("alert not sent to " + transfer::UrlOrigin(alerts_.url) + ": " + why +
                 " (sent again after the next poll)");
            ok = false;
        }
    }
    if (!alerts_.command.empty()) {
        std::vector<std::string> argv = SplitBlanks(alerts_.command);
        const auto program = argv.empty() ? std::nullopt : FindProgram(argv[0], alerts_.baseDir.string());
        if (!program) {
            log_("cannot start the alert command: " + (argv.empty() ? std::string("(none)") : argv[0]) +
                 " is neither in " + alerts_.baseDir.string() + " nor on PATH");
            ok = false;
        } else {
            argv[0] = *program;
            if (const OpResult r = StartDetached(argv, env); !r) {
                log_("cannot start the alert command " + argv[0] + ": " + r.why);
                ok = false;
            }
        }
    }
    return ok;
}

// A `waiting` of -1 skips the waiting check. `over` is set only when the count crosses maxWaiting
// against the stored fact. With max 50 and a stored "0", waiting 51 gives over = true; a later 60
// gives no new alert.
void Alerts::SendChanges(std::int64_t now, int waiting)
{
    const auto all = JudgeAll(catalog_, expect_, now);
    std::vector<std::pair<std::string, std::string>> remember;
    json changes = json::array();
    std::vector<std::string> lines;
    for (const auto& j : all) {
        // A quiet move is not remembered either: the next news says what was told before it.
        if (!News(j.told, j.state))
            continue;
        remember.emplace_back(j.branch, j.state);
        changes.push_back({{"branch", j.branch}, {"from", j.told}, {"to", j.state}, {"detail", j.detail}});
        lines.push_back(j.branch + ": " + j.told + " -> " + j.state + (j.detail.empty() ? "" : " (" + j.detail + ")"));
    }
    const bool wasOver = catalog_.Fact("waiting_over").value_or("0") == "1";
    std::optional<bool> over;
    if (waiting >= 0 && (waiting > alerts_.maxWaiting) != wasOver)
        over = waiting > alerts_.maxWaiting;
    // With no state news and no crossing, nothing is sent or written.
    if (remember.empty() && !over)
        return;
    // When no alert way is configured, the changes are still recorded below as told, so they are
    // not held back for later.
    if (alerts_.Any()) {
        const json counts = Counts(all);
        json body = {{"event", "changes"}, {"at", IsoUtc(now)}, {"changes", changes}, {"summary", counts}};
        if (over)
            body["waiting"] = {{"count", waiting}, {"max", alerts_.maxWaiting}, {"over", *over}};
        std::string waitingLine;
        if (over)
            waitingLine = std::to_string(waiting) + " archives wait in the customer directory (" +
                          (*over ? "more than " : "back within ") + std::to_string(alerts_.maxWaiting) + ")";
        const std::vector<std::string> env = {
            "LINKHUB_FLEET_EVENT=changes",
            "LINKHUB_FLEET_AT=" + IsoUtc(now),
            "LINKHUB_FLEET_CHANGE_COUNT=" + std::to_string(changes.size()),
            "LINKHUB_FLEET_CHANGES=" + Capped(lines),
            "LINKHUB_FLEET_SUMMARY=" + CountsText(counts),
            "LINKHUB_FLEET_WAITING=" + std::to_string(waiting),
            "LINKHUB_FLEET_WAITING_ALERT=" + waitingLine,
        };
        // Returning here leaves the told states and waiting_over unchanged, so the next poll sends
        // these changes again.
        if (!Deliver(body.dump(), env))
            return;
        log_("alert sent: " + std::to_string(changes.size()) + " branches changed state" +
             (over ? "; " + waitingLine : std::string()));
    }
    // Same test as the loop above, so the event log holds exactly the moves that were sent.
    for (const auto& j : all)
        if (News(j.told, j.state))
            catalog_.RecordEvent(
                {now, j.branch, "state", j.told + " -> " + j.state + (j.detail.empty() ? "" : ": " + j.detail)});
    catalog_.RecordAlertedStates(remember);
    if (over)
        catalog_.SetFact("waiting_over", *over ? "1" : "0");
}

// Sorted worst first. The stable sort keeps the catalog's order within each state. Branches that
// are ok or uploading are counted but not listed.
void Alerts::SendDigest(std::int64_t now, int waiting)
{
    auto all = JudgeAll(catalog_, expect_, now);
    std::stable_sort(all.begin(), all.end(),
                     [](const Judged& a, const Judged& b) { return Rank(a.state) < Rank(b.state); });
    const json counts = Counts(all);
    json branches = json::array();
    std::vector<std::string> lines;
    for (const auto& j : all) {
        if (j.state == "ok" || j.state == "uploading")
            continue;
        branches.push_back({{"branch", j.branch}, {"state", j.state}, {"detail", j.detail}});
        lines.push_back(j.branch + ": " + j.state + (j.detail.empty() ? "" : " (" + j.detail + ")"));
    }
    const json body = {
        {"event", "digest"}, {"at", IsoUtc(now)}, {"summary", counts}, {"branches", branches}, {"waiting", waiting}};
    const std::vector<std::string> env = {
        "LINKHUB_FLEET_EVENT=digest",
        "LINKHUB_FLEET_AT=" + IsoUtc(now),
        "LINKHUB_FLEET_SUMMARY=" + CountsText(counts),
        "LINKHUB_FLEET_BRANCHES=" + Capped(lines),
        "LINKHUB_FLEET_WAITING=" + std::to_string(waiting),
    };
    if (!Deliver(body.dump(), env))
        return;
    // digest_day is set only after a successful delivery, so a failed digest is tried again after
    // each later poll that day.
    catalog_.SetFact("digest_day", Day(now));
    log_("daily summary sent: " + CountsText(counts));
}

} // namespace linkhub::fleet
