/*
 * Turns a run's report and the results of the archiver and the notification command into the
 * persisted run record, and announces the outcome. BeginRunRecord resets the report, marks where
 * this run's lines start in Memo1, and collects the result of an archiver started by an earlier
 * run. FinishRunRecord picks one outcome, updates the counters, the history and the free space,
 * and saves the record. It then sends the end notification and starts the notification command.
 * LoadRecord reads linkhub.state once, so each path that changes the record calls it first;
 * SaveRecord writes the state and metrics files and sets the tray.
 */
#include "cycle/ArchiveContents.hpp"
#include "cycle/ArchiverState.hpp"
#include "platform/Paths.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/FileOps.hpp"
#include "platform/FreeSpace.hpp"
#include "platform/Process.hpp"
#include "platform/System.hpp"
#include "shell/TMainW.hpp"
#include "transfer/Notify.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace linkhub {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file counts as 0 bytes instead of failing the record.
std::uint64_t FileSize(const std::string& path)
{
    std::error_code ec;
    const auto n = fs::file_size(PathFromUtf8(path), ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

// An archive that cannot be listed counts as 0 entries; the reason is dropped.
std::uint64_t EntryCount(const std::string& archive)
{
    std::string why;
    const auto names = ArchiveEntries(archive, why);
    return names ? names->size() : 0;
}

// Splits on whitespace only, with no quoting, so no single argument can contain a blank.
std::vector<std::string> SplitBlanks(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

} // namespace

void TMainW::LoadRecord()
{
    // Only the first call reads the file; later calls keep the record held in memory.
    if (recordLoaded_)
        return;
    recordLoaded_ = true;
    try {
        // When there is no state file, the empty optional leaves the default record in place.
        if (auto s = ReadStateFile(home_ / "linkhub.state"))
            runRecord = *s;
    } catch (const Error& e) {
        // A damaged state file is replaced by the next one written.
        Memo1.Add(std::string("state file ignored: ") + e.what());
    }
}

Judgement TMainW::CurrentJudgement() const
{
    return Judge(runRecord, clock_.NowSeconds(), config_.notify.overdueHours);
}

void TMainW::SaveRecord()
{
    // One judgement feeds the state file, the metrics file and the tray, so the three agree.
    const Judgement j = CurrentJudgement();
    try {
        WriteStateFile(home_ / "linkhub.state", runRecord, j);
    } catch (const std::exception& e) {
        Memo1.Add(std::string("cannot write linkhub.state: ") + e.what());
    }
    if (!config_.status.metricsFile.empty()) {
        try {
            // The metrics path is joined to root_; an absolute metricsFile replaces root_, as
            // std::filesystem's operator/ does.
            WriteFileAtomically(PathFromUtf8(root_) / PathFromUtf8(config_.status.metricsFile),
                                MetricsText(runRecord, j));
        } catch (const std::exception& e) {
            Memo1.Add(std::string("cannot write the metrics file: ") + e.what());
        }
    }
    Tray.SetState(static_cast<int>(j.level), TrayTooltip(runRecord, j, clock_.NowSeconds()));
}

void TMainW::CollectArchiverResult(bool runStarting)
{
    LoadRecord();
    // Zero means no archiver start is pending, so there is nothing to collect.
    if (runRecord.archiverStartedAt == 0)
        return;
    const std::string archive = uploadPath;
    const std::optional<SupervisedResult> result = ReadSupervisedResult(home_ / kArchiverResult);
    // A result that ended before the recorded start belongs to an older archiver; an ended time of
    // 0 is taken as belonging to this start.
    const bool resultOfThisStart = result && (result->ended == 0 || result->ended >= runRecord.archiverStartedAt);
    const bool archiveThere = !archive.empty() && IsRegularFile(archive);
    // Exit 3: the archive is written and holds everything but the files the
    // archiver names (a link, a file it could not read): it was built, and
    // what it left out is a warning, not a failure.
    const bool leftOut = resultOfThisStart && result->exit == kArchiverExitLeftOut && archiveThere;
    if (leftOut) {
        std::vector<std::string> lines = FirstLogLines(home_ / kArchiverLog, 10);
        if (lines.empty())
            lines.push_back("exit status 3, no file named");
        for (const std::string& line : lines) {
            const std::string why = "the archiver left a file out of the archive: " + line;
            // At run start the warning goes into the new report. Otherwise it is added to the
            // saved record only if that text is not there yet, so a repeated collection does not
            // duplicate it.
            if (runStarting) {
                report.Warn(why);
            } else if (std::find(runRecord.warnings.begin(), runRecord.warnings.end(), why) ==
                       runRecord.warnings.end()) {
                runRecord.warnings.push_back(why);
            }
        }
    }
    // Cases are tried in order: a nonzero exit is a failure, then a clean result or an archive on
    // disk counts as built, then no archive at run start is a failure, and otherwise the archiver
    // still runs.
    if (resultOfThisStart && result->exit != 0 && !leftOut) {
        std::string detail = "the archiver failed: exit status " + std::to_string(result->exit);
        if (const std::string line = LastLogLine(home_ / kArchiverLog); !line.empty())
            detail += ": " + line;
        // An ended time of 0 falls back to now for the failure's time stamp.
        runRecord.archiverFailure = ArchiverFailure{result->ended ? result->ended : clock_.NowSeconds(), detail};
    } else if (resultOfThisStart || archiveThere) {
        // Size and entry count are read from the archive file as it is now.
        runRecord.lastArchive = ArchiveRecord{result && result->ended ? result->ended : clock_.NowSeconds(),
                                              FileSize(archive), EntryCount(archive)};
        runRecord.archiverFailure.reset();
    } else if (runStarting) {
        // The archiver ended (it is given a whole countdown) without an
        // archive and without a word: its files still wait in the backup set.
        runRecord.archiverFailure = ArchiverFailure{clock_.NowSeconds(),
                                                    "the archiver failed: no archive after the run of " +
                                                        IsoTime(runRecord.archiverStartedAt)};
    } else {
        return; // still running
    }
    // Every settled case clears the pending start, so a result is collected once. At run start the
    // caller saves the record later, so it is not saved here.
    runRecord.archiverStartedAt = 0;
    if (!runStarting)
        SaveRecord();
}

void TMainW::BeginRunRecord()
{
    report.Reset(clock_.NowSeconds());
    // Added() rather than Count(): Memo1's bound may drop lines, and RunLogLines subtracts this
    // mark from a later Added().
    runLogStart = Memo1.Added();
    report.Enter("check");
    CollectArchiverResult(true);
    // A recorded archiver failure, whether set just now or left from an earlier run, is carried
    // into the report under the stage "compression".
    if (runRecord.archiverFailure)
        report.Carry("compression", runRecord.archiverFailure->detail);
    if (!config_.notify.startUrl.empty() && config_.notify.Sends(NotifyConfig::Start)) {
        const std::string body = "{\"event\": \"start\", \"started\": \"" + IsoTime(report.started) + "\"}";
        if (const std::string why = transfer::Notify(config_.notify.startUrl, config_.notify.post, body,
                                                     config_.notify.timeoutSeconds);
            !why.empty())
            Memo1.Add("notification failed: " + transfer::UrlOrigin(config_.notify.startUrl) + ": " + why);
    }
}

const char* TMainW::EndEvent(const Judgement& j)
{
    switch (j.level) {
    case Judgement::Ok: return "success";
    case Judgement::Warning: return "warning";
    case Judgement::Failing: return "failure";
    }
    // Reached only for a level outside the three cases, which is reported as a failure.
    return "failure";
}

std::vector<std::string> TMainW::RunLogLines() const
{
    const std::vector<std::string>& all = Memo1.Lines();
    const std::uint64_t added = Memo1.Added() - runLogStart;
    // E.g. with runLogStart 40 and Added() 55, the last 15 lines are this run's. If the bound left
    // only 10 lines held, std::min gives those 10.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(added, all.size()));
    return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
}

std::vector<std::string> TMainW::Secrets() const
{
    std::vector<std::string> out;
    // Unset and empty passwords are left out of the list.
    for (const std::optional<std::string>* p :
         {&config_.ftp.password, &config_.mysql.password, &config_.oracle.password, &config_.archive.password})
        if (*p && !(*p)->empty())
            out.push_back(**p);
    return out;
}

void TMainW::AnnounceEnd(const Judgement& j)
{
    const NotifyConfig& n = config_.notify;
    const char* event = EndEvent(j);
    const NotifyConfig::Event kind = j.level == Judgement::Ok        ? NotifyConfig::Success
                                     : j.level == Judgement::Warning ? NotifyConfig::Warning
                                                                     : NotifyConfig::Failure;
    // Sends decides per kind of event; with that kind switched off nothing is sent, whatever URLs
    // are set.
    if (!n.Sends(kind))
        return;
    // A warning is a run that did its work: the check service hears success,
    // and the body says what to look at.
    const std::string& url = j.level == Judgement::Failing ? n.failureUrl : n.successUrl;
    if (url.empty())
        return;
    const std::string body = NotificationJson(runRecord, j, event, RunLogLines(), Secrets());
    if (const std::string why = transfer::Notify(url, n.post, body, n.timeoutSeconds); !why.empty())
        Memo1.Add("notification failed: " + transfer::UrlOrigin(url) + ": " + why);
}

void TMainW::StartNotifyCommand(const Judgement& j)
{
    const NotifyConfig& n = config_.notify;
    const RunState& s = runRecord;
    std::vector<std::string> argv = SplitBlanks(n.command);
    // FindProgram is given root_ as well as the name; the error text names root_ and PATH as the
    // places looked in.
    const auto program = argv.empty() ? std::nullopt : FindProgram(argv[0], root_);
    if (!program) {
        Memo1.Add("cannot start the notification command: " + (argv.empty() ? n.command : argv[0]) + " is neither in " +
                  root_ + " nor on PATH");
        return;
    }
    // The program found replaces the first word, so the full path is what gets started.
    argv[0] = *program;
    // The command learns the judgement, the record and the event only through these environment
    // variables.
    const std::pair<const char*, std::string> vars[] = {
        {"LINKHUB_STATE", j.Word()},         {"LINKHUB_REASON", j.reason}, {"LINKHUB_OUTCOME", s.outcome},
        {"LINKHUB_STAGE", s.stage},          {"LINKHUB_DETAIL", s.detail}, {"LINKHUB_STARTED", IsoTime(s.started)},
        {"LINKHUB_ENDED", IsoTime(s.ended)}, {"LINKHUB_HOME", root_},      {"LINKHUB_EVENT", EndEvent(j)},
    };
    std::vector<std::string> env;
    for (const auto& [k, v] : vars)
        env.push_back(std::string(k) + "=" + v);
    // Watched by a helper that records its exit status, so that a command
    // that fails says so in the log; it is waited for as long as a
    // notification may take, and a slow one runs on unwatched by the agent.
    const SupervisionFiles files{root_ + "/notify-command.lock", root_ + "/notify-command.log",
                                 root_ + "/notify-command.result"};
    std::error_code ec;
    // The old result file is removed first, so the wait below cannot take an earlier command's
    // result for this one's.
    fs::remove(PathFromUtf8(files.result), ec);
    if (OpResult r = StartSupervised(argv, files, env); !r) {
        // EBUSY is the earlier command's supervision still in progress.
        Memo1.Add(r.code == EBUSY ? "the notification command of an earlier run still runs: not started again"
                                  : "cannot start the notification command: " + r.why);
        return;
    }
    // The agent blocks here, polling every 20 ms, for at most [notify] timeout seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(n.timeoutSeconds);
    std::optional<SupervisedResult> result;
    while (!(result = ReadSupervisedResult(PathFromUtf8(files.result))) && std::chrono::steady_clock::now() < deadline)
        SleepMilliseconds(20);
    if (!result) {
        Memo1.Add("the notification command still runs after " + std::to_string(n.timeoutSeconds) +
                  " s ([notify] timeout): its exit status is not waited for");
        return;
    }
    if (result->exit != 0) {
        std::string line = "the notification command failed: " + argv[0] + ": exit status " +
                           std::to_string(result->exit);
        if (const std::string err = LastLogLine(PathFromUtf8(files.log)); !err.empty())
            line += ": " + MaskSecrets(err, Secrets());
        Memo1.Add(line);
    }
}

void TMainW::FinishRunRecord(bool countdownFollows)
{
    LoadRecord();
    const std::int64_t now = clock_.NowSeconds();
    RunState& s = runRecord;
    s.started = report.started;
    s.ended = now;
    s.stage.clear();
    s.detail.clear();
    s.archiveStarted = report.archiveStarted;
    s.warnings = report.warnings;
    // An archive file still at uploadPath means an upload waits.
    const bool archiveWaits = !uploadPath.empty() && IsRegularFile(uploadPath);
    // An archiver failure carried from an earlier run is history when this
    // run could not even connect: that is the newer news.
    const bool noConnection = report.noConnection || remoteState == kRemoteUnreachable;
    // The first matching case wins: failed, no connection, uploaded, archive built, upload waits,
    // already on the server, nothing to do. A failure that is only carried over gives way to no
    // connection.
    if (report.failed && !(report.carried && noConnection)) {
        s.outcome = "failed";
        s.stage = report.failedStage;
        s.detail = report.carried ? report.carriedDetail : report.detail;
    } else if (noConnection) {
        s.outcome = "no connection";
        s.stage = report.stage;
        s.detail = report.detail.empty() ? "no connection to the FTP server" : report.detail;
    } else if (report.uploaded) {
        s.outcome = "uploaded";
    } else if (report.archiveStarted) {
        s.outcome = "archive built";
    } else if (!report.uploadWaits.empty()) {
        s.outcome = "upload waits";
        s.detail = report.uploadWaits;
    } else if (remoteState == kRemoteHasArchive && archiveWaits) {
        s.outcome = "already on the server";
    } else {
        s.outcome = "nothing to do";
    }
    if (report.uploaded)
        s.lastUpload = UploadRecord{now, report.uploadArchive, report.uploadBytes};
    if (report.archiveStarted)
        s.archiverStartedAt = now;
    // waitingSince keeps the time waiting began while an archive waits. It restarts at now on the
    // first wait or after an upload in this run, and it is cleared when nothing waits.
    if (archiveWaits || report.archiveStarted) {
        if (s.waitingSince == 0 || report.uploaded)
            s.waitingSince = now;
    } else {
        s.waitingSince = 0;
    }
    // E.g. intervalMinutes 10 and interval 500 give 300000 before ScaledMs; dividing by 1000 gives
    // 300 s if scaling leaves it unchanged. With no countdown it is 0.
    s.nextRunAt = countdownFollows ? now + clock_.ScaledMs(intervalMinutes * 60 * Timer1.interval) / 1000 : 0;
    ++s.runsTotal;
    if (OutcomeIsFailure(s.outcome))
        ++s.failuresTotal;
    s.minFreeMb = config_.archive.minFreeMb;
    // Reset first, so a failed free-space query leaves it unset rather than keeping the last run's
    // figure; division by 1048576 rounds down.
    s.freeMb.reset();
    if (!workDir.empty()) {
        std::string why;
        if (const auto free = FreeBytes(PathFromUtf8(workDir), why))
            s.freeMb = *free / (1024 * 1024);
    }
    // The history gets the bytes uploaded in this run, else the export size when an archive was
    // started, else 0.
    s.AddToHistory(CurrentJudgement().Word(), report.uploaded         ? report.uploadBytes
                                              : report.archiveStarted ? s.exportBytes
                                                                      : 0);
    // Saved before the notifications, each of which may wait up to the timeout.
    SaveRecord();

    const Judgement j = CurrentJudgement();
    AnnounceEnd(j);
    if (!config_.notify.command.empty() &&
        config_.notify.Sends(j.level == Judgement::Ok        ? NotifyConfig::Success
                             : j.level == Judgement::Warning ? NotifyConfig::Warning
                                                             : NotifyConfig::Failure))
        StartNotifyCommand(j);
}

void TMainW::RecordStartupFailure(const std::string& why)
{
    LoadRecord();
    runRecord.started = runRecord.ended = clock_.NowSeconds();
    runRecord.outcome = "failed";
    runRecord.stage = "start-up";
    runRecord.detail = why;
    runRecord.archiveStarted = false;
    runRecord.warnings.clear();
    runRecord.nextRunAt = 0;
    ++runRecord.runsTotal;
    ++runRecord.failuresTotal;
    runRecord.AddToHistory(CurrentJudgement().Word(), 0);
    SaveRecord();
    // No BeginRunRecord marked a start, so the run log is set to every line still held: Added() 12
    // with 12 held gives 0.
    runLogStart = Memo1.Added() - std::min<std::uint64_t>(Memo1.Added(), Memo1.Count());
    AnnounceEnd(CurrentJudgement());
}

} // namespace linkhub
