/*
 * Records how each run went and turns the saved run state into its outward forms: a JSON state
 * file, a history list, a notification payload, Prometheus text metrics and a tray tooltip.
 * RunReport gathers failures and warnings during a run, and RunState::AddToHistory appends the
 * finished run to a bounded history. Judge derives one ok/warning/failing verdict from a RunState,
 * and every writer takes that Judgement with the state so the verdict and its reason travel
 * together. ToJson builds the single JSON shape the state file, history and notification start
 * from, and ReadStateFile reads that shape back, tolerating missing or mistyped fields. Times are
 * written as local ISO 8601 with an offset and read back as Unix seconds.
 */
#include "shell/RunRecord.hpp"
#include "platform/Paths.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/CalendarTime.hpp"
#include "platform/Error.hpp"
#include "shell/Config.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace linkhub {

using json = nlohmann::ordered_json;

// Assigning a default-constructed report clears every field at once, so a field added later is
// reset too; only the start time is then set.
void RunReport::Reset(std::int64_t now)
{
    *this = RunReport{};
    started = now;
}

// With "upload" already failed, a second "upload" failure keeps the first detail, while a failure
// in another stage or over a carried one replaces stage and detail.
void RunReport::Fail(const std::string& stageName, const std::string& why)
{
    // Within one stage the first failure is the cause and what follows its
    // consequence; a later stage that fails is the newer news, and a failure
    // carried over from an earlier run is history as soon as anything fails now.
    if (failed && !carried && failedStage == stageName)
        return;
    failed = true;
    carried = false;
    failedStage = stageName;
    detail = why;
}

// Marks the failure as carried so the next Fail of this run, even in the same stage, overwrites it
// instead of being dropped.
void RunReport::Carry(const std::string& stageName, const std::string& why)
{
    // Kept apart from `detail`, which this run's own news (a failure, the
    // reason there is no connection) fills.
    failed = true;
    carried = true;
    failedStage = stageName;
    carriedDetail = why;
}

void RunReport::Warn(const std::string& why)
{
    // A list of reasons, not of occurrences: a run that leaves 500 files
    // behind gives one line per reason.
    for (const std::string& w : warnings)
        if (w == why)
            return;
    // At most 20 distinct reasons are kept; any further new reason is silently dropped, while
    // repeats were already skipped by the loop.
    if (warnings.size() < 20)
        warnings.push_back(why);
}

// Snapshots this state's start, end, outcome and stage with the caller's state word and byte count
// as one history entry.
void RunState::AddToHistory(const std::string& stateWord, std::uint64_t bytes)
{
    history.push_back(RunHistoryEntry{started, ended, outcome, stage, stateWord, bytes});
    // Erases from the front, so only the newest kHistoryRuns entries survive; one push normally
    // trims a single entry.
    if (history.size() > kHistoryRuns)
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kHistoryRuns));
}

const char* Judgement::Word() const
{
    switch (level) {
    case Ok: return "ok";
    case Warning: return "warning";
    case Failing: return "failing";
    }
    // Reached only if level holds a value outside the three cases, which is then reported as
    // failing.
    return "failing";
}

// Matches the two outcomes Judge treats as failing before looking at anything else; MetricsText
// uses it for the success gauge.
bool OutcomeIsFailure(const std::string& outcome) { return outcome == "failed" || outcome == "no connection"; }

bool OutcomeMovedForward(const std::string& outcome) { return outcome == "uploaded" || outcome == "archive built"; }

