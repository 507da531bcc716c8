#pragma once
// linkhub.conf: the agent's own settings (FTP server, database credentials,
// archiver). Secrets live only in this file: they have no built-in value, and
// a stage that needs a missing one says so in the log and does not run.
#include "platform/Error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace linkhub {

class ConfigError : public Error {
public:
    using Error::Error;
};

enum class TlsMode { Try, Require, Off };

struct FtpConfig {
    std::string host;                    // required for the FTP stages
    int port = 21;
    std::string user = "orvoshop";
    std::optional<std::string> password; // secret
    TlsMode tls = TlsMode::Try;
    std::string caFile;
    int connectTimeout = 30;             // seconds
    int stallTimeout = 60;               // seconds: a transfer that moves (almost) nothing this long fails
    int replyTimeout = 60;               // seconds to wait for any server reply
};

struct MysqlConfig {
    std::string host = "localhost";
    int port = 3306;
    std::string socket;                  // empty: the client library's default
    std::string user = "root";
    std::optional<std::string> password; // secret
};

struct OracleConfig {
    std::string connection;              // ODBC connection string or DSN
    std::optional<std::string> password; // secret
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
