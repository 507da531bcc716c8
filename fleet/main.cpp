// linkhub-fleet: the vendor's collector of the branches' archives.
#include "fleet/Alerts.hpp"
#include "fleet/Catalog.hpp"
#include "fleet/FleetConfig.hpp"
#include "fleet/Intake.hpp"
#include "fleet/Metrics.hpp"
#include "fleet/Prune.hpp"
#include "fleet/Report.hpp"
#include "fleet/Restore.hpp"
#include "fleet/RestoreRound.hpp"
#include "fleet/Reverify.hpp"
#include "fleet/WebAccess.hpp"
#include "fleet/WebServer.hpp"
#include "platform/Clock.hpp"
#include "platform/IniFile.hpp"
#include "platform/InstanceLock.hpp"
#include "platform/ServiceNotify.hpp"
#include "platform/System.hpp"
#include "transfer/FtpClient.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace linkhub;
using namespace linkhub::fleet;

// The text that --help prints to standard output. The exit statuses it promises are the ones the
// command functions below return, with kUsageError for a wrong command line or wrong settings.
const char* const kUsage =
    "Usage: linkhub-fleet [--config FILE] COMMAND [OPTION]...\n"
    "Takes the branches' archives off the vendor's FTP server, verifies and stores\n"
    "each one, and tells which branches have sent a backup that restores.\n"
    "\n"
    "Commands:\n"
    "  run                the service: collect every poll_seconds until stopped,\n"
    "                     serve the page ([web] listen, 127.0.0.1:8470), and\n"
    "                     test restores every [restore_test] every_hours\n"
    "  serve              serve the page only (beside a collector, or for a look\n"
    "                     at a copy of the store)\n"
    "  passwd USER [--role viewer|admin]\n"
    "                     add USER to [web] users_file (or set a new password),\n"
    "                     the password read from the terminal or standard input\n"
    "  collect --once     one pass (exit 0: all collected, 1: some failed)\n"
    "  branches [--json|--text]\n"
    "                     every branch: its state, last good archive, last failure\n"
    "                     (states: ok, uploading, late, overdue, stuck upload,\n"
    "                     never collected, failing, muted)\n"
    "  status [--json|--text]\n"
    "                     the fleet as a whole (exit 0 ok, 1 warning, 2 failing,\n"
    "                     3 no data yet)\n"
    "  verify [--branch B|--all]\n"
    "                     check stored archives again, least recently verified\n"
    "                     first: 10 of them, every one of branch B, or all\n"
    "                     (exit 0 all sound, 1 some not)\n"
    "  prune [--dry-run]  delete the stored archives retention lets go (--dry-run:\n"
    "                     list them only)\n"
    "  restore --branch B [--at TIME|--archive ID] (--to URL|--dir DIR)\n"
    "                     the branch's newest good archive (or the newest at TIME,\n"
    "                     2026-12-13 or 2026-12-13T15:00:00Z, or archive ID): its\n"
    "                     files into DIR, or its tables gnledger and items into\n"
    "                     the database mysql://USER@HOST[:PORT]/DB, whose password\n"
    "                     comes from [restore] password or LINKHUB_FLEET_DB_PASSWORD\n"
    "  restore-test [BRANCH]...\n"
    "                     a restore test now: the newest good archive of each\n"
    "                     BRANCH (or of the branches a scheduled round takes)\n"
    "                     restored into [restore_test] database, its rows\n"
    "                     compared with the catalog's, the tables dropped\n"
    "                     (exit 0 all passed, 1 some failed or could not run)\n"
    "  check              the settings, the FTP login and directory, the store,\n"
    "                     the restore tests' scratch database (exit 0 or 1)\n"
    "  mute BRANCH --until DATE --reason TEXT\n"
    "                     no alerts for BRANCH until DATE (2026-12-20: to the end\n"
    "                     of that day, UTC; or 2026-12-20T08:00:00Z); it shows as\n"
    "                     muted, with the reason, until then\n"
    "  unmute BRANCH      end a mute now\n"
    "\n"
    "Options:\n"
    "  --config FILE      the settings (default /etc/linkhub/fleet.conf)\n"
    "  --help             this text\n"
    "  --version          the program's version\n"
    "\n"
    "Exit status 2: the command line or the settings are wrong.\n";

// The exit status Usage returns. StartWeb returns it for an access-rule ConfigError, and main
// returns it when the settings fail to load, except for `check`.
constexpr int kUsageError = 2;

// Serialises Log's lines on standard output and ShowProgress's lines on standard error. The
// intake, the restore-test thread and the web server all log through Log, so their lines cannot
// interleave mid-line.
std::mutex gOutput;