// Checks run in a fixed priority order, and the first match decides level and reason: failed, no
// connection, archiver failure, first warning, low disk, overdue upload; with none matched the
// default Judgement is returned.
Judgement Judge(const RunState& s, std::int64_t now, int overdueHours)
{
    Judgement j;
    if (s.outcome == "failed") {
        j.level = Judgement::Failing;
        j.reason = s.stage.empty() ? s.detail : s.stage + ": " + s.detail;
        return j;
    }
    if (s.outcome == "no connection") {
        j.level = Judgement::Failing;
        j.reason = s.detail.empty() ? "no connection to the FTP server" : s.detail;
        return j;
    }
    if (s.archiverFailure) {
        j.level = Judgement::Failing;
        j.reason = s.archiverFailure->detail;
        return j;
    }
    if (!s.warnings.empty()) {
        j.level = Judgement::Warning;
        j.reason = s.warnings.front();
        return j;
    }
    // Skipped when free space is unknown; the comparison casts the configured minimum to unsigned
    // to compare it with the measured megabytes.
    if (s.freeMb && *s.freeMb < static_cast<std::uint64_t>(s.minFreeMb)) {
        j.level = Judgement::Warning;
        j.reason = "disk low: " + std::to_string(*s.freeMb) + " MB free, " + std::to_string(s.minFreeMb) +
                   " MB wanted ([archive] min_free_mb)";
        return j;
    }
    // With overdueHours 24 and an archive waiting for 30 hours, 108000 s exceeds 86400 s and the
    // reason reads "no upload for 30 hours"; hours are truncated by integer division.
    if (s.waitingSince > 0 && now - s.waitingSince > static_cast<std::int64_t>(overdueHours) * 3600) {
        j.level = Judgement::Warning;
        j.reason = "no upload for " + std::to_string((now - s.waitingSince) / 3600) +
                   " hours while an archive waits (since " + IsoTime(s.waitingSince) + ")";
        return j;
    }
    return j;
}

// Formats local wall-clock time followed by the local UTC offset, such as "+05:30" for an offset
// of 19800 seconds.
std::string IsoTime(std::int64_t seconds)
{
    const std::tm tm = LocalCalendar(seconds);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    const long off = LocalUtcOffset(seconds);
    // Takes the offset's magnitude so hours and minutes print unsigned after the explicit sign;
    // -18000 gives a = 18000 and "-05:00".
    const int a = static_cast<int>((off < 0 ? -off : off) % 86400);
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return std::string(buf) + zone;
}

// Accepts only the two exact shapes, trailing "Z" or a ±HH:MM offset, and %n must equal the text's
// length, so any trailing character makes the whole text invalid.
std::optional<std::int64_t> ParseIsoTime(const std::string& text)
{
    int y, mo, d, h, mi, se, oh = 0, om = 0;
    char sign = '+';
    int n = 0;
    // An offset, as this program writes its own times, or "Z", as the
    // archiver's supervisor writes the times in archiver.result.
    const bool zulu = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &y, &mo, &d, &h, &mi, &se, &n) == 6 &&
                      n > 0 && static_cast<std::size_t>(n) == text.size();
    // Runs only when the Z form failed; its nine conversions must all succeed and the sign must be
    // '+' or '-', otherwise nullopt.
    if (!zulu && (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &sign, &oh,
                              &om, &n) != 9 ||
                  static_cast<std::size_t>(n) != text.size() || (sign != '+' && sign != '-')))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // The fields are read as if they were UTC, and the offset is then removed: local time at
    // "+02:00" gives offset 7200, subtracted to reach true UTC seconds.
    const std::int64_t utc = SecondsOfUtcCalendar(tm);
    const std::int64_t offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    return utc - offset;
}

