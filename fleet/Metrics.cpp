/*
 * Builds the Prometheus text page from the branch summaries and from collector totals kept as text
 * facts in the catalog. RecordPoll adds each poll's counts to those facts, and MetricsText reads
 * them back through FactNumber, so any process reading the same catalog renders the same totals.
 * MetricsText judges every branch once, keeping its quoted label and state at the same index. It
 * then writes one family at a time: a HELP/TYPE header from Family followed by its Sample lines.
 * The poll and customer-directory families appear only once their facts exist.
 */
#include "fleet/Metrics.hpp"

#include "fleet/BranchState.hpp"
#include "fleet/Report.hpp"

#include <algorithm>
#include <charconv>

namespace linkhub::fleet {

namespace {

// A missing fact yields 0, and so does text that from_chars cannot parse, because from_chars
// leaves n untouched on failure; a leading number such as "12abc" reads as 12.
std::int64_t FactNumber(Catalog& catalog, const std::string& name)
{
    const auto text = catalog.Fact(name);
    std::int64_t n = 0;
    if (text)
        std::from_chars(text->data(), text->data() + text->size(), n);
    return n;
}

// Writes the two comment lines that open a family; help is appended unescaped, so it must hold no
// newline.
void Family(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Empty labels drop the braces, as for the fleet-wide counters written with "".
void Sample(std::string& out, const char* name, const std::string& labels, std::int64_t value)
{
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Milliseconds as seconds, exactly: 42400 -> 42.4, 1500 -> 1.5, 3 -> 0.003.
void SampleMs(std::string& out, const char* name, const std::string& labels, std::int64_t ms)
{
    out += name;
    out += '{';
    out += labels;
    out += "} ";
    // A negative duration is clamped to 0 and printed as "0" with no fraction.
    const auto magnitude = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
    out += std::to_string(magnitude / 1000);
    // Whole seconds first, then the three millisecond digits with trailing zeros trimmed: 42400
    // gives "42", digits ".400", trimmed to ".4". Because frac is nonzero, at least one digit
    // stays, so the bare dot is never written.
    if (std::uint64_t frac = magnitude % 1000; frac != 0) {
        char digits[4] = {'.', static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                          static_cast<char>('0' + frac % 10)};
        std::size_t n = 4;
        while (digits[n - 1] == '0')
            --n;
        out.append(digits, n);
    }
    out += '\n';
}

} // namespace

// Meant to run once per poll. A poll marked failed that counted no failing step still adds 1 to
// failures_total, so every failed poll raises the counter. customer_dir_entries changes only when
// a listing happened (waiting >= 0); otherwise the previous count is kept.
void RecordPoll(Catalog& catalog, const PollFacts& poll, std::int64_t now)
{
    catalog.SetFact("poll_last_at", std::to_string(now));
    catalog.SetFact("poll_last_failed", poll.failed ? "1" : "0");
    catalog.SetFact("downloads_total", std::to_string(FactNumber(catalog, "downloads_total") + poll.downloads));
    catalog.SetFact("failures_total", std::to_string(FactNumber(catalog, "failures_total") + poll.failures +
                                                     (poll.failed && poll.failures == 0 ? 1 : 0)));
    if (poll.waiting >= 0)
        catalog.SetFact("customer_dir_entries", std::to_string(poll.waiting));
}

std::string MetricLabel(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string MetricsText(Catalog& catalog, const std::vector<BranchSummary>& branches, const ExpectConfig& expect,
                        std::int64_t now)
{
    std::string out;
    out.reserve(branches.size() * 600 + 2048);
    // labels[i] and states[i] line up with branches[i]; each JudgeBranch result is reused both for
    // the per-branch state sample and for the per-state counts below.
    std::vector<std::string> labels;
    std::vector<BranchState> states;
    labels.reserve(branches.size());
    for (const auto& b : branches) {
        labels.push_back("branch=\"" + MetricLabel(b.branch) + "\"");
        states.push_back(JudgeBranch(b, expect, now).state);
    }

    // Headers are written even when no branch has a sample, so every family is always declared.
    Family(out, "linkhub_fleet_branch_last_good_timestamp_seconds", "gauge",
           "When the branch's newest good archive was received (seconds since 1970).");
    for (std::size_t i = 0; i < branches.size(); ++i)
        if (branches[i].lastGood)
            Sample(out, "linkhub_fleet_branch_last_good_timestamp_seconds", labels[i],
                   branches[i].lastGood->receivedAt);
    Family(out, "linkhub_fleet_branch_archive_bytes", "gauge", "Size of the branch's newest good archive.");
    for (std::size_t i = 0; i < branches.size(); ++i)
        if (branches[i].lastGood)
            Sample(out, "linkhub_fleet_branch_archive_bytes", labels[i], branches[i].lastGood->bytes);
    Family(out, "linkhub_fleet_branch_rows", "gauge", "Rows per table in the branch's newest good archive.");
    for (std::size_t i = 0; i < branches.size(); ++i) {
        if (!branches[i].lastGood)
            continue;
        const auto& a = *branches[i].lastGood;
        if (a.gnledgerRows)
            Sample(out, "linkhub_fleet_branch_rows", labels[i] + ",table=\"gnledger\"", *a.gnledgerRows);
        if (a.itemsRows)
            Sample(out, "linkhub_fleet_branch_rows", labels[i] + ",table=\"items\"", *a.itemsRows);
    }
    Family(out, "linkhub_fleet_branch_versions", "gauge", "Good archives of the branch kept in the store.");
    for (std::size_t i = 0; i < branches.size(); ++i)
        Sample(out, "linkhub_fleet_branch_versions", labels[i], branches[i].versions);
    Family(
        out, "linkhub_fleet_branch_state", "gauge",
        "1 for the branch's state now (ok, uploading, late, overdue, stuck upload, never collected, failing, muted).");
    // One sample per branch, valued 1, for its current state only; its other states are absent
    // rather than 0.
    for (std::size_t i = 0; i < branches.size(); ++i)
        Sample(out, "linkhub_fleet_branch_state", labels[i] + ",state=\"" + BranchStateName(states[i]) + "\"", 1);

    // A branch appears once it has been tested; a test recorded before
    // durations were kept has no duration.
    Family(out, "linkhub_fleet_branch_last_restore_test_timestamp_seconds", "gauge",
           "When the branch's last restore test ran (seconds since 1970).");
    // A recorded restore result (lastRestoreOk) marks a branch as tested; untested branches get no
    // sample here.
    for (std::size_t i = 0; i < branches.size(); ++i)
        if (branches[i].lastRestoreOk)
            Sample(out, "linkhub_fleet_branch_last_restore_test_timestamp_seconds", labels[i],
                   branches[i].lastRestoreAt);
    Family(out, "linkhub_fleet_branch_last_restore_test_passed", "gauge",
           "1 when the branch's last restore test passed, 0 when it failed.");
    for (std::size_t i = 0; i < branches.size(); ++i)
        if (branches[i].lastRestoreOk)
            Sample(out, "linkhub_fleet_branch_last_restore_test_passed", labels[i], *branches[i].lastRestoreOk ? 1 : 0);
    Family(out, "linkhub_fleet_branch_last_restore_test_duration_seconds", "gauge",
           "How long the branch's last restore test took.");
    // Needs both a result and a duration, since a test recorded without a duration has only the
    // first.
    for (std::size_t i = 0; i < branches.size(); ++i)
        if (branches[i].lastRestoreOk && branches[i].lastRestoreMs)
            SampleMs(out, "linkhub_fleet_branch_last_restore_test_duration_seconds", labels[i],
                     *branches[i].lastRestoreMs);

    Family(out, "linkhub_fleet_branches", "gauge", "Branches in each state.");
    // Unlike the per-branch samples, every state gets a line here, 0 included, in StatesWorstFirst
    // order.
    for (const BranchState s : StatesWorstFirst()) {
        std::int64_t n = 0;
        for (const BranchState t : states)
            n += t == s ? 1 : 0;
        Sample(out, "linkhub_fleet_branches", std::string("state=\"") + BranchStateName(s) + "\"", n);
    }
    // A branch with no good archive and no test (Nothing) is counted under no result.
    std::int64_t passed = 0, failed = 0, untested = 0;
    for (const auto& b : branches) {
        switch (RestoreStandingOf(b)) {
        case RestoreStanding::Passed: ++passed; break;
        case RestoreStanding::Failed: ++failed; break;
        case RestoreStanding::Untested: ++untested; break;
        case RestoreStanding::Nothing: break;
        }
    }
    Family(out, "linkhub_fleet_restore_test_branches", "gauge",
           "Branches by their last restore test: passed, failed, or untested (a good archive, never tested).");
    Sample(out, "linkhub_fleet_restore_test_branches", "result=\"passed\"", passed);
    Sample(out, "linkhub_fleet_restore_test_branches", "result=\"failed\"", failed);
    Sample(out, "linkhub_fleet_restore_test_branches", "result=\"untested\"", untested);
    // The fact's presence gates both poll families; both values are then read through FactNumber.
    if (const auto at = catalog.Fact("poll_last_at")) {
        Family(out, "linkhub_fleet_last_poll_timestamp_seconds", "gauge", "When the collector's last poll ended.");
        Sample(out, "linkhub_fleet_last_poll_timestamp_seconds", "", FactNumber(catalog, "poll_last_at"));
        Family(out, "linkhub_fleet_last_poll_failed", "gauge", "1 when a step of the last poll failed.");
        Sample(out, "linkhub_fleet_last_poll_failed", "", FactNumber(catalog, "poll_last_failed"));
    }
    Family(out, "linkhub_fleet_downloads_total", "counter", "Archives taken off the server.");
    Sample(out, "linkhub_fleet_downloads_total", "", FactNumber(catalog, "downloads_total"));
    Family(out, "linkhub_fleet_failures_total", "counter", "Steps of polls that failed (server, disk).");
    Sample(out, "linkhub_fleet_failures_total", "", FactNumber(catalog, "failures_total"));
    Family(out, "linkhub_fleet_queue_length", "gauge", "Claims taken but not yet finished.");
    // Counted at each scrape from the journal rows still open.
    Sample(out, "linkhub_fleet_queue_length", "", static_cast<std::int64_t>(catalog.OpenJournal().size()));
    // Present only after a poll with a listing, since RecordPoll writes this fact only then.
    if (catalog.Fact("customer_dir_entries")) {
        Family(out, "linkhub_fleet_customer_directory_entries", "gauge",
               "Archives waiting in the customer directory at the last listing.");
        Sample(out, "linkhub_fleet_customer_directory_entries", "", FactNumber(catalog, "customer_dir_entries"));
    }
    return out;
}

} // namespace linkhub::fleet
