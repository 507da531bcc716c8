#pragma once
// The FTP server the archive goes to, as linkhub.conf's [ftp] section sets it.
#include "transfer/UploadHours.hpp"

#include <optional>
#include <string>

namespace linkhub {

enum class TlsMode { Try, Require, Off };

struct FtpConfig {
    std::string host; // required for the FTP stages
    int port = 21;
    std::string user = "orvoshop";
    std::optional<std::string> password; // secret
    TlsMode tls = TlsMode::Try;
    std::string caFile;
    int connectTimeout = 30;    // seconds
    int stallTimeout = 60;      // seconds: a transfer that moves (almost) nothing this long fails
    int replyTimeout = 60;      // seconds to wait for any server reply
    int operationTimeout = 300; // seconds: the longest any command or listing may take, however it trickles
    int minRateKbps = 16;       // KiB/s: an upload may take 60 s plus its size at this rate
    int runTimeout = 240;       // seconds: all FTP work of one run together, the upload's transfer aside
    // KiB/s: the most an upload sends, so that the branch's line keeps room
    // for the clerks' own work; 0: as fast as the line goes.
    int maxRateKbps = 0;
    UploadHours uploadHours; // when the agent may send; default: any time
    std::string tlsMemory;   // not a setting: the agent's file of servers that did TLS (empty: none)
};

// Takes one key of an [ftp] section that every program with an FTP client
// reads: nothing when `key` is none of them; else an empty string when it was
// taken, or what is wrong with its value (which a password's never shows).
std::optional<std::string> ApplyFtpSetting(FtpConfig& ftp, const std::string& key, const std::string& value);

} // namespace linkhub