// Writes one line to standard output, prefixed with the current time in UTC, and flushes it at
// once so a service manager's journal gets each line as it is written.
void Log(const std::string& line)
{
    // The timestamp is taken before the lock, so waiting for the lock does not delay the time a
    // line claims.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // The stamp format gives 20 characters, so 32 bytes leaves room for the terminating NUL.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%SZ", &tm);
    std::lock_guard lock(gOutput);
    std::printf("%s %s\n", stamp, line.c_str());
    std::fflush(stdout);
}

// Prints the problem and a pointer to --help on standard error, then returns kUsageError so
// callers can write `return Usage(...)`.
int Usage(const std::string& problem)
{
    std::fprintf(stderr, "linkhub-fleet: %s\n(linkhub-fleet --help shows the commands)\n", problem.c_str());
    return kUsageError;
}

// Seconds since the epoch. The catalog, the alerts and the retention policy are all given times in
// this unit.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The catalog lives inside the store, so a copy of the store directory carries its catalog with
// it.
fs::path CatalogFile(const FleetConfig& c) { return c.storePath / "catalog.sqlite"; }

// Collects the settings the Intake needs from the whole configuration.
IntakeSettings IntakeSettingsOf(const FleetConfig& c)
{
    IntakeSettings s;
    s.ftp = c.ftp;
    s.directory = c.directory;
    s.home = c.storePath;
    s.workers = c.Workers();
    // The lambda captures the FleetConfig by value. The lookup therefore works from its own copy,
    // independent of the caller's FleetConfig.
    s.passwordOf = [c](const std::string& branch) { return c.PasswordOf(branch); };
    s.streamCheck = ArchiveStreamCheck(static_cast<std::uint64_t>(c.maxRatio));
    return s;
}

// Empty when the settings allow collecting; else what to set.
std::string MissingForCollecting(const FleetConfig& c)
{
    if (c.ftp.host.empty())
        return "no FTP server set: put host in the [ftp] section of the settings";
    if (!c.ftp.password)
        return "no FTP password set: put password in the [ftp] section of the settings";
    if (!c.archivePassword && c.branchPasswords.empty())
        return "no archive password set: put password (or passwords_file) in the [archive] section of the settings";
    return {};
}

// One collector per store: two would claim the same files.
std::optional<InstanceLock> LockStore(const FleetConfig& c)
{
    fs::create_directories(c.storePath);
    auto lock = InstanceLock::TryClaimFile(c.storePath / "linkhub-fleet.lock");
    if (!lock)
        std::fprintf(stderr, "linkhub-fleet: another linkhub-fleet is collecting into %s\n", c.storePath.c_str());
    return lock;
}

// One line with every counter of a pass. Run also sends it to the service manager as STATUS, so it
// shows in the unit's status as well as in the log.
std::string Summary(const PassReport& r)
{
    std::string s = "pass: " + std::to_string(r.stored) + " stored, " + std::to_string(r.duplicates) + " duplicates, " +
                    std::to_string(r.quarantined) + " quarantined, " + std::to_string(r.retried) + " to retry, " +
                    std::to_string(r.failed) + " failed steps, " + std::to_string(r.uploading) + " uploads in progress";
    return s;
}

// Redraws a single line on standard error. The carriage return goes back to its start, and the
// trailing spaces cover characters left by a longer earlier line. A newline is written only when
// the download is done.
void ShowProgress(const DownloadProgress& p)
{
    const double mib = static_cast<double>(p.bytes) / (1024.0 * 1024.0);
    const double total = static_cast<double>(p.total) / (1024.0 * 1024.0);
    // For example, 5 MiB after 2 seconds gives 2.5 MiB/s. When no time has passed yet the rate
    // shows as 0 instead of dividing by zero.
    const double rate = p.seconds > 0 ? mib / p.seconds : 0;
    std::lock_guard lock(gOutput);
    std::fprintf(stderr, "\r%s: %.1f of %.1f MiB, %.1f MiB/s%s", p.branch.c_str(), mib, total, rate,
                 p.done ? "\n" : "   ");
    std::fflush(stderr);
}

// The scheduled restore tests' settings; ConfigError when [restore_test] names no database.
RestoreTestSettings RestoreTestSettingsOf(const FleetConfig& c)
{
    // Run never reaches this throw, because RestoreTestThread and Check test Enabled first. Only
    // RestoreTestCommand turns it into a usage error.
    if (!c.restoreTest.Enabled())
        throw ConfigError(
            "no scratch database for restore tests: put database = mysql://USER@HOST[:PORT]/SCRATCH "
            "in the [restore_test] section of the settings");
    RestoreTestSettings s;
    s.scratch = ParseMysqlUrl(c.restoreTest.database);
    // With no restore-test password configured, the scratch login gets an empty password.
    s.scratch.password = c.RestoreTestPassword().value_or("");
    s.everyHours = c.restoreTest.everyHours;
    s.share = c.restoreTest.share;
    s.home = c.storePath;
    s.passwordOf = [c](const std::string& branch) { return c.PasswordOf(branch); };
    return s;
}

