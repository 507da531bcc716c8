#pragma once
// linkhub.conf: the agent's own settings (FTP server, database credentials,
// archiver). Secrets live only in this file: they have no built-in value, and
// a stage that needs a missing one says so in the log and does not run.
#include "db/DbConfig.hpp"
#include "platform/Error.hpp"
#include "platform/IniFile.hpp"
#include "transfer/FtpConfig.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace linkhub {

struct ArchiveConfig {
    // How the password reaches the archiver. Env (the default): "-p" alone on
    // the command line and the password in LINKHUB_ARCHIVE_PASSWORD, which only
    // the same user can read (the bundled linkhub-pack takes it so). Argv:
    // "-pPASSWORD" on its command line, for a third-party archiver that knows
    // no other way; any user of the machine can read it in the process list.
    enum class PasswordVia { Argv, Env };
    std::string program = "rar.exe";
    std::optional<std::string> password; // secret
    int keepCopies = 30;                 // kept copies in backup/bak; 0 keeps all
    int minFreeMb = 200;                 // free space a writing step leaves untouched
    PasswordVia passwordVia = PasswordVia::Env;
    // The archiver works beside the clerk's own programs: by default it takes
    // the processor and the disk only when they would idle otherwise.
    bool lowPriority = true;
    int threads = 0; // compressing threads; 0: the archiver's own choice (every core)
    // How linkhub-pack compresses the entries ("-m bzip2|deflate"): bzip2 is
    // smaller, deflate is for a reader without bzip2. Third-party archivers
    // know no such switch: it goes to the archiver only when the file names
    // a method (linkhub-pack's own default is the one below).
    std::string method = "bzip2";
    bool methodGiven = false;
};

// Who hears of a run's outcome besides the log.
struct NotifyConfig {
    // What is announced: the start of a run, and how each run ends (the state
    // after it: ok, warning or failing). Every run ends in exactly one of
    // success, warning and failure.
    enum Event : unsigned { Start = 1, Success = 2, Failure = 4, Warning = 8, All = 15 };
    std::string startUrl;   // called when a run starts
    std::string successUrl; // after a run that leaves the state ok or warning
    std::string failureUrl; // after a run that leaves the state failing
    unsigned events = All;  // which events are sent ([notify] events)
    bool Sends(Event e) const { return (events & e) != 0; }
    bool post = false;     // POST the outcome as JSON instead of a GET
    std::string command;   // program (and blank-separated arguments) started after each run
    int overdueHours = 48; // an archive waiting longer than this is a warning
    int timeoutSeconds = 5;
};

struct StatusConfig {
    std::string metricsFile; // Prometheus text file, rewritten after each run
};

struct LogConfig {
    std::string file; // log lines appended here with a time stamp
    int maxKb = 1024; // rotated at this size, 5 files kept
};

// The environment variable linkhub-pack reads the password from after "-p".
inline constexpr const char* kArchivePasswordEnv = "LINKHUB_ARCHIVE_PASSWORD";

struct Config {
    FtpConfig ftp;
    MysqlConfig mysql;
    OracleConfig oracle;
    ArchiveConfig archive;
    NotifyConfig notify;
    StatusConfig status;
    LogConfig log;

    // Reads the file; a missing file gives the defaults. A malformed line, an
    // unknown section or key, or a bad value throws ConfigError naming file and line.
    // The file names the program the agent starts: one that others may change
    // (CheckOwnership) is refused.
    static Config Load(const std::filesystem::path& file);
    // Throws ConfigError, naming the file and the fix, when the file or its
    // directory is writable by group or others, or owned by anyone but the
    // agent's user or root; warns on standard error (one line) when others
    // may read it.
    static void CheckOwnership(const std::filesystem::path& file);
    static Config Parse(const std::string& text, const std::string& source);
};

} // namespace linkhub
