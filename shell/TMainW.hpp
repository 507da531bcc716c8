#pragma once
// TMainW owns the agent's whole run state and its window's components (as
// model objects), and declares every stage. Each stage lives in the folder of
// its subsystem, one translation unit per stage; stages take no arguments and
// talk to the run through these members only.
#include "platform/Clock.hpp"
#include "platform/InstanceLock.hpp"
#include "shell/Config.hpp"
#include "shell/FrontEnd.hpp"
#include "shell/Model.hpp"
#include "shell/RunRecord.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace linkhub {

namespace db {
class Session;
}
namespace transfer {
struct StageSession;
}

// TMainW::remoteState after the check of the server: what the customer
// directory says about this agent's archive.
inline constexpr std::int32_t kRemoteUnreachable = 0; // no session there, or no answer either way
inline constexpr std::int32_t kRemoteNoArchive = 1;   // none of ours there: upload one, or build one
inline constexpr std::int32_t kRemoteHasArchive = 2;  // ours is still there, not yet taken: none is sent

// TMainW::uploadResult after the upload.
inline constexpr std::int32_t kUploadNotSent = 0; // nothing sent, or the archive was set aside as damaged
inline constexpr std::int32_t kUploadStarted = 1; // the transfer began but its end was not confirmed
inline constexpr std::int32_t kUploadDone = 2;    // the server holds all of it under its own name

class TMainW {
public:
    // `home` is the agent's directory (the executable's, or --home).
    TMainW(std::filesystem::path home, Config config, Clock& clock, FrontEnd& ui);
    ~TMainW();
    TMainW(const TMainW&) = delete;
    TMainW& operator=(const TMainW&) = delete;

    // ---- start-up and lifecycle (shell/)
    // Returns false when another copy runs: nothing was touched, the caller ends.
    bool OnCreate();
    bool FormCloseQuery();
    void OnCanClose();
    // Any close request of the window: query, then release and terminate.
    void Close();
    bool closed() const { return closed_; }

    // Menu and tray handlers
    void TesseraAccountingSystem1Click();
    void Show1Click();
    void Exit1Click();
    // "Back up now": a run at the next tick (cycle/).
    void BackupNow1Click();
    void TrayMinimize();
    void TrayRestore();

    // ---- backup cycle (cycle/)
    void Timer1Timer();
    void RunBackupCycle();
    // Export and compression after staging: when staging moved entries, or
    // when dataset files of an earlier run still wait for their archive.
    void BuildArchiveIfStaged();
    void RearmCountdown();
    // One run at once, as when the countdown expires (--run-once).
    void RunOnce();
    // An error left a run: the log says so, then the front end shows it.
    void LogRunError(const std::string& what);
    void StageLocalFiles();
    // Throws when backup or backup/bak is there but is no real directory.
    void RequireRealBackupDirectories();
    // A local archive that is damaged or not ours (no readable directory, an
    // entry without AES or with another password) is moved aside, not sent.
    void SetAsideForeignArchive();
    // Moves the archive at `path` aside under a numbered name beside it (never
    // deletes it), logs why, and returns the new path. Throws when it cannot.
    std::string SetArchiveAside(const std::string& path, const std::string& why);
    void CleanUpBackupSet();
    // Removes the oldest kept copies in bak beyond [archive] keep_copies,
    // oldest by the order they were kept in.
    void PruneKeptCopies();
    // Records that the copy at `keptPath` is the newest kept one.
    void NoteKeptCopy(const std::string& keptPath);
    // The archive at archivePath is the one whose upload the server confirmed
    // (upload.state says so): it is kept and cleaned up, never sent again.
    bool ArchiveWasUploaded();
    void KeepUploadedArchive();
    void CompressBackupSet();

    // ---- the recorded outcome of each run (shell/RunOutcome.cpp)
    // Called when a run starts and when it ends (also when an error leaves
    // it): linkhub.state, the metrics file, the notification URLs and command.
    void BeginRunRecord();
    void FinishRunRecord(bool countdownFollows);
    // Start-up failed (a refused setting, an unreadable settings file): the
    // state says so before the agent sits idle.
    void RecordStartupFailure(const std::string& why);
    // Takes in what the archiver left when it ended (at a tick and when a run
    // starts); `runStarting` also treats a missing archive as its failure.
    void CollectArchiverResult(bool runStarting);
    // Whether the working directory's file system has [archive] min_free_mb
    // plus `estimate` bytes free for `step`; when not, the log and the report
    // say so and the step must not start.
    bool RoomFor(const std::string& step, std::uint64_t estimate);
    RunReport report;
    RunState runRecord;            // what linkhub.state holds
    std::uint64_t runLogStart = 0; // Memo1.Added() when the run began
    // The event a run that left the state so ends in: success, warning or failure.
    static const char* EndEvent(const Judgement& j);
    // The judgement of the recorded state now, and the tray's text for it.
    Judgement CurrentJudgement() const;

    // ---- database export (db/)
    void ExportDatabase();