// The restore tests beside the collector, on a thread of their own: a round
// takes as long as its restores, and the polls go on meanwhile. What they
// find, the alerts tell after the next poll.
class RestoreTestThread {
public:
    // When restore tests are not enabled, no tester and no thread are created, and the destructor
    // has nothing to join. The stop flag is held by reference, so it must outlive this object.
    RestoreTestThread(const FleetConfig& c, Catalog& catalog, const std::atomic<bool>& stop) : stop_(stop)
    {
        if (!c.restoreTest.Enabled())
            return;
        tester_ = std::make_unique<RestoreTester>(RestoreTestSettingsOf(c), catalog, clock_, Log);
        Log("restore tests every " + std::to_string(c.restoreTest.everyHours) + " h into " + c.restoreTest.database);
        // Each turn asks the tester whether a round is due; the round itself runs only when
        // every_hours has elapsed. The tester also receives the stop flag, so a round under way
        // can end early.
        thread_ = std::thread([this] {
            while (!stop_) {
                try {
                    tester_->RunIfDue(&stop_);
                } catch (const std::exception& e) {
                    Log(std::string("restore tests: ") + e.what());
                }
                // Waits 600 × 100 ms, about a minute, between checks. The stop flag is tested
                // every 100 ms, so a stop is noticed within a tenth of a second unless a round is
                // running.
                for (int waited = 0; waited < 600 && !stop_; ++waited)
                    SleepMilliseconds(100);
            }
        });
    }
    ~RestoreTestThread()
    {
        if (thread_.joinable())
            thread_.join(); // a restore under way ends first; the unit's stop timeout bounds the wait
    }
    RestoreTestThread(const RestoreTestThread&) = delete;
    RestoreTestThread& operator=(const RestoreTestThread&) = delete;

private:
    // The stop flag that main's loop also watches. The thread only ever reads it.
    const std::atomic<bool>& stop_;
    RealClock clock_;
    // Null when restore tests are disabled. The thread calls it without a null check, which holds
    // because the thread is only started after tester_ has been set.
    std::unique_ptr<RestoreTester> tester_;
    std::thread thread_;
};

// The four retention counts, in the order RetentionPolicy takes them.
RetentionPolicy PolicyOf(const FleetConfig& c)
{
    return {c.retention.keepLast, c.retention.daily, c.retention.weekly, c.retention.monthly};
}

// Turns a pass report into what RecordPoll stores: whether any step failed, how many archives were
// handled (stored, duplicates and quarantined added together), the failed count, and the waiting
// count. For example, 3 stored, 1 duplicate and 0 quarantined count as 4 handled.
PollFacts PollFactsOf(const PassReport& r)
{
    return {r.failed > 0, r.stored + r.duplicates + r.quarantined, r.failed, r.waiting};
}

// One collection pass, with the same locking and alerting as a poll in Run, but no web server,
// reverify or prune.
int Collect(const FleetConfig& c)
{
    if (const auto missing = MissingForCollecting(c); !missing.empty())
        return Usage(missing);
    const auto lock = LockStore(c);
    if (!lock)
        return 1;
    auto catalog = OpenSqliteCatalog(CatalogFile(c));
    // Progress is shown only when standard error is a terminal, so redirected output does not fill
    // up with carriage-return redraws.
    Intake intake(IntakeSettingsOf(c), *catalog, ArchiveCheck(static_cast<std::uint64_t>(c.maxRatio)), Log);
    if (StandardErrorIsTerminal())
        intake.OnProgress(ShowProgress);
    std::atomic<bool> stop{false};
    InstallStopHandler(stop);
    intake.StopWhen(stop);
    Alerts alerts(c.alerts, c.expect, *catalog, Log);
    // PollStarting and PollEnded bracket the pass the same way Run brackets each poll, so alerts
    // behave the same in both.
    alerts.PollStarting();
    try {
        intake.Start();
    } catch (const std::exception& e) {
        Log(std::string("cannot reach the customer directory: ") + e.what());
        // When the customer directory cannot be reached, the poll counts as failed with -1
        // waiting, and nothing is collected.
        alerts.PollEnded(true, -1, Now());
        return 1;
    }
    const PassReport report = intake.CollectOnce();
    Log(Summary(report));
    RecordPoll(*catalog, PollFactsOf(report), Now());
    alerts.PollEnded(report.failed > 0, report.waiting, Now());
    // Exits 0 only when everything was collected and no stop was requested. A pass cut short by a
    // signal exits 1 even if what it did finish went well.
    return report.AllCollected() && !stop ? 0 : 1;
}

// 0 when the page is served; else the exit status.
int StartWeb(WebServer& web)
{
    try {
        web.Bind();
    } catch (const ConfigError& e) {
        std::fprintf(stderr, "linkhub-fleet: the page cannot be served: %s\n", e.what());
        return kUsageError;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "linkhub-fleet: the page cannot be served: %s\n", e.what());
        return 1;
    }
    web.Start();
    return 0;
}

