#pragma once
// The accounting database, as linkhub.conf's [mysql] and [oracle] sections set it.
#include <optional>
#include <string>

namespace linkhub {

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

} // namespace linkhub
