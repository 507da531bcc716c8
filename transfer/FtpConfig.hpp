#pragma once
// The FTP server the archive goes to, as linkhub.conf's [ftp] section sets it.
#include <optional>
#include <string>

namespace linkhub {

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

} // namespace linkhub