// Serves the page without collecting, so no store lock is taken. It can run beside a collector
// that holds the lock.
int Serve(const FleetConfig& c)
{
    std::atomic<bool> stop{false};
    InstallStopHandler(stop);
    WebServer web(c, Log);
    if (const int problem = StartWeb(web); problem != 0)
        return problem;
    // READY is sent only after the address is bound, so the service manager does not treat the
    // unit as started while the bind could still fail.
    NotifyServiceManager("READY=1");
    while (!stop)
        SleepMilliseconds(100);
    web.Stop();
    Log("stopped");
    return 0;
}

// Adds or updates one user in the users file. The role defaults to viewer; if --role is given more
// than once, the last one wins. A second bare word, or any other dash option, is a usage error.
int Passwd(const FleetConfig& c, const std::vector<std::string>& options)
{
    std::string user;
    Role role = Role::Viewer;
    for (std::size_t i = 0; i < options.size(); ++i) {
        // A --role at the very end of the options, with no value after it, falls through to the
        // usage message.
        if (options[i] == "--role" && i + 1 < options.size()) {
            const auto r = RoleFromName(options[++i]);
            if (!r)
                return Usage("--role is viewer or admin");
            role = *r;
        } else if (!options[i].starts_with("-") && user.empty()) {
            user = options[i];
        } else {
            return Usage("passwd takes USER [--role viewer|admin] (the password is read from standard input)");
        }
    }
    if (!UsableUserName(user))
        return Usage("passwd needs a user name: 1 to 64 characters, no ':' and no control characters");
    if (c.web.usersFile.empty())
        return Usage("no users file set: put users_file in the [web] section of the settings");
    const auto password = ReadSecretLine("Password for " + user + ": ");
    if (!password || password->empty()) {
        std::fprintf(stderr, "linkhub-fleet: no password given: nothing changed\n");
        return 1;
    }
    // The password is asked for a second time only on a terminal. A password piped on standard
    // input is read once.
    if (StandardInputIsTerminal()) {
        const auto again = ReadSecretLine("The same again: ");
        if (!again || *again != *password) {
            std::fprintf(stderr, "linkhub-fleet: the two passwords differ: nothing changed\n");
            return 1;
        }
    }
    // Only the hash of the password is written to the users file.
    SetWebUser(c.web.usersFile, {user, role, HashPassword(*password)});
    std::printf("%s: %s in %s\n", user.c_str(), RoleName(role), c.web.usersFile.c_str());
    return 0;
}

// The service. It takes the store lock, binds the page, starts the restore-test thread, and then
// polls until stopped. Locals are destroyed in reverse order: the restore-test thread is joined
// before the web server, the alerts, the intake and the catalog it uses go away, and the lock is
// released last.
int Run(const FleetConfig& c)
{
    if (const auto missing = MissingForCollecting(c); !missing.empty())
        return Usage(missing);
    const auto lock = LockStore(c);
    if (!lock)
        return 1;
    std::atomic<bool> stop{false};
    InstallStopHandler(stop);
    auto catalog = OpenSqliteCatalog(CatalogFile(c));
    Intake intake(IntakeSettingsOf(c), *catalog, ArchiveCheck(static_cast<std::uint64_t>(c.maxRatio)), Log);
    intake.StopWhen(stop);
    Alerts alerts(c.alerts, c.expect, *catalog, Log);
    WebServer web(c, Log);
    // Returning here, before any collecting, lets a bad [web] setting stop the service at once.
    if (const int problem = StartWeb(web); problem != 0)
        return problem;
    Log("linkhub-fleet " LINKHUB_VERSION " collecting into " + c.storePath.string() + " every " +
        std::to_string(c.pollSeconds) + " s with " + std::to_string(c.Workers()) + " workers");
    // Declared after the catalog and the stop flag it refers to, so it is destroyed, and its
    // thread joined, before either of them.
    RestoreTestThread restoreTests(c, *catalog, stop);
    NotifyServiceManager("READY=1");
    bool started = false;
    // Starting at 0 makes the first pass prune, because any Now() is at least 3600 past 0.
    std::int64_t lastPrune = 0;
    while (!stop) {
        // The watchdog is fed at the start of each pass and every 100 ms while waiting. A single
        // pass that outlasts the service manager's watchdog interval is not covered.
        WatchdogAlive();
        alerts.PollStarting();
        bool failed = true;
        int waiting = -1;
        try {
            // If Start throws, started stays false and the next pass tries to connect again, so a
            // server that is down at startup does not end the service.
            if (!started) {
                intake.Start();
                started = true;
            }
            const PassReport report = intake.CollectOnce();
            failed = report.failed > 0;
            waiting = report.waiting;
            RecordPoll(*catalog, PollFactsOf(report), Now());
            // A few stored archives checked again each pass: the whole store in turn.
            Reverify(
                *catalog, c.storePath, [&c](const std::string& b) { return c.PasswordOf(b); },
                ArchiveCheck(static_cast<std::uint64_t>(c.maxRatio)),
                {"", static_cast<std::size_t>(c.Workers()), Now() - 7 * 86400}, Now(), Log);
            // Prunes at most once an hour, however short poll_seconds is.
            if (Now() - lastPrune >= 3600) {
                lastPrune = Now();
                for (const auto& p : Prune(*catalog, c.storePath, PolicyOf(c), Now(), false, Log).problems)
                    Log(p);
            }
            // The summary is logged only when the pass stored, skipped, quarantined, retried or
            // failed something, so idle polls do not fill the log. The STATUS line below is
            // updated on every pass.
            if (report.stored + report.duplicates + report.quarantined + report.retried + report.failed > 0)
                Log(Summary(report));
            NotifyServiceManager("STATUS=" + Summary(report));
        } catch (const std::exception& e) {
            Log(std::string("pass failed: ") + e.what());
            NotifyServiceManager(std::string("STATUS=pass failed: ") + e.what());
            // A pass that threw is recorded as failed, with nothing handled, one failure and -1
            // waiting.
            RecordPoll(*catalog, {true, 0, 1, -1}, Now());
        }
        // PollEnded is skipped once a stop has been requested, so a pass interrupted by a shutdown
        // does not raise alerts.
        if (!stop)
            alerts.PollEnded(failed, waiting, Now());
        // Waits poll_seconds in 100 ms slices, for example 300 seconds as 3000 slices, so a stop
        // is noticed within a tenth of a second.
        for (int waited = 0; waited < c.pollSeconds * 10 && !stop; ++waited) {
            SleepMilliseconds(100);
            WatchdogAlive();
        }
    }
    NotifyServiceManager("STOPPING=1");
    Log("stopped");
    return 0;
}

