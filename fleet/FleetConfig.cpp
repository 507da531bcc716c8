/*
 * Reads the collector's INI settings into a FleetConfig. Parse hands each section, key and value
 * to Apply, which checks the value and stores it, or returns a message for ReadIni to report. Load
 * checks the file's permissions and parses it when it exists, resolves relative web paths against
 * the file's directory, then reads the optional passwords file, one `branch = password` a line,
 * into branchPasswords. The getters prefer the narrower setting: an exact branch over a pattern, a
 * branch's password over the common one, the environment over the file.
 */
#include "fleet/FleetConfig.hpp"

#include "fleet/Names.hpp"
#include "fleet/Restore.hpp"
#include "platform/Error.hpp"
#include "platform/IniFile.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace linkhub::fleet {

namespace {

// The same owner description is checked for both the settings file and the passwords file.
const SettingsFileOwner kOwner{"linkhub-fleet", "the collector's user",
                               "send the FTP password elsewhere or read the archive passwords"};

// The literal part of a pattern, to check it the way a name is checked.
std::string WithoutWildcards(std::string key)
{
    // Turning each wildcard into an ordinary letter lets UsableBranchName judge the fixed
    // characters of a pattern: "shop-*" is checked as "shop-x".
    for (char& ch : key)
        if (ch == '*' || ch == '?')
            ch = 'x';
    return key;
}

// Shell-style: * any run of characters, ? one.
bool Matches(std::string_view pattern, std::string_view name)
{
    // Greedy matching that can backtrack to the latest '*': star is that star's place in the
    // pattern, mark how far into the name it has reached. For "a*c" against "abc": 'a' matches,
    // the star sets star=1 and mark=1, 'c' misses 'b', the star takes 'b' (n=2), 'c' matches, and
    // p ends at 3, the pattern's size.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            // On a miss, the latest star swallows one more character and the rest of the pattern
            // is tried again from just after it; earlier stars never need retrying.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    // Trailing stars match nothing, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Returns "" when the value is taken, else a message. A known section with an unknown key falls
// through to the last line.
std::string Apply(FleetConfig& c, const std::string& section, const std::string& key, const std::string& value)
{
    // IniInteger writes dst only within [lo, hi] and returns the message otherwise; for workers
    // that range is 1 to 256.
    auto integer = [&](int& dst, int lo, int hi) { return IniInteger(key, value, lo, hi, dst); };
    // A URL's path and query often carry a monitor's key: the value is never shown.
    auto Url = [&](std::string& dst) -> std::string {
        if (!value.starts_with("http://") && !value.starts_with("https://"))
            return "'" + key + "' needs an http:// or https:// URL (the value is not shown)";
        dst = value;
        return {};
    };
    if (section == "ftp") {
        // The FTP settings are tried first: any value returned ends the lookup, and only keys it
        // does not take reach 'directory'.
        if (auto taken = ApplyFtpSetting(c.ftp, key, value))
            return *taken;
        if (key == "directory") {
            // The explicit length keeps the NUL in the set of refused characters; the literal
            // alone would end before it.
            if (value.empty() || value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                return "'directory' must name the customer directory";
            c.directory = value;
            return {};
        }
    } else if (section == "archive") {
        if (key == "password") {
            c.archivePassword = value;
            return {};
        }
        if (key == "passwords_file") {
            c.passwordsFile = value;
            return {};
        }
    } else if (section == "store") {
        if (key == "path") {
            if (value.empty())
                return "'path' must name the fleet's directory";
            c.storePath = value;
            return {};
        }
    } else if (section == "retention") {
        if (key == "keep_last")
            return integer(c.retention.keepLast, 1, 100000);
        if (key == "daily")
            return integer(c.retention.daily, 0, 100000);
        if (key == "weekly")
            return integer(c.retention.weekly, 0, 100000);
        if (key == "monthly")
            return integer(c.retention.monthly, 0, 100000);
    } else if (section == "collect") {
        if (key == "poll_seconds")
            return integer(c.pollSeconds, 1, 86400);
        if (key == "workers")
            return integer(c.workers, 1, 256);
        if (key == "max_ratio")
            return integer(c.maxRatio, 1, 1000000);
    } else if (section == "restore") {
        if (key == "password") {
            c.restorePassword = value;
            return {};
        }
    } else if (section == "restore_test") {
        if (key == "database") {
            try {
                // The URL is parsed only to check it; the result is dropped and the text stored as
                // given.
                ParseMysqlUrl(value);
            } catch (const Error& e) {
                return "'database' in [restore_test]: " + std::string(e.what());
            }
            c.restoreTest.database = value;
            return {};
        }
        if (key == "every_hours")
            return integer(c.restoreTest.everyHours, 1, 24 * 366);
        if (key == "share")
            return integer(c.restoreTest.share, 1, 100);
        if (key == "password") {
            c.restoreTest.password = value;
            return {};
        }
    } else if (section == "expect") {
        if (key == "hours")
            return integer(c.expect.hours, 1, 24 * 366);
        if (key == "stuck_hours")
            return integer(c.expect.stuckHours, 1, 24 * 366);
        // Any other key names a branch, or branches by a pattern.
        const bool pattern = key.find_first_of("*?") != std::string::npos;
        // A pattern must still look like a branch name once its wildcards are replaced.
        if (!UsableBranchName(pattern ? WithoutWildcards(key) : key))
            return "'" + key + "' in [expect] is neither hours, stuck_hours, a branch's name nor a pattern of names";
        int hours = 0;
        if (auto problem = integer(hours, 1, 24 * 366); !problem.empty())
            return problem;
        // File order is kept: HoursFor takes the first pattern that matches, so an earlier pattern
        // line wins over a later one.
        c.expect.set.emplace_back(key, hours);
        return {};
    } else if (section == "alerts") {
        if (key == "url")
            return Url(c.alerts.url);
        if (key == "heartbeat_url")
            return Url(c.alerts.heartbeatUrl);
        if (key == "command") {
            if (value.find_first_not_of(" \t") == std::string::npos)
                return "'command' needs a program";
            c.alerts.command = value;
            return {};
        }
        if (key == "digest_at") {
            if (value == "off") {
                c.alerts.digestMinute = -1;
                return {};
            }
            int h = -1, m = -1;
            char tail = 0;
            // Only exactly five characters with nothing left for the %c pass: "07:30" gives h=7
            // and m=30 (450 below), "7:30" fails the size, "07:3x" fills tail and makes sscanf
            // return 3.
            if (value.size() != 5 || std::sscanf(value.c_str(), "%2d:%2d%c", &h, &m, &tail) != 2 || h < 0 || h > 23 ||
                m < 0 || m > 59)
                return "'digest_at' needs a time of day HH:MM (UTC) or off, not '" + value + "'";
            // Minutes since midnight UTC; -1 stands for off.
            c.alerts.digestMinute = h * 60 + m;
            return {};
        }
        if (key == "max_waiting")
            return integer(c.alerts.maxWaiting, 1, 10000000);
        if (key == "timeout")
            return integer(c.alerts.timeoutSeconds, 1, 300);
    } else if (section == "web") {
        if (key == "listen") {
            if (value.empty())
                return "'listen' needs host:port, e.g. 127.0.0.1:8470";
            c.web.listen = value;
            return {};
        }
        if (key == "users_file") {
            c.web.usersFile = value;
            return {};
        }
        if (key == "tls_cert") {
            c.web.tlsCert = value;
            return {};
        }
        if (key == "tls_key") {
            c.web.tlsKey = value;
            return {};
        }
        if (key == "allow_plain_http") {
            if (value != "yes" && value != "no")
                return "'allow_plain_http' is yes or no, not '" + value + "'";
            c.web.allowPlainHttp = value == "yes";
            return {};
        }
    } else {
        // An unknown section is refused at once, whatever the key.
        return "unknown section [" + section + "] (the value of '" + key + "' is not shown)";
    }
    return "unknown key '" + key + "' in [" + section + "] (its value is not shown)";
}

} // namespace

std::optional<int> ExpectConfig::HoursFor(const std::string& branch) const
{
    // Exact names are looked for first across every entry, so a branch's own line beats any
    // pattern, wherever it appears.
    for (const auto& [key, setHours] : set)
        if (key == branch)
            return setHours;
    for (const auto& [key, setHours] : set)
        if (key.find_first_of("*?") != std::string::npos && Matches(key, branch))
            return setHours;
    return std::nullopt;
}

std::optional<std::string> FleetConfig::PasswordOf(const std::string& branch) const
{
    // A branch's own password overrides the common archive password; with neither set the result
    // is empty.
    if (const auto it = branchPasswords.find(branch); it != branchPasswords.end())
        return it->second;
    return archivePassword;
}

std::optional<std::string> FleetConfig::RestorePassword() const
{
    // The environment variable overrides the file's setting, so the password need not be written
    // there.
    if (const char* env = std::getenv("LINKHUB_FLEET_DB_PASSWORD"))
        return std::string(env);
    return restorePassword;
}

std::optional<std::string> FleetConfig::RestoreTestPassword() const
{
    if (const char* env = std::getenv("LINKHUB_FLEET_DB_PASSWORD"))
        return std::string(env);
    // Without the environment variable, the restore test's own password is used, else the restore
    // password.
    return restoreTest.password ? restoreTest.password : restorePassword;
}

int FleetConfig::Workers() const
{
    // A positive setting wins; otherwise one worker per core. hardware_concurrency may report 0,
    // which falls back to 1.
    if (workers > 0)
        return workers;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

FleetConfig FleetConfig::Parse(const std::string& text, const std::string& source)
{
    FleetConfig c;
    // The line number ReadIni passes is not used here.
    ReadIni(text, source, [&c](const std::string& section, const std::string& key, const std::string& value, int) {
        return Apply(c, section, key, value);
    });
    return c;
}

FleetConfig FleetConfig::Load(const std::filesystem::path& file)
{
    FleetConfig c;
    // A missing settings file gives the defaults; the paths below are still resolved.
    if (std::filesystem::exists(file)) {
        CheckSettingsFilePermissions(file, kOwner);
        c = Parse(ReadSettingsText(file), file.string());
    }
    // Relative web paths are resolved against the settings file's directory, so they do not depend
    // on the working directory.
    c.alerts.baseDir = std::filesystem::absolute(file).parent_path();
    for (auto* path : {&c.web.usersFile, &c.web.tlsCert, &c.web.tlsKey})
        if (!path->empty() && path->is_relative())
            *path = c.alerts.baseDir / *path;
    if (!c.passwordsFile.empty()) {
        std::filesystem::path list = c.passwordsFile;
        // A relative passwords_file is taken from the settings file's directory as well.
        if (list.is_relative())
            list = std::filesystem::absolute(file).parent_path() / list;
        // Unlike the settings file, a named passwords file that is missing is an error.
        if (!std::filesystem::exists(list))
            throw ConfigError(file.string() + ": the passwords_file " + list.string() + " does not exist");
        CheckSettingsFilePermissions(list, kOwner);
        ReadIni(ReadSettingsText(list), list.string(),
                [&c](const std::string& section, const std::string& branch, const std::string& value, int) {
                    // Here ReadIni's key is the branch's name, and any section header is refused.
                    if (!section.empty())
                        return std::string("sections have no place here: one `branch = password` a line");
                    if (!UsableBranchName(branch))
                        return "'" + branch + "' cannot be a branch's name (its password is not shown)";
                    // A branch named twice keeps the password of its last line.
                    c.branchPasswords[branch] = value;
                    return std::string();
                });
    }
    return c;
}

} // namespace linkhub::fleet
