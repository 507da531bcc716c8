/*
 * Maps one key of an [ftp] section onto an FtpConfig field. Text keys are copied as given. Numeric
 * keys go through IniInteger with their own allowed range. tls accepts only three words. A key not
 * handled here gives nullopt, leaving the unknown key to the caller.
 */
#include "transfer/FtpConfig.hpp"

#include "platform/IniFile.hpp"

namespace linkhub {

std::optional<std::string> ApplyFtpSetting(FtpConfig& ftp, const std::string& key, const std::string& value)
{
    if (key == "host") {
        ftp.host = value;
        return std::string();
    }
    // The range 1..65535 is handed to IniInteger, and its answer becomes this function's answer,
    // as for every numeric key below.
    if (key == "port")
        return IniInteger(key, value, 1, 65535, ftp.port);
    if (key == "user") {
        ftp.user = value;
        return std::string();
    }
    if (key == "password") {
        ftp.password = value;
        return std::string();
    }
    // Matching is exact and case-sensitive: "Try" or " try" is refused with the message below, and
    // ftp.tls keeps its earlier value because nothing is assigned first.
    if (key == "tls") {
        if (value == "try")
            ftp.tls = TlsMode::Try;
        else if (value == "require")
            ftp.tls = TlsMode::Require;
        else if (value == "off")
            ftp.tls = TlsMode::Off;
        else
            return "'tls' must be try, require or off, not '" + value + "'";
        return std::string();
    }
    if (key == "ca_file") {
        ftp.caFile = value;
        return std::string();
    }
    if (key == "connect_timeout")
        return IniInteger(key, value, 1, 3600, ftp.connectTimeout);
    if (key == "stall_timeout")
        return IniInteger(key, value, 1, 3600, ftp.stallTimeout);
    if (key == "reply_timeout")
        return IniInteger(key, value, 1, 3600, ftp.replyTimeout);
    // An operation may last up to a day, while the other waits stop at an hour.
    if (key == "operation_timeout")
        return IniInteger(key, value, 1, 86400, ftp.operationTimeout);
    if (key == "min_rate_kbps")
        return IniInteger(key, value, 1, 1000000, ftp.minRateKbps);
    return std::nullopt;
}

} // namespace linkhub
