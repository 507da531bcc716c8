#pragma once
// What each run ended in, kept where an operator, a monitoring check and the
// tray icon can see it without reading the log: linkhub.state (JSON) in the
// agent's directory, rewritten atomically after every run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace linkhub {

struct Config;

// Filled in while one run goes on. The failure reported is the newest stage's
// (the first within that stage); one carried over from an earlier run gives
// way to any failure of this run.
struct RunReport {
    std::int64_t started = 0;
    std::string stage; // the stage running now (and the one a failure happened in)
    bool failed = false;
    bool carried = false; // the failure is an earlier run's (the archiver's), not this run's
    std::string failedStage;
    std::string detail;        // one line: why the run failed
    std::string carriedDetail; // the earlier run's failure, while `carried`
    bool noConnection = false;
    bool uploaded = false;
    std::string uploadArchive;
    std::uint64_t uploadBytes = 0;
    std::string uploadWaits; // why a waiting archive was not sent: the upload hours
    bool archiveStarted = false;
    std::vector<std::string> warnings; // the run went on but left something behind
    std::int64_t ftpMillis = 0;        // the run's FTP work so far (the upload's transfer aside)

    void Reset(std::int64_t now);
    void Enter(const std::string& stageName) { stage = stageName; }
    void Fail(const std::string& stageName, const std::string& why);
    void Fail(const std::string& why) { Fail(stage, why); }
    void Carry(const std::string& stageName, const std::string& why);
    void Warn(const std::string& why);
};

struct UploadRecord {
    std::int64_t at = 0;
    std::string archive;
    std::uint64_t bytes = 0;
};

struct ArchiveRecord {
    std::int64_t at = 0;
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};

struct ArchiverFailure {
    std::int64_t at = 0;
    std::string detail;
};

// One run in the state file's history.
struct RunHistoryEntry {
    std::int64_t started = 0;
    std::int64_t ended = 0;
    std::string outcome;
    std::string stage;       // where a failure happened
    std::string state;       // ok, warning or failing after the run
    std::uint64_t bytes = 0; // uploaded, or for an archive built the dataset files exported
    bool operator==(const RunHistoryEntry&) const = default;
};
// The state file keeps this many runs, the oldest dropped first.
inline constexpr std::size_t kHistoryRuns = 50;

// The content of linkhub.state.
struct RunState {
    std::int64_t started = 0;
    std::int64_t ended = 0;
    std::string outcome; // uploaded, archive built, upload waits, already on the server, nothing to do,
                         // no connection, failed
    std::string stage;
    std::string detail;
    bool archiveStarted = false;
    std::vector<std::string> warnings;
    std::optional<UploadRecord> lastUpload;
    std::optional<ArchiveRecord> lastArchive;
    std::optional<ArchiverFailure> archiverFailure;
    std::int64_t archiverStartedAt = 0; // an archiver run whose result is not collected yet
    std::int64_t waitingSince = 0;      // a local archive waits for upload since then
    std::int64_t nextRunAt = 0;
    std::uint64_t runsTotal = 0;
    std::uint64_t failuresTotal = 0;
    std::optional<std::uint64_t> freeMb;  // of the working directory's file system after the run
    int minFreeMb = 0;                    // the limit in force then
    std::uint64_t exportBytes = 0;        // the dataset files the last export wrote
    std::vector<RunHistoryEntry> history; // the last kHistoryRuns runs, oldest first
    // Records the run just ended (the fields above) in the history.
    void AddToHistory(const std::string& stateWord, std::uint64_t bytes);
};

// The one-word judgement and why, as --status and the tray show it.
struct Judgement {
    enum Level { Ok = 0, Warning = 1, Failing = 2 } level = Ok;
    std::string reason;
    const char* Word() const;
};

Judgement Judge(const RunState& s, std::int64_t now, int overdueHours);

// A run's outcome as recorded.
bool OutcomeIsFailure(const std::string& outcome);
bool OutcomeMovedForward(const std::string& outcome);

// ISO 8601 with the local offset, e.g. 2026-12-13T14:02:05+03:00.
std::string IsoTime(std::int64_t seconds);
// Seconds since the epoch of an IsoTime text; empty when it is not one.
std::optional<std::int64_t> ParseIsoTime(const std::string& text);

std::string StateJson(const RunState& s, const Judgement& j);
// The recorded runs as the state file keeps them: a JSON array, oldest first.
std::string HistoryJson(const RunState& s);
// What a notification POSTs: the state document, the event (start, success,
// warning, failure) and the run's last log lines. Every occurrence of a
// secret in the text that came from elsewhere (the reason, the detail, the
// warnings, the log lines) is masked, whatever put it there, and the lines
// are bounded in number and length.
inline constexpr std::size_t kNotifyLogLines = 40;
inline constexpr std::size_t kNotifyLineBytes = 300;
std::string NotificationJson(const RunState& s, const Judgement& j, const std::string& event,
                             const std::vector<std::string>& logLines, const std::vector<std::string>& secrets);
// `text` with every occurrence of each non-empty secret replaced by "****".
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);
// Throws Error when the file is there but cannot be read or understood.
std::optional<RunState> ReadStateFile(const std::filesystem::path& file);
void WriteStateFile(const std::filesystem::path& file, const RunState& s, const Judgement& j);

// The Prometheus text exposition of the state (for node_exporter's textfile collector).
std::string MetricsText(const RunState& s, const Judgement& j);

// The tray icon's tooltip, in the window's language (Arabic): the last upload
// and the next run, or the state and its reason when it is not ok.
std::string TrayTooltip(const RunState& s, const Judgement& j, std::int64_t now);
// A size as the tooltip gives it: kilobytes below a megabyte, else megabytes.
std::string TraySize(std::uint64_t bytes);

} // namespace linkhub
