// linkhub --check: everything a run needs, each tried the way a run uses it,
// with nothing moved, written or sent (the archiver's trial packs into a
// directory of its own under the system's temporary directory, removed after).
#include "cycle/ArchiveContents.hpp"
#include "cycle/ArchiverState.hpp"
#include "cycle/BackupSetNames.hpp"
#include "db/Session.hpp"
#include "platform/Error.hpp"
#include "platform/FileOps.hpp"
#include "platform/FreeSpace.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "platform/System.hpp"
#include "shell/OperatorTools.hpp"
#include "shell/TMainW.hpp"
#include "transfer/FtpClient.hpp"
#include "transfer/FtpSession.hpp"
#include "transfer/TlsMemory.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

namespace linkhub {

namespace fs = std::filesystem;

// With no --config, the file is linkhub.conf in the agent's directory: a home of /srv/agent gives
// /srv/agent/linkhub.conf.
fs::path SettingsFileOf(const Options& options)
{
    return options.configFile.empty() ? options.home / "linkhub.conf" : options.configFile;
}

// Copies the FTP settings with tlsMemory emptied. tls = try becomes require when the TLS memory
// file in agentDir has seen this host and port (host h on port 990 is looked up as "h:990"), so
// the look-only session demands TLS from a server that used it before.
FtpConfig LookOnlyFtpConfig(const FtpConfig& ftp, const std::string& agentDir)
{
    FtpConfig c = ftp;
    c.tlsMemory.clear();
    if (c.tls == TlsMode::Try &&
        transfer::TlsSeenBefore(agentDir + "/" + transfer::kTlsMemoryFile, c.host + ":" + std::to_string(c.port)))
        c.tls = TlsMode::Require;
    return c;
}

namespace {

// Only not_found counts as missing; a path that cannot be examined for another reason is left for
// the loader to report.
bool Missing(const std::string& path)
{
    std::error_code ec;
    return fs::status(PathFromUtf8(path), ec).type() == fs::file_type::not_found;
}

std::string MissingDataFile(const std::string& path)
{
    return path + ": missing: the accounting system writes it; without it the agent does not know what to back up";
}

} // namespace

// Reads the settings as a run does: linkhub.conf when present, then client/LocalUp.Dat, then
// client/SyncData.Dat under root(). A missing data file throws ConfigError, so SyncData.Dat is not
// read when LocalUp.Dat is missing.
void ReadAgentSettings(TMainW& w, const Options& options)
{
    const fs::path conf = SettingsFileOf(options);
    std::error_code ec;
    // As at start-up: without the file every setting has its default.
    if (fs::status(conf, ec).type() != fs::file_type::not_found)
        w.config() = Config::Load(conf);
    // The client directory and each data path are set on the core before the matching loader runs.
    w.clientDir = "client";
    w.localUpPath = w.root() + "/client/LocalUp.Dat";
    if (Missing(w.localUpPath))
        throw ConfigError(MissingDataFile(w.localUpPath));
    w.LoadLocalSettings();
    w.syncDataPath = w.root() + "/client/SyncData.Dat";
    if (Missing(w.syncDataPath))
        throw ConfigError(MissingDataFile(w.syncDataPath));
    w.LoadSyncSettings();
}

namespace {

// Prints each verdict as it is made and remembers whether any failed; one Failed call makes allOk
// false for good.
class Report {
public:
    void Ok(const std::string& what, const std::string& detail) { Line("ok", what, detail); }
    void Failed(const std::string& what, const std::string& why)
    {
        allOk_ = false;
        Line("failed", what, why);
    }
    bool allOk() const { return allOk_; }

private:
    static void Line(const char* verdict, const std::string& what, const std::string& text)
    {
        // One line each, whatever a server's message holds.
        std::string shown;
        // A message that spans lines, "550 no\r\naccess", prints as "550 no  access".
        for (const char c : text)
            shown += (c == '\n' || c == '\r') ? ' ' : c;
        // %-6s pads the verdict to six columns so "ok" and "failed" lines align; the flush shows
        // each line before a slow next check starts.
        std::printf("%-6s %s: %s\n", verdict, what.c_str(), shown.c_str());
        std::fflush(stdout);
    }
    bool allOk_ = true;
};

// dbKind 1 and 2 are the two known kinds; any other value prints as unknown.
const char* KindName(int kind) { return kind == 1 ? "oracle" : kind == 2 ? "mysql" : "unknown"; }

void CheckDatabase(TMainW& w, Report& r)
{
    const Config& c = w.config();
    // Missing credentials are reported without connecting; kinds other than 1 and 2 skip these
    // tests and go straight to the session.
    if (w.dbKind == 1 && c.oracle.connection.empty())
        return r.Failed("database", "no oracle connection in linkhub.conf ([oracle] connection)");
    if (w.dbKind == 1 && !c.oracle.password)
        return r.Failed("database", "no oracle password in linkhub.conf ([oracle] password)");
    if (w.dbKind == 2 && !c.mysql.password)
        return r.Failed("database", "no mysql password in linkhub.conf ([mysql] password)");
    db::Session s;
    db::ConfigureBranchSession(s, w.dbKind, w.databaseName, c.mysql, c.oracle);
    // For mysql, a socket, when set, is named instead of server:port; every other kind is named as
    // the ODBC connection.
    const std::string where = w.dbKind == 2 ? (s.Socket.empty() ? s.Server + ":" + std::to_string(s.Port) : s.Socket)
                                            : std::string("the ODBC connection");
    try {
        s.Connect();
    } catch (const std::exception& e) {
        // A failed connection also fails both table checks, so each table still gets a line.
        r.Failed("database", e.what());
        for (const char* table : {"gnledger", "items"})
            r.Failed(std::string("table ") + table, "not checked: no database session");
        return;
    }
    r.Ok("database", std::string(KindName(w.dbKind)) + " database " + w.databaseName + " on " + where + " as " +
                         s.Username + " (" + s.DbmsName() + ")");
    for (const char* table : {"gnledger", "items"}) {
        // The export's own query, asking for no row: the table is there and may be read.
        try {
            // where 1=0 matches no row, so this tests only that the table exists and can be read;
            // the loop drains the empty result, and the column count comes from the result's
            // columns.
            auto rows = s.Open(std::string("select * from ") + table + " where 1=0");
            while (rows->Fetch()) {
            }
            r.Ok(std::string("table ") + table, "readable (" + std::to_string(rows->columns().size()) + " columns)");
        } catch (const std::exception& e) {
            r.Failed(std::string("table ") + table, e.what());
        }
    }
    s.Disconnect();
}

void CheckFtp(TMainW& w, Report& r)
{
    const FtpConfig& cfg = w.config().ftp;
    // A missing setting fails all three FTP lines at once.
    if (const std::string missing = transfer::MissingFtpSetting(cfg); !missing.empty()) {
        r.Failed("ftp", missing);
        r.Failed("customer directory", "not checked: no FTP session");
        r.Failed("tls", "not checked: no FTP session");
        return;
    }
    // The session uses the look-only copy, while the messages below quote the configured cfg.
    const FtpConfig session = LookOnlyFtpConfig(cfg, w.root());
    transfer::FtpClient ftp(session);
    try {
        ftp.Connect();
    } catch (const std::exception& e) {
        r.Failed("ftp", e.what());
        r.Failed("customer directory", "not checked: no FTP session");
        // The session's tls is off only when the configured mode is off, since LookOnlyFtpConfig
        // only raises try to require; in the other cases the configured mode is named.
        r.Failed("tls", session.tls == TlsMode::Off ? "not checked: no FTP session"
                                                    : std::string("not checked: no FTP session (tls = ") +
                                                          (cfg.tls == TlsMode::Require ? "require" : "try") + ")");
        return;
    }
    r.Ok("ftp", "logged in as " + cfg.user + " on " + ftp.Where());
    try {
        // TargetDir gets the server's current directory and two fixed names; a failure to change
        // into the result fails only this line, and the TLS verdict still follows.
        const std::string dir = transfer::TargetDir(ftp.CurrentDir(), "cust", "videruve");
        ftp.ChangeDir(dir);
        r.Ok("customer directory", dir);
    } catch (const std::exception& e) {
        r.Failed("customer directory", e.what());
    }
    // The switch is on cfg.tls, the configured mode, not the session's.
    const bool tls = ftp.LoggedInWithTls();
    switch (cfg.tls) {
    case TlsMode::Off:
        r.Ok("tls", "off, as configured (tls = off): the password and the archive travel in clear");
        break;
    case TlsMode::Require:
        if (tls)
            r.Ok("tls", "required and used");
        else
            r.Failed("tls", "required, but the session did not go through TLS");
        break;
    case TlsMode::Try:
        if (tls)
            r.Ok("tls", "used (tls = try)");
        else if (session.tls == TlsMode::Require)
            r.Failed("tls", "the server did TLS before and now logs in without it");
        else
            r.Ok("tls", "the server offers none: tls = try logs in in clear (tls = require would refuse)");
        break;
    }
    ftp.Quit();
}

// The archiver packs a small file with the password, handed over as a run
// hands it over, and the archive it leaves must open with that password.
void CheckArchiver(TMainW& w, Report& r)
{
    // A non-empty password is required before anything is started.
    const ArchiveConfig& a = w.config().archive;
    if (!a.password || a.password->empty())
        return r.Failed("archiver", "linkhub.conf gives no archive password ([archive] password)");
    // FindProgram gives nothing when the program is in neither root() nor PATH.
    const auto program = FindProgram(a.program, w.root());
    if (!program)
        return r.Failed("archiver", a.program + " is neither in " + w.root() + " nor on PATH");
    std::error_code ec;
    // The trial directory is named linkhub-check- plus a number below 1,000,000,000 drawn from a
    // generator seeded with the steady clock.
    std::mt19937_64 random(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const fs::path trial = fs::temp_directory_path(ec) / ("linkhub-check-" + std::to_string(random() % 1000000000));
    // create_directory returns false when the name already exists, which fails the check instead
    // of reusing that directory.
    if (ec || !fs::create_directory(trial, ec) || ec)
        return r.Failed("archiver",
                        "cannot make a directory for its trial in the temporary directory: " + ec.message());
    // Removes the trial directory on every return from here on, ignoring errors.
    struct Remove {
        fs::path p;
        ~Remove()
        {
            std::error_code ignored;
            fs::remove_all(p, ignored);
        }
    } remove{trial};
    const std::string dir = Utf8FromPath(trial);
    const std::string input = dir + "/check.cds";
    const std::string archive = dir + "/check.r";
    // The stream is a temporary, so the file is written and closed before the archiver starts.
    std::ofstream(trial / "check.cds", std::ios::binary) << "linkhub --check\r\n";
    const bool viaEnv = a.passwordVia == ArchiveConfig::PasswordVia::Env;
    std::vector<std::string> argv = {*program, "a"};
    if (a.methodGiven) {
        argv.push_back("-m");
        argv.push_back(a.method);
    }
    // With password_via = env the flag is a bare -p and the password travels in the environment
    // variable; with argv it is joined to the flag, as in -pXYZ.
    argv.push_back(viaEnv ? "-p" : "-p" + *a.password);
    argv.push_back(archive);
    argv.push_back(input);
    std::vector<std::string> env;
    if (viaEnv)
        env.push_back(std::string(kArchivePasswordEnv) + "=" + *a.password);
    // The lock, log and result files go inside the trial directory, so Remove clears them too.
    const SupervisionFiles files{dir + "/" + kArchiverLock, dir + "/" + kArchiverLog, dir + "/" + kArchiverResult};
    if (OpResult started = StartSupervised(argv, files, env, Priority::Normal); !started)
        return r.Failed("archiver", "cannot start " + *program + ": " + started.why);
    ArchiverState state;
    // Polls every 50 ms for up to 1200 polls; only the sleeps are counted, so the real wait can
    // run past a minute.
    for (int waited = 0; waited < 60000; waited += 50) {
        state = CollectArchiverState(PathFromUtf8(dir));
        if (state.kind == ArchiverState::Kind::Finished)
            break;
        SleepMilliseconds(50);
    }
    const std::string route = viaEnv ? "the password in the environment (password_via = env)"
                                     : "the password on its command line (password_via = argv)";
    if (state.kind != ArchiverState::Kind::Finished)
        return r.Failed("archiver", *program + " did not finish packing a small file within a minute");
    // A non-zero exit fails the check; the archiver's error text is escaped before printing.
    if (state.result.exit != 0)
        return r.Failed("archiver", *program + " failed with exit status " + std::to_string(state.result.exit) +
                                        (state.error.empty() ? std::string() : ": " + EscapeName(state.error)));
    std::string why;
    // The archive must open with the same password that was handed over.
    if (!ArchiveOpensWithPassword(archive, *a.password, why))
        return r.Failed("archiver",
                        *program + " given " + route + " made an archive that does not open with it: " + why);
    r.Ok("archiver", *program + " packs with " + route);
}

void CheckFreeSpace(TMainW& w, Report& r)
{
    // workDir is used only when it is set and is an existing directory; otherwise the agent's root
    // is used.
    const std::string where = !w.workDir.empty() && IsDirectory(w.workDir) ? w.workDir : w.root();
    std::string why;
    const auto free = FreeBytes(PathFromUtf8(where), why);
    if (!free)
        return r.Failed("free space", "cannot tell for " + where + ": " + why);
    // Whole megabytes, rounded down: 1,610,612,735 bytes gives 1535 MB.
    const std::uint64_t mb = *free / (1024 * 1024);
    const int want = w.config().archive.minFreeMb;
    const std::string text = std::to_string(mb) + " MB free on " + where + " (min_free_mb = " + std::to_string(want) +
                             ")";
    // Exactly min_free_mb passes; one MB less fails.
    if (mb < static_cast<std::uint64_t>(want))
        r.Failed("free space", text);
    else
        r.Ok("free space", text);
}

} // namespace

// Runs each check against a core with a NullFrontEnd and a real clock, printing verdicts as it
// goes, and returns kExitRunError when any check failed.
int RunCheck(const Options& options)
{
    RealClock clock;
    NullFrontEnd ui;
    TMainW w(options.home, Config{}, clock, ui);
    Report r;

    const fs::path conf = SettingsFileOf(options);
    bool settings = false;
    std::error_code ec;
    // A missing settings file fails the settings line; the core keeps its empty Config, and the
    // checks that need settings report themselves as not checked.
    if (fs::status(conf, ec).type() == fs::file_type::not_found) {
        r.Failed("settings",
                 Utf8FromPath(conf) + ": missing (the package keeps it in /etc/linkhub/linkhub.conf: --config FILE)");
    } else {
        try {
            w.config() = Config::Load(conf);
            settings = true;
            r.Ok("settings", Utf8FromPath(conf));
        } catch (const std::exception& e) {
            r.Failed("settings", e.what());
        }
    }

    w.clientDir = "client";
    bool local = false;
    w.localUpPath = w.root() + "/client/LocalUp.Dat";
    try {
        if (Missing(w.localUpPath))
            throw ConfigError(MissingDataFile(w.localUpPath));
        w.LoadLocalSettings();
        // A refusal is explained by the last line the loader put in Memo1, or just "refused" when
        // Memo1 is empty; an empty workDir after loading means p3 named no known database kind.
        if (w.settingsRefused())
            r.Failed("LocalUp.Dat", w.Memo1.Count() ? w.Memo1[w.Memo1.Count() - 1] : std::string("refused"));
        else if (w.workDir.empty())
            r.Failed("LocalUp.Dat", w.localUpPath + ": p3 = " + std::to_string(w.dbKind) +
                                        " names no database kind (1 oracle, 2 mysql)");
        else {
            local = true;
            r.Ok("LocalUp.Dat",
                 "database " + w.databaseName + " (" + KindName(w.dbKind) + "), working directory " + w.workDir);
        }
    } catch (const std::exception& e) {
        r.Failed("LocalUp.Dat", e.what());
    }
    w.syncDataPath = w.root() + "/client/SyncData.Dat";
    try {
        if (Missing(w.syncDataPath))
            throw ConfigError(MissingDataFile(w.syncDataPath));
        w.LoadSyncSettings();
        // Backups off still counts as ok: it only changes what the countdown does.
        r.Ok("SyncData.Dat", w.syncEnabled == 1 ? std::string("backups are on (field22 = 1)")
                                                : "backups are off (field22 = " + std::to_string(w.syncEnabled) +
                                                      "): the agent counts down to none; --run-once still runs");
    } catch (const std::exception& e) {
        r.Failed("SyncData.Dat", e.what());
    }

    // The database check needs both the settings and a usable LocalUp.Dat; when it is skipped, the
    // three database lines still appear.
    if (settings && local) {
        CheckDatabase(w, r);
    } else {
        const std::string why = std::string("not checked: ") +
                                (settings ? "no usable client/LocalUp.Dat" : "no usable settings");
        r.Failed("database", why);
        r.Failed("table gnledger", why);
        r.Failed("table items", why);
    }
    // FTP and the archiver need only the settings file.
    if (settings) {
        CheckFtp(w, r);
        CheckArchiver(w, r);
    } else {
        for (const char* what : {"ftp", "customer directory", "tls", "archiver"})
            r.Failed(what, "not checked: no usable settings");
    }
    // Free space is checked in every case, falling back to root() when LocalUp.Dat gave no working
    // directory.
    CheckFreeSpace(w, r);
    return r.allOk() ? kExitOk : kExitRunError;
}

} // namespace linkhub