int Branches(const FleetConfig& c, bool json)
{
    // With no catalog yet, JSON output is an empty array and text output is nothing. Both exit 0,
    // and no catalog is opened.
    if (!fs::exists(CatalogFile(c))) {
        std::fputs(json ? "[]\n" : "", stdout);
        return 0;
    }
    auto catalog = OpenSqliteCatalog(CatalogFile(c));
    const std::string out = json ? BranchesJson(*catalog, c.expect, Now()) : BranchesText(*catalog, c.expect, Now());
    std::fputs(out.c_str(), stdout);
    return 0;
}

// With no catalog, only the state is set to "no data yet"; the exit code is whatever FleetStatus
// holds by default. With a catalog, both the state and the exit code come from StatusOf.
int Status(const FleetConfig& c, bool json)
{
    FleetStatus s;
    s.state = "no data yet";
    if (fs::exists(CatalogFile(c))) {
        auto catalog = OpenSqliteCatalog(CatalogFile(c));
        s = StatusOf(*catalog, c.expect, Now());
    }
    std::fputs((json ? StatusJson(s) : StatusText(s)).c_str(), stdout);
    return s.code;
}

// Verify takes no options, --all alone, or --branch B alone. For example, `verify --branch B
// --all` has three options, matches neither size test, and is a usage error. Without options it
// checks 10 archives; a limit of 0 is used for both --all and --branch.
int Verify(const FleetConfig& c, const std::vector<std::string>& options)
{
    ReverifyChoice choice;
    choice.limit = 10;
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "--all" && options.size() == 1) {
            choice.limit = 0;
        } else if (options[i] == "--branch" && options.size() == 2 && i + 1 < options.size()) {
            choice.branch = options[++i];
            choice.limit = 0;
        } else {
            return Usage("verify takes --branch B or --all");
        }
    }
    if (!fs::exists(CatalogFile(c))) {
        Log("nothing stored yet");
        return 0;
    }
    auto catalog = OpenSqliteCatalog(CatalogFile(c));
    const auto report = Reverify(
        *catalog, c.storePath, [&c](const std::string& b) { return c.PasswordOf(b); },
        ArchiveCheck(static_cast<std::uint64_t>(c.maxRatio)), choice, Now(), Log);
    Log("verify: " + std::to_string(report.checked) + " checked, " + std::to_string(report.failed) + " failed");
    return report.failed == 0 ? 0 : 1;
}

