#include "cycle/ArchiveContents.hpp"
#include "platform/Paths.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/FileOps.hpp"
#include "platform/FreeSpace.hpp"
#include "platform/Process.hpp"
#include "shell/TMainW.hpp"
#include "transfer/Notify.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace linkhub {

namespace fs = std::filesystem;

namespace {

std::uint64_t FileSize(const std::string& path)
{
    std::error_code ec;
    const auto n = fs::file_size(PathFromUtf8(path), ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

std::uint64_t EntryCount(const std::string& archive)
{
    std::string why;
    const auto names = ArchiveEntries(archive, why);
    return names ? names->size() : 0;
}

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
    if (recordLoaded_)
        return;
    recordLoaded_ = true;
    try {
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
    const Judgement j = CurrentJudgement();
    try {
        WriteStateFile(home_ / "linkhub.state", runRecord, j);
    } catch (const std::exception& e) {
        Memo1.Add(std::string("cannot write linkhub.state: ") + e.what());
    }
    if (!config_.status.metricsFile.empty()) {
        try {
            WriteFileAtomically(PathFromUtf8(root_) / PathFromUtf8(config_.status.metricsFile), MetricsText(runRecord, j));
        } catch (const std::exception& e) {
            Memo1.Add(std::string("cannot write the metrics file: ") + e.what());
        }
    }
    Tray.SetState(static_cast<int>(j.level), TrayTooltip(runRecord, j, clock_.NowSeconds()));
}

void TMainW::CollectArchiverResult(bool runStarting)
{
    LoadRecord();
    if (runRecord.archiverStartedAt == 0)
        return;
    const std::string archive = uploadPath;
    const std::optional<ArchiverResult> result = ReadArchiverResult(home_);
    const bool resultOfThisStart = result && (result->ended == 0 || result->ended >= runRecord.archiverStartedAt);
    const bool archiveThere = !archive.empty() && IsRegularFile(archive);
    // Exit 3: the archive is written and holds everything but the files the
    // archiver names (a link, a file it could not read): it was built, and
    // what it left out is a warning, not a failure.
    const bool leftOut = resultOfThisStart && result->exit == kArchiverExitLeftOut && archiveThere;
    if (leftOut) {
        std::vector<std::string> lines = ArchiverLogLines(home_, 10);
        if (lines.empty())
            lines.push_back("exit status 3, no file named");
        for (const std::string& line : lines) {
            const std::string why = "the archiver left a file out of the archive: " + line;
            if (runStarting) {
                report.Warn(why);
            } else if (std::find(runRecord.warnings.begin(), runRecord.warnings.end(), why) ==
                       runRecord.warnings.end()) {
                runRecord.warnings.push_back(why);
            }
        }
    }
    if (resultOfThisStart && result->exit != 0 && !leftOut) {
        std::string detail = "the archiver failed: exit status " + std::to_string(result->exit);
        if (const std::string line = LastArchiverLogLine(home_); !line.empty())
            detail += ": " + line;
        runRecord.archiverFailure = ArchiverFailure{result->ended ? result->ended : clock_.NowSeconds(), detail};
    } else if (resultOfThisStart || archiveThere) {
        runRecord.lastArchive = ArchiveRecord{result && result->ended ? result->ended : clock_.NowSeconds(),
                                             FileSize(archive), EntryCount(archive)};
        runRecord.archiverFailure.reset();
    } else if (runStarting) {
        // The archiver ended (it is given a whole countdown) without an
        // archive and without a word: its files still wait in the backup set.
        runRecord.archiverFailure =
            ArchiverFailure{clock_.NowSeconds(), "the archiver failed: no archive after the run of " +
                                                     IsoTime(runRecord.archiverStartedAt)};
    } else {
        return; // still running
    }
    runRecord.archiverStartedAt = 0;
    if (!runStarting)
        SaveRecord();
}

bool TMainW::RoomFor(const std::string& step, std::uint64_t estimate)
{
    if (workDir.empty())
        return true; // the step itself says why it cannot run
    std::string why;
    const std::optional<std::uint64_t> free = FreeBytes(PathFromUtf8(workDir), why);
    if (!free) {
        Memo1.Add(why);
        return true; // not knowing is no reason to stop a backup
    }
    const std::uint64_t mb = 1024 * 1024;
    const std::uint64_t needed = static_cast<std::uint64_t>(config_.archive.minFreeMb) * mb + estimate;
    if (*free >= needed)
        return true;
    const std::string text = "not enough free space for " + step + ": " + std::to_string(*free / mb) +
                             " MB free, " + std::to_string((needed + mb - 1) / mb) +
                             " MB needed ([archive] min_free_mb " + std::to_string(config_.archive.minFreeMb) +
                             " + " + std::to_string((estimate + mb - 1) / mb) + " MB the step writes)";
    Memo1.Add("no " + step + ": " + text);
    report.Fail(step, text);
    return false;
}

void TMainW::BeginRunRecord()
{
    report.Reset(clock_.NowSeconds());
    report.Enter("check");
    CollectArchiverResult(true);
    if (runRecord.archiverFailure)
        report.Carry("compression", runRecord.archiverFailure->detail);
    if (!config_.notify.startUrl.empty()) {
        const std::string body = "{\"event\": \"start\", \"started\": \"" + IsoTime(report.started) + "\"}";
        if (const std::string why =
                transfer::Notify(config_.notify.startUrl, config_.notify.post, body, config_.notify.timeoutSeconds);
            !why.empty())
            Memo1.Add("notification failed: " + transfer::UrlOrigin(config_.notify.startUrl) + ": " + why);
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
    const bool archiveWaits = !uploadPath.empty() && IsRegularFile(uploadPath);
    // An archiver failure carried from an earlier run is history when this
    // run could not even connect: that is the newer news.
    const bool noConnection = report.noConnection || remoteState == 0;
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
    } else if (remoteState == 2 && archiveWaits) {
        s.outcome = "already on the server";
    } else {
        s.outcome = "nothing to do";
    }
    if (report.uploaded)
        s.lastUpload = UploadRecord{now, report.uploadArchive, report.uploadBytes};
    if (report.archiveStarted)
        s.archiverStartedAt = now;
    if (archiveWaits || report.archiveStarted) {
        if (s.waitingSince == 0 || report.uploaded)
            s.waitingSince = now;
    } else {
        s.waitingSince = 0;
    }
    s.nextRunAt = countdownFollows
                      ? now + clock_.ScaledMs(intervalMinutes * 60 * Timer1.interval) / 1000
                      : 0;
    ++s.runsTotal;
    if (OutcomeIsFailure(s.outcome))
        ++s.failuresTotal;
    s.minFreeMb = config_.archive.minFreeMb;
    s.freeMb.reset();
    if (!workDir.empty()) {
        std::string why;
        if (const auto free = FreeBytes(PathFromUtf8(workDir), why))
            s.freeMb = *free / (1024 * 1024);
    }
    SaveRecord();

    const Judgement j = CurrentJudgement();
    const NotifyConfig& n = config_.notify;
    std::string url;
    if (OutcomeMovedForward(s.outcome))
        url = n.successUrl;
    else if (OutcomeIsFailure(s.outcome))
        url = n.failureUrl;
    if (!url.empty()) {
        if (const std::string why = transfer::Notify(url, n.post, StateJson(s, j), n.timeoutSeconds); !why.empty())
            Memo1.Add("notification failed: " + transfer::UrlOrigin(url) + ": " + why);
    }
    if (!n.command.empty()) {
        std::vector<std::string> argv = SplitBlanks(n.command);
        const auto program = argv.empty() ? std::nullopt : FindProgram(argv[0], root_);
        if (!program) {
            Memo1.Add("cannot start the notification command: " + (argv.empty() ? n.command : argv[0]) +
                      " is neither in " + root_ + " nor on PATH");
        } else {
            argv[0] = *program;
            const std::pair<const char*, std::string> vars[] = {
                {"LINKHUB_STATE", j.Word()},
                {"LINKHUB_REASON", j.reason},
                {"LINKHUB_OUTCOME", s.outcome},
                {"LINKHUB_STAGE", s.stage},
                {"LINKHUB_DETAIL", s.detail},
                {"LINKHUB_STARTED", IsoTime(s.started)},
                {"LINKHUB_ENDED", IsoTime(s.ended)},
                {"LINKHUB_HOME", root_},
            };
            // The program inherits the agent's environment: set for the start only.
            for (const auto& [k, v] : vars)
                ::setenv(k, v.c_str(), 1);
            if (OpResult r = StartDetached(argv); !r)
                Memo1.Add("cannot start the notification command: " + r.why);
            for (const auto& [k, v] : vars)
                ::unsetenv(k);
        }
    }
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
    SaveRecord();
    if (!config_.notify.failureUrl.empty())
        if (const std::string e = transfer::Notify(config_.notify.failureUrl, config_.notify.post,
                                                    StateJson(runRecord, CurrentJudgement()),
                                                    config_.notify.timeoutSeconds);
            !e.empty())
            Memo1.Add("notification failed: " + transfer::UrlOrigin(config_.notify.failureUrl) + ": " + e);
}

} // namespace linkhub
