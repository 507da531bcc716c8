#pragma once
// fleet.conf: the collector's settings, read by the same strict reader as the
// agent's linkhub.conf, with the same rules: an unknown section or key is an
// error naming the file and line, a file others may change is refused, and
// no secret's value is ever printed.
#include "transfer/FtpConfig.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace linkhub::fleet {

inline constexpr const char* kDefaultFleetConfig = "/etc/linkhub/fleet.conf";

struct RetentionConfig {
    int keepLast = 7;
    int daily = 14;
    int weekly = 8;
    int monthly = 12;
};

// When a branch is expected to send its next archive ([expect]).
struct ExpectConfig {
    int hours = 24;     // a branch with fewer than 3 archives, and none set below
    int stuckHours = 6; // a .part not grown for this long is a stuck upload
    // `branch = hours` or `pattern = hours` (* and ? as in file names), in
    // the file's order: a branch's own line wins, else the first pattern
    // that matches; none, and the interval is learned from its archives.
    std::vector<std::pair<std::string, int>> set;

    // The hours set for `branch`, if any.
    std::optional<int> HoursFor(const std::string& branch) const;
};

// Who hears of a branch changing state, the daily summary and the
// collector's own heartbeat ([alerts]).
struct AlertsConfig {
    std::string url;           // secret-bearing: JSON POSTed here; only its origin is ever logged
    std::string command;       // a program and its arguments (split at blanks, no shell)
    std::string heartbeatUrl;  // secret-bearing: /start before a poll, itself after, /fail on failure
    int digestMinute = 8 * 60; // minute of the day (UTC) of the summary; -1: none
    int maxWaiting = 100;      // more archives waiting in the customer directory: an alert
    int timeoutSeconds = 10;
    // Where a command named by a relative path is found (the settings file's directory).
    std::filesystem::path baseDir;

    bool Any() const { return !url.empty() || !command.empty(); }
};

// The page, the JSON API and the metrics ([web]).
struct WebConfig {
    std::string listen = "127.0.0.1:8470"; // host:port ([::1]:port for IPv6)
    // `user:role:hash` lines (role viewer or admin, hash by `linkhub-fleet
    // passwd`); required to listen beyond loopback. Relative to the settings
    // file's directory.
    std::filesystem::path usersFile;
    std::filesystem::path tlsCert, tlsKey; // both or neither
    bool allowPlainHttp = false;           // beyond loopback without TLS
};

// Scheduled restore tests ([restore_test]): each round restores the newest
// good archive of some branches into a scratch database, compares the rows
// with the catalog's and drops the tables again.
struct RestoreTestConfig {
    std::string database;                // mysql://USER@HOST[:PORT]/SCRATCH; empty: no scheduled tests
    int everyHours = 24;                 // a round this often
    int share = 10;                      // percent of the branches per round (at least 10 branches, or all)
    std::optional<std::string> password; // secret: the scratch database's

    bool Enabled() const { return !database.empty(); }
};

struct FleetConfig {
    FtpConfig ftp;
    std::string directory = "public_html/cust/videruve";
    std::optional<std::string> archivePassword;         // secret: every branch's, unless listed below
    std::string passwordsFile;                          // `branch = password` lines
    std::map<std::string, std::string> branchPasswords; // secret: read from passwordsFile
    std::filesystem::path storePath = "/var/lib/linkhub-fleet";
    RetentionConfig retention;
    int pollSeconds = 60;
    int workers = 0; // 0: one per core
    int maxRatio = 200;
    std::optional<std::string> restorePassword; // secret
    RestoreTestConfig restoreTest;
    ExpectConfig expect;
    AlertsConfig alerts;
    WebConfig web;

    // The archive password of `branch`: its own from the passwords file, else the common one.
    std::optional<std::string> PasswordOf(const std::string& branch) const;
    int Workers() const;
    // The database password of `restore --to`: LINKHUB_FLEET_DB_PASSWORD,
    // else [restore] password. The scratch database's of the restore tests:
    // the same variable, else [restore_test] password, else [restore]
    // password. Never on a command line, never in a URL.
    std::optional<std::string> RestorePassword() const;
    std::optional<std::string> RestoreTestPassword() const;

    // Reads the file (its permissions checked first), then the passwords
    // file it names. A missing file gives the defaults. ConfigError on any problem.
    static FleetConfig Load(const std::filesystem::path& file);
    static FleetConfig Parse(const std::string& text, const std::string& source);
};

} // namespace linkhub::fleet
