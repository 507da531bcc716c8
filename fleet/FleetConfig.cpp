#include "fleet/FleetConfig.hpp"

#include "fleet/Names.hpp"
#include "platform/IniFile.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace linkhub::fleet {

namespace {

const SettingsFileOwner kOwner{"linkhub-fleet", "the collector's user",
                               "send the FTP password elsewhere or read the archive passwords"};

std::string Apply(FleetConfig& c, const std::string& section, const std::string& key, const std::string& value) {
    auto integer = [&](int& dst, int lo, int hi) -> std::string {
        int v = 0;
        const char* b = value.data();
        const char* e = b + value.size();
        const auto r = std::from_chars(b, e, v);
        if (r.ec != std::errc() || r.ptr != e || v < lo || v > hi)
            return "'" + key + "' needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                   ", not '" + value + "'";
        dst = v;
        return {};
    };
    if (section == "ftp") {
        if (key == "host") { c.ftp.host = value; return {}; }
        if (key == "port") return integer(c.ftp.port, 1, 65535);
        if (key == "user") { c.ftp.user = value; return {}; }
        if (key == "password") { c.ftp.password = value; return {}; }
        if (key == "tls") {
            if (value == "try") c.ftp.tls = TlsMode::Try;
            else if (value == "require") c.ftp.tls = TlsMode::Require;
            else if (value == "off") c.ftp.tls = TlsMode::Off;
            else return "'tls' must be try, require or off, not '" + value + "'";
            return {};
        }
        if (key == "ca_file") { c.ftp.caFile = value; return {}; }
        if (key == "connect_timeout") return integer(c.ftp.connectTimeout, 1, 3600);
        if (key == "stall_timeout") return integer(c.ftp.stallTimeout, 1, 3600);
        if (key == "reply_timeout") return integer(c.ftp.replyTimeout, 1, 3600);
        if (key == "operation_timeout") return integer(c.ftp.operationTimeout, 1, 86400);
        if (key == "min_rate_kbps") return integer(c.ftp.minRateKbps, 1, 1000000);
        if (key == "directory") {
            if (value.empty() || value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                return "'directory' must name the customer directory";
            c.directory = value;
            return {};
        }
    } else if (section == "archive") {
        if (key == "password") { c.archivePassword = value; return {}; }
        if (key == "passwords_file") { c.passwordsFile = value; return {}; }
    } else if (section == "store") {
        if (key == "path") {
            if (value.empty())
                return "'path' must name the fleet's directory";
            c.storePath = value;
            return {};
        }
    } else if (section == "retention") {
        if (key == "keep_last") return integer(c.retention.keepLast, 1, 100000);
        if (key == "daily") return integer(c.retention.daily, 0, 100000);
        if (key == "weekly") return integer(c.retention.weekly, 0, 100000);
        if (key == "monthly") return integer(c.retention.monthly, 0, 100000);
    } else if (section == "collect") {
        if (key == "poll_seconds") return integer(c.pollSeconds, 1, 86400);
        if (key == "workers") return integer(c.workers, 1, 256);
        if (key == "max_ratio") return integer(c.maxRatio, 1, 1000000);
    } else if (section == "restore") {
        if (key == "password") { c.restorePassword = value; return {}; }
    } else {
        return "unknown section [" + section + "] (the value of '" + key + "' is not shown)";
    }
    return "unknown key '" + key + "' in [" + section + "] (its value is not shown)";
}

std::string ReadWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ConfigError(file.string() + ": cannot be read");
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

} // namespace

std::optional<std::string> FleetConfig::PasswordOf(const std::string& branch) const {
    if (const auto it = branchPasswords.find(branch); it != branchPasswords.end())
        return it->second;
    return archivePassword;
}

int FleetConfig::Workers() const {
    if (workers > 0)
        return workers;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

FleetConfig FleetConfig::Parse(const std::string& text, const std::string& source) {
    FleetConfig c;
    ReadIni(text, source, [&c](const std::string& section, const std::string& key, const std::string& value, int) {
        return Apply(c, section, key, value);
    });
    return c;
}

FleetConfig FleetConfig::Load(const std::filesystem::path& file) {
    FleetConfig c;
    if (std::filesystem::exists(file)) {
        CheckSettingsFilePermissions(file, kOwner);
        c = Parse(ReadWhole(file), file.string());
    }
    if (!c.passwordsFile.empty()) {
        std::filesystem::path list = c.passwordsFile;
        if (list.is_relative())
            list = std::filesystem::absolute(file).parent_path() / list;
        if (!std::filesystem::exists(list))
            throw ConfigError(file.string() + ": the passwords_file " + list.string() + " does not exist");
        CheckSettingsFilePermissions(list, kOwner);
        ReadIni(ReadWhole(list), list.string(),
                [&c](const std::string& section, const std::string& branch, const std::string& value, int) {
                    if (!section.empty())
                        return std::string("sections have no place here: one `branch = password` a line");
                    if (!UsableBranchName(branch))
                        return "'" + branch + "' cannot be a branch's name (its password is not shown)";
                    c.branchPasswords[branch] = value;
                    return std::string();
                });
    }
    return c;
}

} // namespace linkhub::fleet