int PruneCommand(const FleetConfig& c, const std::vector<std::string>& options)
{
    bool dryRun = false;
    for (const auto& o : options) {
        if (o != "--dry-run")
            return Usage("prune takes only --dry-run");
        dryRun = true;
    }
    // With no catalog there is nothing to prune, and the command exits 0 without creating the
    // store.
    if (!fs::exists(CatalogFile(c)))
        return 0;
    std::optional<InstanceLock> lock;
    // A dry run deletes nothing, so it takes no lock and can run while a collector is running. A
    // real prune must hold the store lock, like a collector.
    if (!dryRun) {
        lock = LockStore(c);
        if (!lock)
            return 1;
    }
    auto catalog = OpenSqliteCatalog(CatalogFile(c));
    // A dry run prints its list to standard output, where it can be piped. A real prune logs with
    // timestamps instead.
    const auto report = Prune(*catalog, c.storePath, PolicyOf(c), Now(), dryRun, [dryRun](const std::string& line) {
        if (dryRun)
            std::printf("%s\n", line.c_str());
        else
            Log(line);
    });
    for (const auto& p : report.problems)
        Log(p);
    return report.problems.empty() ? 0 : 1;
}

std::optional<std::int64_t> ParseTime(const std::string& text) { return ParseUtcTime(text); }

int RestoreCommand(const FleetConfig& c, const std::vector<std::string>& options)
{
    std::string branch, at, archiveId, to, dir;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const std::string& o = options[i];
        // Each known option names the string it fills. If an option is repeated, the last value
        // wins. An unknown option, or a known one at the end with no value, is a usage error.
        std::string* slot = o == "--branch"    ? &branch
                            : o == "--at"      ? &at
                            : o == "--archive" ? &archiveId
                            : o == "--to"      ? &to
                            : o == "--dir"     ? &dir
                                               : nullptr;
        if (!slot || i + 1 >= options.size())
            return Usage("restore takes --branch B [--at TIME|--archive ID] (--to URL|--dir DIR)");
        *slot = options[++i];
    }
    // to.empty() == dir.empty() is true when both or neither of --to and --dir are given, so
    // exactly one is required. --at and --archive cannot be combined.
    if (branch.empty() || (to.empty() == dir.empty()) || (!at.empty() && !archiveId.empty()))
        return Usage("restore takes --branch B [--at TIME|--archive ID] and one of --to URL or --dir DIR");
    std::optional<MysqlTarget> target;
    if (!to.empty()) {
        target = ParseMysqlUrl(to);
        target->password = c.RestorePassword().value_or("");
    }
    std::optional<std::int64_t> until;
    if (!at.empty() && !(until = ParseTime(at)))
        return Usage("--at needs a time like 2026-12-13 or 2026-12-13T15:00:00Z, not " + at);
    std::optional<std::int64_t> id;
    if (!archiveId.empty()) {
        // At most 18 digits, so std::stoll cannot overflow: 18 nines is below the 64-bit maximum
        // of about 9.22e18. A non-digit character, including a sign, is rejected.
        if (archiveId.find_first_not_of("0123456789") != std::string::npos || archiveId.size() > 18)
            return Usage("--archive needs an archive's id (a number, as the branch's page shows), not " + archiveId);
        id = std::stoll(archiveId);
    }
    if (!fs::exists(CatalogFile(c))) {
        std::fprintf(stderr, "linkhub-fleet: nothing stored yet\n");
        return 1;
    }
    auto catalog = OpenSqliteCatalog(CatalogFile(c));
    // The branch's archives go to ChooseArchive, which also gets the --at time and the --archive
    // id; each stays empty unless its option was given.
    const std::optional<ArchiveRow> chosen = ChooseArchive(catalog->ArchivesOf(branch), until, id);
    if (!chosen) {
        // The message names what was asked for: the id if one was given, otherwise the time,
        // otherwise nothing more.
        std::fprintf(stderr, "linkhub-fleet: branch %s has no stored good archive%s\n", branch.c_str(),
                     !archiveId.empty() ? (" with id " + archiveId).c_str()
                     : until            ? (" at " + at).c_str()
                                        : "");
        return 1;
    }
    const auto password = c.PasswordOf(branch);
    if (!password) {
        std::fprintf(stderr, "linkhub-fleet: no archive password is set for branch %s\n", branch.c_str());
        return 1;
    }
    const fs::path file = c.storePath / chosen->path;
    Log("restoring archive " + std::to_string(chosen->id) + " of " + branch + " (" + chosen->path + ", received " +
        IsoUtc(chosen->receivedAt) + ")");
    // A restore into a directory lists each file with its size and records nothing in the catalog.
    if (!dir.empty()) {
        const auto files = RestoreToDir(file, *password, dir);
        for (const auto& f : files)
            std::printf("%s\t%llu\n", f.name.c_str(), static_cast<unsigned long long>(f.bytes));
        Log("restored " + std::to_string(files.size()) + " files into " + dir);
        return 0;
    }
    // A restore into MySQL is recorded in the catalog as a restore test of the branch. The row
    // counts are compared with the catalog's counts for the archive, and the time taken is
    // measured on the steady clock, so a change of wall-clock time does not distort it.
    RestoreTestRow test;
    test.archiveId = chosen->id;
    test.at = Now();
    const auto started = std::chrono::steady_clock::now();
    const RestoreCounts counts = RestoreToMysql(file, *password, *target);
    const RestoreVerdict verdict = CompareRows(counts, *chosen);
    test.ok = verdict.ok;
    test.detail = verdict.detail;
    test.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    catalog->RecordRestoreTest(branch, test);
    Log(std::string(test.ok ? "restored " : "restored, but the row counts differ: ") + test.detail + " into " +
        target->database + " on " + target->host);
    return test.ok ? 0 : 1;
}

