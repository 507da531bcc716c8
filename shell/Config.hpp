#pragma once
// linkhub.conf: the agent's own settings (FTP server, database credentials,
// archiver). Secrets live only in this file: they have no built-in value, and
// a stage that needs a missing one says so in the log and does not run.
#include "db/DbConfig.hpp"
#include "platform/Error.hpp"
#include "transfer/FtpConfig.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace linkhub {

class ConfigError : public Error {
public:
    using Error::Error;
};

struct ArchiveConfig {
    std::string program = "rar.exe";
    std::optional<std::string> password; // secret
};

struct Config {
    FtpConfig ftp;
    MysqlConfig mysql;
    OracleConfig oracle;
    ArchiveConfig archive;

    // Reads the file; a missing file gives the defaults. A malformed line, an
    // unknown section or key, or a bad value throws ConfigError naming file and line.
    static Config Load(const std::filesystem::path& file);
    static Config Parse(const std::string& text, const std::string& source);
};

} // namespace linkhub