namespace {

// Zero and negative times become JSON null, which TimeField reads back as 0, so an unset time
// survives a round trip.
json TimeOrNull(std::int64_t t) { return t > 0 ? json(IsoTime(t)) : json(nullptr); }

// The contains check must come first because operator[] on a const json requires the key to exist;
// a missing, non-string or unparseable value yields 0.
std::int64_t TimeField(const json& o, const char* key)
{
    if (!o.is_object() || !o.contains(key) || !o[key].is_string())
        return 0;
    return ParseIsoTime(o[key].get<std::string>()).value_or(0);
}

std::string StringField(const json& o, const char* key)
{
    if (!o.is_object() || !o.contains(key) || !o[key].is_string())
        return {};
    return o[key].get<std::string>();
}

// Only non-negative integers count; a negative, fractional or textual value reads as 0.
std::uint64_t CountField(const json& o, const char* key)
{
    if (!o.is_object() || !o.contains(key) || !o[key].is_number_unsigned())
        return 0;
    return o[key].get<std::uint64_t>();
}

// ordered_json keeps insertion order, so the written file always lists keys in exactly this
// sequence; optional records become null when absent.
json ToJson(const RunState& s, const Judgement& j)
{
    json o;
    o["state"] = j.Word();
    o["reason"] = j.reason;
    json run;
    run["started"] = TimeOrNull(s.started);
    run["ended"] = TimeOrNull(s.ended);
    run["outcome"] = s.outcome;
    run["stage"] = s.stage;
    run["detail"] = s.detail;
    run["archive_started"] = s.archiveStarted;
    run["warnings"] = s.warnings;
    o["last_run"] = run;
    if (s.lastUpload)
        o["last_upload"] = {{"at", TimeOrNull(s.lastUpload->at)},
                            {"archive", s.lastUpload->archive},
                            {"bytes", s.lastUpload->bytes}};
    else
        o["last_upload"] = nullptr;
    if (s.lastArchive)
        o["last_archive"] = {{"at", TimeOrNull(s.lastArchive->at)},
                             {"bytes", s.lastArchive->bytes},
                             {"files", s.lastArchive->files}};
    else
        o["last_archive"] = nullptr;
    if (s.archiverFailure)
        o["archiver_failure"] = {{"at", TimeOrNull(s.archiverFailure->at)}, {"detail", s.archiverFailure->detail}};
    else
        o["archiver_failure"] = nullptr;
    o["archiver_started_at"] = TimeOrNull(s.archiverStartedAt);
    o["archive_waiting_since"] = TimeOrNull(s.waitingSince);
    o["next_run_at"] = TimeOrNull(s.nextRunAt);
    o["runs_total"] = s.runsTotal;
    o["failures_total"] = s.failuresTotal;
    o["free_mb"] = s.freeMb ? json(*s.freeMb) : json(nullptr);
    o["min_free_mb"] = s.minFreeMb;
    o["export_bytes"] = s.exportBytes;
    json runs = json::array();
    for (const RunHistoryEntry& h : s.history)
        runs.push_back({{"started", TimeOrNull(h.started)},
                        {"ended", TimeOrNull(h.ended)},
                        {"outcome", h.outcome},
                        {"stage", h.stage},
                        {"state", h.state},
                        {"bytes", h.bytes}});
    o["history"] = runs;
    return o;
}

// The agent's own small files (the state, the archiver's result) are read
// whole, but never past this: one grown or planted far beyond anything the
// agent writes (a few kilobytes) is refused rather than parsed, which would
// take several times its size in memory.
constexpr std::size_t kMaxRecordFileBytes = std::size_t{1} << 20;

// Sets missing only for a file that is not there; any other failure to open or read throws Error,
// and a successful read returns the whole content.
std::string ReadAll(const std::filesystem::path& file, bool& missing)
{
    std::ifstream in(file, std::ios::binary);
    missing = false;
    if (!in) {
        // Saved before calling status, which may change errno.
        const int openErrno = errno;
        // Only a file that is not there is missing: one in a directory this
        // user may not look into is there for all we know.
        std::error_code ec;
        const auto st = std::filesystem::status(file, ec);
        // An error other than no-such-file or not-a-directory from status leaves missing false, so
        // the open failure is reported rather than treated as absence.
        missing = st.type() == std::filesystem::file_type::not_found &&
                  (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory);
        if (missing)
            return {};
        const std::string why = ec ? ec.message() : std::strerror(openErrno != 0 ? openErrno : EACCES);
        throw Error(Utf8FromPath(file) + ": cannot be read: " + why);
    }
    // One byte more than the limit is requested, so a file just over the limit is detected without
    // reading the rest of it.
    std::string text(kMaxRecordFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad())
        throw Error(Utf8FromPath(file) + ": cannot be read");
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxRecordFileBytes) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        // If the real size cannot be learned, the message says "more than" followed by the limit
        // plus one, the count actually read.
        throw Error(Utf8FromPath(file) + ": " + (ec ? std::string("more than ") : std::string()) +
                    std::to_string(ec ? text.size() : size) +
                    " bytes, far more than the agent ever writes there (at most " +
                    std::to_string(kMaxRecordFileBytes >> 20) + " MiB): not read");
    }
    return text;
}

} // namespace