int RestoreTestCommand(const FleetConfig& c, const std::vector<std::string>& options)
{
    // Every option must be a branch name. With none, RunRound receives an empty list.
    for (const auto& o : options)
        if (o.starts_with("-"))
            return Usage("restore-test takes branch names only");
    RestoreTestSettings settings;
    try {
        settings = RestoreTestSettingsOf(c);
    } catch (const ConfigError& e) {
        return Usage(e.what());
    }
    if (!fs::exists(CatalogFile(c))) {
        std::fprintf(stderr, "linkhub-fleet: nothing stored yet\n");
        return 1;
    }
    auto catalog = OpenSqliteCatalog(CatalogFile(c));
    // Every named branch is checked against the catalog before any restore starts, so a typo fails
    // at once instead of after earlier restores have run.
    std::vector<std::string> known;
    for (const auto& b : catalog->Branches())
        known.push_back(b.branch);
    for (const auto& o : options)
        if (std::find(known.begin(), known.end(), o) == known.end()) {
            std::fprintf(stderr, "linkhub-fleet: no branch %s in the catalog (`branches` lists them)\n", o.c_str());
            return 1;
        }
    std::atomic<bool> stop{false};
    InstallStopHandler(stop);
    RealClock clock;
    RestoreTester tester(settings, *catalog, clock, Log);
    const RestoreRoundReport report = tester.RunRound(options, &stop);
    // Alerts are told the new results straight after the round, without waiting for a collector's
    // next poll.
    Alerts(c.alerts, c.expect, *catalog, Log).TellChanges(Now());
    return report.failed == 0 && report.problem.empty() && !stop ? 0 : 1;
}

int MuteCommand(const FleetConfig& c, bool mute, const std::vector<std::string>& options)
{
    // Mute and unmute share one parser. Only mute accepts --until and --reason; a second bare word
    // is a usage error for both.
    const char* const usage = mute ? "mute takes BRANCH --until DATE --reason TEXT" : "unmute takes BRANCH";
    std::string branch, until, reason;
    bool untilSeen = false, reasonSeen = false;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const std::string& o = options[i];
        if (mute && (o == "--until" || o == "--reason") && i + 1 < options.size()) {
            (o == "--until" ? until : reason) = options[++i];
            (o == "--until" ? untilSeen : reasonSeen) = true;
        } else if (!o.starts_with("-") && branch.empty()) {
            branch = o;
        } else {
            return Usage(usage);
        }
    }
    if (branch.empty() || (mute && (!untilSeen || !reasonSeen)))
        return Usage(usage);
    std::int64_t end = 0;
    if (mute) {
        const auto t = ParseTime(until);
        // A value made only of digits is rejected even if ParseTime would accept it, so a bare
        // number cannot be taken as a time.
        if (!t || until.find_first_not_of("0123456789") == std::string::npos)
            return Usage("--until needs a date like 2026-12-20 or 2026-12-20T08:00:00Z, not '" + until + "'");
        if (*t <= Now())
            return Usage("--until " + until + " has passed already: a mute needs an end in the future");
        // A reason made only of spaces and tabs counts as no reason.
        if (reason.find_first_not_of(" \t") == std::string::npos)
            return Usage("--reason needs a few words: why this branch is muted");
        end = *t;
    }
    if (!fs::exists(CatalogFile(c))) {
        std::fprintf(stderr, "linkhub-fleet: no branch %s: nothing collected yet\n", branch.c_str());
        return 1;
    }
    auto catalog = OpenSqliteCatalog(CatalogFile(c));
    // Both calls return false for a branch the catalog does not know, which is reported just as in
    // restore-test.
    const bool known = mute ? catalog->Mute(branch, end, reason, Now()) : catalog->Unmute(branch, Now());
    if (!known) {
        std::fprintf(stderr, "linkhub-fleet: no branch %s in the catalog (`branches` lists them)\n", branch.c_str());
        return 1;
    }
    if (mute)
        std::printf("%s: muted until %s (%s)\n", branch.c_str(), IsoUtc(end).c_str(), reason.c_str());
    else
        std::printf("%s: no longer muted\n", branch.c_str());
    return 0;
}