    // ---- remote transfer (transfer/)
    void CheckInternet();
    void UploadArchive();
    // The start both FTP stages share: without the [ftp] settings a session
    // needs, the log says what to set, the run fails in `stage` and there is
    // no session; otherwise one connected (`onConnected` runs then) and, if
    // it could, in the customer directory. The stage logs the outcome.
    std::unique_ptr<transfer::StageSession> StartFtpStage(const std::string& stage,
                                                          const std::function<void()>& onConnected);

    // ---- settings loads (shell/)
    void LoadLocalSettings();
    void LoadSyncSettings();

    // The settings file; empty: linkhub.conf in the agent's directory.
    std::filesystem::path configFile;
    // Every log line also goes here, time-stamped (--log-file, [log] file).
    std::shared_ptr<class LogFile> logFile;
    // Why a stage failed where the activity log keeps only its verdict ("no
    // internet", "bad connection"): the server's answer, an unknown host.
    // Standard error has it already; the log file gets it too, so that the
    // file alone tells a refused password from a network that is down.
    void LogFileDetail(const std::string& why);

    // ---- components
    TextLines Memo1{10000}; // the activity log (bounded: the agent runs for months)
    TextLines Memo2;        // line buffer for apptr.txt and zfilnm.txt
    TextLines List;         // remote listings and "first start"
    Label LStatus;
    ProgressBar Progress;
    TimerModel Timer1;
    Edit edSizeFilter;
    ShellListModel ShellList;
    GridModel DBGrid1;
    TrayModel Tray;
    MenuItem TesseraAccountingSystem1 = MenuItem::Item("Tessera Accounting System Shared Server", true);
    MenuItem N1 = MenuItem::Separator();
    MenuItem Show1 = MenuItem::Item("Show");
    MenuItem BackupNow1 = MenuItem::Item("نسخ احتياطي الآن");
    MenuItem N2 = MenuItem::Separator();
    MenuItem Exit1 = MenuItem::Item("Exit");
    std::string Caption;    // the window caption (UTF-8)
    std::string Timr = "5"; // hidden edit: countdown length in minutes

    // ---- run state (strings empty and integers 0 at creation)
    std::string localUpPath;
    std::int32_t tickCount = 0;
    std::int32_t intervalMinutes = 0;
    std::int32_t dbKind = 0;
    std::string syncDataPath;
    std::string databaseName;
    std::string workDir;
    std::string clientDir;
    std::string uploadPath;
    std::int32_t syncEnabled = 0;
    std::optional<InstanceLock> instanceMapping;
    // Held for the process's life: one agent at a time on this agent directory,
    // whatever session started it.
    std::optional<InstanceLock> directoryLock;

    std::int32_t remoteState = kRemoteUnreachable;
    std::int32_t uploadResult = kUploadNotSent;
    std::string groupFolder;
    std::string customerFolder;
    std::int32_t stagedCount = 0;
    std::string backupDir;
    std::string bakDir;
    std::string srcPath;
    std::string dstPath;
    std::string lastFileName;
    std::string bakArchivePath;
    std::string archivePath;
    // The end time of the archiver failure the log reported last (once each).
    std::int64_t archiverFailureReported = -1;

    // The database session, opened by ExportDatabase and closed at the next run.
    std::shared_ptr<db::Session> RemotSession;

    // When set, the countdown runs this in place of RunBackupCycle: tests give
    // it a run whose outcome they choose.
    std::function<void()> runBackupCycleHook;

    // ---- environment
    const std::filesystem::path& home() const { return home_; }
    // The agent's directory as text, the root of every path ("/" joins).
    const std::string& root() const { return root_; }
    Config& config() { return config_; }
    Clock& clock() { return clock_; }
    FrontEnd& ui() { return ui_; }
    // The settings named a database that could not safely become a path or an
    // FTP name; the agent stays idle.
    bool settingsRefused() const { return settingsRefused_; }
    // When the settings file was not there: a line that names the path
    // looked for and where the package keeps it; empty otherwise.
    std::string MissingSettingsFileNote() const;
    // OnCreate refused because another agent holds this agent directory.
    bool directoryBusy() const { return directoryBusy_; }

private:
    std::filesystem::path home_;
    std::string root_;
    Config config_;
    Clock& clock_;
    FrontEnd& ui_;
    bool closed_ = false;
    bool settingsRefused_ = false;
    bool recordLoaded_ = false;
    void LoadRecord();
    void SaveRecord();
    // Calls the URL the event goes to (when the settings send it), with the
    // run's outcome and last log lines in a POST's body.
    void AnnounceEnd(const Judgement& j);
    void StartNotifyCommand(const Judgement& j);
    std::vector<std::string> RunLogLines() const;
    std::vector<std::string> Secrets() const;
    bool directoryBusy_ = false;
    std::string settingsFile_;
    bool settingsFileMissing_ = false;
};

// Why a database name may not be used, or empty when it may: it becomes part
// of local paths and of FTP command arguments.
std::string DatabaseNameProblem(const std::string& name);

} // namespace linkhub