// Uses the library's default strict error handler, so a string that is not valid UTF-8 makes dump
// throw a json type_error.
std::string StateJson(const RunState& s, const Judgement& j) { return ToJson(s, j).dump(2) + "\n"; }

std::string HistoryJson(const RunState& s)
{
    // A default Judgement is enough because only the history array is taken from the result.
    return ToJson(s, Judgement{})["history"].dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Returns nullopt only for a missing file; unreadable, oversized, unparsable or non-object content
// throws Error, while bad individual fields fall back to empty values.
std::optional<RunState> ReadStateFile(const std::filesystem::path& file)
{
    bool missing = false;
    const std::string text = ReadAll(file, missing);
    if (missing)
        return std::nullopt;
    json o;
    try {
        o = json::parse(text);
    } catch (const json::exception& e) {
        throw Error(Utf8FromPath(file) + ": not a state file (" + e.what() + ")");
    }
    if (!o.is_object())
        throw Error(Utf8FromPath(file) + ": not a state file");
    RunState s;
    // value returns a copy whatever its type; the field helpers then check is_object themselves.
    const json run = o.value("last_run", json::object());
    s.started = TimeField(run, "started");
    s.ended = TimeField(run, "ended");
    s.outcome = StringField(run, "outcome");
    s.stage = StringField(run, "stage");
    s.detail = StringField(run, "detail");
    s.archiveStarted = run.is_object() && run.value("archive_started", false);
    if (run.is_object() && run.contains("warnings") && run["warnings"].is_array())
        for (const json& w : run["warnings"])
            if (w.is_string())
                s.warnings.push_back(w.get<std::string>());
    if (const json u = o.value("last_upload", json()); u.is_object())
        s.lastUpload = UploadRecord{TimeField(u, "at"), StringField(u, "archive"), CountField(u, "bytes")};
    if (const json a = o.value("last_archive", json()); a.is_object())
        s.lastArchive = ArchiveRecord{TimeField(a, "at"), CountField(a, "bytes"), CountField(a, "files")};
    if (const json f = o.value("archiver_failure", json()); f.is_object())
        s.archiverFailure = ArchiverFailure{TimeField(f, "at"), StringField(f, "detail")};
    s.archiverStartedAt = TimeField(o, "archiver_started_at");
    s.waitingSince = TimeField(o, "archive_waiting_since");
    s.nextRunAt = TimeField(o, "next_run_at");
    s.runsTotal = CountField(o, "runs_total");
    s.failuresTotal = CountField(o, "failures_total");
    // Absent or non-unsigned free space leaves freeMb empty, which Judge and MetricsText treat as
    // unknown.
    if (o.contains("free_mb") && o["free_mb"].is_number_unsigned())
        s.freeMb = o["free_mb"].get<std::uint64_t>();
    s.exportBytes = CountField(o, "export_bytes");
    // Unlike the counters, the minimum is accepted as any integer type, signed included.
    if (o.contains("min_free_mb") && o["min_free_mb"].is_number_integer())
        s.minFreeMb = o["min_free_mb"].get<int>();
    if (const json h = o.value("history", json()); h.is_array()) {
        for (const json& e : h)
            if (e.is_object())
                s.history.push_back(RunHistoryEntry{TimeField(e, "started"), TimeField(e, "ended"),
                                                    StringField(e, "outcome"), StringField(e, "stage"),
                                                    StringField(e, "state"), CountField(e, "bytes")});
        // Trims a longer stored history to the same bound AddToHistory keeps.
        if (s.history.size() > kHistoryRuns)
            s.history.erase(s.history.begin(),
                            s.history.begin() + static_cast<std::ptrdiff_t>(s.history.size() - kHistoryRuns));
    } else if (s.started > 0) {
        // A state file of a version without history: its last run is the first.
        std::uint64_t bytes = 0;
        // Bytes follow the outcome: an upload's size for "uploaded", the export size for "archive
        // built", 0 otherwise; the state word is the top-level "state" ToJson wrote.
        if (s.outcome == "uploaded" && s.lastUpload)
            bytes = s.lastUpload->bytes;
        else if (s.outcome == "archive built")
            bytes = s.exportBytes;
        s.history.push_back(RunHistoryEntry{s.started, s.ended, s.outcome, s.stage, StringField(o, "state"), bytes});
    }
    return s;
}

// Secrets are applied in the given order over the already masked text, so a later secret
// overlapping an earlier one's masked span is no longer found.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets)
{
    for (const std::string& secret : secrets) {
        // An empty needle would match at every position.
        if (secret.empty())
            continue;
        // Searching resumes four bytes past the match, just after the inserted "****", so masked
        // text is not searched again.
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
            text.replace(at, secret.size(), "****");
    }
    return text;
}

// Builds the notification from the same JSON as the state file, masks each secret in the free-text
// fields, and appends the tail of the log.
std::string NotificationJson(const RunState& s, const Judgement& j, const std::string& event,
                             const std::vector<std::string>& logLines, const std::vector<std::string>& secrets)
{
    json o = ToJson(s, j);
    auto mask = [&](json& v) {
        if (v.is_string())
            v = MaskSecrets(v.get<std::string>(), secrets);
    };
    mask(o["reason"]);
    mask(o["last_run"]["detail"]);
    for (json& w : o["last_run"]["warnings"])
        mask(w);
    if (o["archiver_failure"].is_object())
        mask(o["archiver_failure"]["detail"]);
    if (o["last_upload"].is_object())
        mask(o["last_upload"]["archive"]);
    o.erase("history"); // the state file's business; a ping carries this run
    json lines = json::array();
    // Keeps only the last kNotifyLogLines lines; with fewer lines than that, all are sent.
    const std::size_t first = logLines.size() > kNotifyLogLines ? logLines.size() - kNotifyLogLines : 0;
    for (std::size_t i = first; i < logLines.size(); ++i) {
        // Masked before it is cut: a cut must not leave the front of a secret.
        std::string line = MaskSecrets(logLines[i], secrets);
        // Truncation is by bytes, which can split a multi-byte character; the dump handler below
        // covers that.
        if (line.size() > kNotifyLineBytes)
            line.resize(kNotifyLineBytes);
        lines.push_back(line);
    }
    json out;
    out["event"] = event;
    // Copying o's keys after "event" puts the event first in the ordered output.
    for (auto it = o.begin(); it != o.end(); ++it)
        out[it.key()] = it.value();
    out["log"] = lines;
    // A line cut inside a character, or a name that is not UTF-8, is sent
    // with the replacement character rather than not at all.
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The file receives exactly the text StateJson returns for the same state and judgement.
void WriteStateFile(const std::filesystem::path& file, const RunState& s, const Judgement& j)
{
    WriteFileAtomically(file, StateJson(s, j));
}

// Emits Prometheus text exposition: a HELP line, a TYPE line and a value line per metric.
std::string MetricsText(const RunState& s, const Judgement& j)
{
    std::string out;
    auto metric = [&](const char* name, const char* type, const char* help, const std::string& value) {
        out += std::string("# HELP ") + name + " " + help + "\n";
        out += std::string("# TYPE ") + name + " " + type + "\n";
        out += std::string(name) + " " + value + "\n";
    };
    auto num = [](std::uint64_t v) { return std::to_string(v); };
    // An empty outcome, meaning no run recorded, counts as not successful.
    const bool success = !s.outcome.empty() && !OutcomeIsFailure(s.outcome);
    metric("linkhub_last_run_timestamp_seconds", "gauge", "End of the last run (Unix time).",
           num(static_cast<std::uint64_t>(s.ended)));
    metric("linkhub_last_run_success", "gauge", "1 when the last run did not fail.", success ? "1" : "0");
    // The newer of the last upload and last archive, or 0 when neither exists.
    metric("linkhub_last_success_timestamp_seconds", "gauge", "Last upload or archive built (Unix time).",
           num(static_cast<std::uint64_t>(
               std::max(s.lastUpload ? s.lastUpload->at : 0, s.lastArchive ? s.lastArchive->at : 0))));
    metric("linkhub_last_upload_timestamp_seconds", "gauge", "Last successful upload (Unix time).",
           num(static_cast<std::uint64_t>(s.lastUpload ? s.lastUpload->at : 0)));
    metric("linkhub_last_upload_bytes", "gauge", "Size of the last uploaded archive.",
           num(s.lastUpload ? s.lastUpload->bytes : 0));
    metric("linkhub_last_archive_bytes", "gauge", "Size of the last archive built.",
           num(s.lastArchive ? s.lastArchive->bytes : 0));
    metric("linkhub_runs_total", "counter", "Runs since the state file was created.", num(s.runsTotal));
    metric("linkhub_run_failures_total", "counter", "Failed or connection-less runs.", num(s.failuresTotal));
    // The help text assumes the level's integer values are 0, 1 and 2.
    metric("linkhub_state", "gauge", "0 ok, 1 warning, 2 failing.", std::to_string(static_cast<int>(j.level)));
    // Omitted entirely when free space is unknown; 512 MB is reported as 536870912 bytes.
    if (s.freeMb)
        metric("linkhub_free_bytes", "gauge", "Free space of the working directory's file system.",
               num(*s.freeMb * 1024 * 1024));
    return out;
}

std::string TraySize(std::uint64_t bytes)
{
    // Below a megabyte in kilobytes: an archive of a few hundred bytes is not
    // "0.0 MB". One decimal each, 1000 to the unit as everywhere else.
    char text[48];
    // The bound avoids "%.1f" rounding a kilobyte figure up to 1000.0: 999949 bytes prints 999.9,
    // while 999950 would round to 1000.0 and is shown as 1.0 in megabytes instead.
    if (bytes < 999'950)
        std::snprintf(text, sizeof text, "%.1f كيلوبايت", static_cast<double>(bytes) / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f ميغابايت", static_cast<double>(bytes) / 1e6);
    return text;
}

// A failing or warning judgement replaces the whole text with a heading line and the reason; only
// when ok does the tooltip show the last upload and time to the next run.
std::string TrayTooltip(const RunState& s, const Judgement& j, std::int64_t now)
{
    // The window's language. The reason of a warning or failure is the
    // stage's own text (a server's answer, a file name): it goes on a line of
    // its own, which reads left to right.
    if (j.level == Judgement::Failing)
        return "فشل آخر تشغيل\n" + j.reason;
    if (j.level == Judgement::Warning)
        return "تنبيه\n" + j.reason;
    std::string text;
    if (s.lastUpload) {
        const std::tm tm = LocalCalendar(s.lastUpload->at);
        char hm[8];
        std::strftime(hm, sizeof hm, "%H:%M", &tm);
        text = std::string("آخر رفع ") + hm + " (" + TraySize(s.lastUpload->bytes) + ")";
    } else {
        text = "لم يتم الرفع بعد";
    }
    if (s.nextRunAt > 0) {
        // Minutes are rounded up, so 61 seconds left shows 2; anything under 60, including a time
        // already past, shows the under-a-minute text.
        const std::int64_t left = s.nextRunAt - now;
        text += " \u2014 التشغيل التالي بعد " +
                (left < 60 ? std::string("أقل من دقيقة") : std::to_string((left + 59) / 60) + " دقيقة");
    }
    return text;
}

} // namespace linkhub