// Runs every check it can and prints one ok or problem line for each. Only missing settings stop
// it early, because the later checks need them. Exits 1 if any line was a problem.
int Check(const FleetConfig& c)
{
    bool ok = true;
    auto say = [&ok](bool good, const std::string& what) {
        std::printf("%s: %s\n", good ? "ok" : "problem", what.c_str());
        ok = ok && good;
    };
    if (const auto missing = MissingForCollecting(c); !missing.empty()) {
        say(false, missing);
        return 1;
    }
    say(true, "settings");
    try {
        fs::create_directories(c.storePath);
        // Writing and removing a probe file proves the store is writable before the catalog is
        // opened in it.
        const fs::path probe = c.storePath / ".linkhub-fleet-check";
        std::FILE* f = std::fopen(probe.c_str(), "wb");
        if (!f)
            throw std::runtime_error("cannot write in " + c.storePath.string());
        std::fclose(f);
        fs::remove(probe);
        OpenSqliteCatalog(CatalogFile(c));
        say(true, "store " + c.storePath.string() + " and its catalog");
    } catch (const std::exception& e) {
        say(false, std::string("store: ") + e.what());
    }
    try {
        transfer::FtpClient ftp(c.ftp);
        ftp.Connect();
        say(true, "FTP login as " + c.ftp.user + " on " + ftp.Where());
        const std::string login = ftp.CurrentDir();
        // A relative directory is joined to the directory the FTP login starts in. An absolute one
        // is used as given.
        const std::string dir = c.directory.starts_with("/") ? c.directory : transfer::JoinRemote(login, c.directory);
        ftp.ChangeDir(dir + "/");
        say(true, "customer directory " + dir);
        ftp.Quit();
    } catch (const std::exception& e) {
        say(false, e.what());
    }
    if (c.restoreTest.Enabled()) {
        // RestoreTestSettingsOf cannot throw its ConfigError here, because Enabled was checked
        // above. A URL that fails to parse still reaches main's catch and gives exit 1.
        const RestoreTestSettings s = RestoreTestSettingsOf(c);
        const std::string problem = ScratchProblem(s.scratch);
        say(problem.empty(),
            problem.empty() ? "scratch database " + s.scratch.database + " on " + s.scratch.host + " for restore tests"
                            : "restore tests: " + problem);
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // --help and --version act wherever they appear, even after the command. --config counts as
    // the global option only before the command; after it, it is passed on as one of the command's
    // options.
    std::vector<std::string> args(argv + 1, argv + argc);
    fs::path configFile = kDefaultFleetConfig;
    std::string command;
    std::vector<std::string> options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::puts("linkhub-fleet " LINKHUB_VERSION);
            return 0;
        }
        if (a == "--config" && command.empty()) {
            if (i + 1 >= args.size())
                return Usage("--config needs a file");
            configFile = args[++i];
        } else if (command.empty()) {
            if (a.starts_with("-"))
                return Usage("unknown option " + a);
            command = a;
        } else {
            options.push_back(a);
        }
    }
    if (command.empty())
        return Usage("no command given");

    FleetConfig config;
    try {
        config = FleetConfig::Load(configFile);
    } catch (const ConfigError& e) {
        std::fprintf(stderr, "linkhub-fleet: %s\n", e.what());
        // `check` reports bad settings with 1, keeping its 0-or-1 exit status; every other command
        // gives 2.
        return command == "check" ? 1 : kUsageError;
    }

    // Accepts only --json and --text, and the last one given wins. The default is text.
    auto format = [&options](bool& json) -> std::string {
        json = false;
        for (const auto& o : options) {
            if (o == "--json")
                json = true;
            else if (o == "--text")
                json = false;
            else
                return "unknown option " + o;
        }
        return {};
    };
    try {
        if (command == "run") {
            if (!options.empty())
                return Usage("run takes no options");
            return Run(config);
        }
        if (command == "serve") {
            if (!options.empty())
                return Usage("serve takes no options");
            return Serve(config);
        }
        if (command == "passwd")
            return Passwd(config, options);
        if (command == "collect") {
            // collect accepts exactly one option, --once.
            if (options != std::vector<std::string>{"--once"})
                return Usage("collect needs --once (the service is `run`)");
            return Collect(config);
        }
        if (command == "branches" || command == "status") {
            bool json = false;
            if (const auto problem = format(json); !problem.empty())
                return Usage(problem);
            return command == "branches" ? Branches(config, json) : Status(config, json);
        }
        if (command == "verify")
            return Verify(config, options);
        if (command == "prune")
            return PruneCommand(config, options);
        if (command == "restore")
            return RestoreCommand(config, options);
        if (command == "restore-test")
            return RestoreTestCommand(config, options);
        if (command == "mute" || command == "unmute")
            return MuteCommand(config, command == "mute", options);
        if (command == "check") {
            if (!options.empty())
                return Usage("check takes no options");
            return Check(config);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "linkhub-fleet: %s\n", e.what());
        return 1;
    }
    // Reached only when no command name matched.
    return Usage("unknown command " + command);
}
