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

namespace linkhub::fleet {

inline constexpr const char* kDefaultFleetConfig = "/etc/linkhub/fleet.conf";

struct RetentionConfig {
    int keepLast = 7;
    int daily = 14;
    int weekly = 8;
    int monthly = 12;
};

struct FleetConfig {
    FtpConfig ftp;
    std::string directory = "public_html/cust/videruve";
    std::optional<std::string> archivePassword;           // secret: every branch's, unless listed below
    std::string passwordsFile;                            // `branch = password` lines
    std::map<std::string, std::string> branchPasswords;   // secret: read from passwordsFile
    std::filesystem::path storePath = "/var/lib/linkhub-fleet";
    RetentionConfig retention;
    int pollSeconds = 60;
    int workers = 0;                                      // 0: one per core
    int maxRatio = 200;
    std::optional<std::string> restorePassword;           // secret

    // The archive password of `branch`: its own from the passwords file, else the common one.
    std::optional<std::string> PasswordOf(const std::string& branch) const;
    int Workers() const;

    // Reads the file (its permissions checked first), then the passwords
    // file it names. A missing file gives the defaults. ConfigError on any problem.
    static FleetConfig Load(const std::filesystem::path& file);
    static FleetConfig Parse(const std::string& text, const std::string& source);
};

} // namespace linkhub::fleet
