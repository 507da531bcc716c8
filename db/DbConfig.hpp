#pragma once
// The accounting database, as linkhub.conf's [mysql] and [oracle] sections set it.
#include <optional>
#include <string>

namespace linkhub {

// The longest the agent waits for the database server's answer, in seconds,
// unless linkhub.conf says otherwise, and the most it may say: the service
// manager's watchdog (WatchdogSec in the units) must outlast any one wait.
inline constexpr int kDefaultDbTimeout = 120;
inline constexpr int kMaxDbTimeout = 600;

struct MysqlConfig {
    std::string host = "localhost";
    int port = 3306;
    std::string socket; // empty: the client library's default
    std::string user = "root";
    std::optional<std::string> password; // secret
    // Seconds the client waits for the server's answer (each read, each
    // write; connecting waits at most this too): a server that stops
    // answering ends the run instead of holding it.
    int readTimeout = kDefaultDbTimeout;
};

struct OracleConfig {
    std::string connection;              // ODBC connection string or DSN
    std::optional<std::string> password; // secret
    // Seconds any one statement, fetch or login may wait for the server.
    int queryTimeout = kDefaultDbTimeout;
};

} // namespace linkhub
