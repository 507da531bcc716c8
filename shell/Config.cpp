/*
 * Turns the text of linkhub.conf into a Config. Load opens the file and returns the built-in
 * defaults when the file does not exist. Otherwise it refuses the file through CheckOwnership,
 * reads it whole and hands it to Parse. Parse starts from a default Config and lets ReadIni walk
 * the lines, calling Apply once per key. Apply writes the value into the matching field and
 * returns an empty string, or it returns a message for ReadIni. Keys the file leaves out keep
 * their defaults, and the branches here assign rather than add, so a key given twice ends with its
 * last accepted value.
 */
#include "shell/Config.hpp"

#include "platform/IniFile.hpp"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace linkhub {

namespace {

// Returns an empty string when the key was taken, else what is wrong with it.
std::string Apply(Config& c, const std::string& section, const std::string& key, const std::string& value)
{
    // Binds this key and value, so each numeric setting names only its field and bounds; for
    // example, port gets 1 and 65535, and IniInteger's result is returned unchanged.
    auto integer = [&](int& dst, int lo, int hi) { return IniInteger(key, value, lo, hi, dst); };
    if (section == "ftp") {
        // Keys shared with the other FTP users are tried first. Any engaged result, whether empty
        // or a message, ends the lookup, and only the keys it leaves reach the agent's own ones
        // below.
        if (auto taken = ApplyFtpSetting(c.ftp, key, value))
            return *taken;
        // Only the agent shares one budget among a run's FTP sessions.
        if (key == "run_timeout")
            return integer(c.ftp.runTimeout, 1, 86400);
        if (key == "max_rate_kbps")
            return integer(c.ftp.maxRateKbps, 0, 1000000);
        if (key == "upload_hours")
            return ParseUploadHours(key, value, c.ftp.uploadHours);
    } else if (section == "mysql") {
        // Text settings are stored exactly as written, an empty value included, with no check on
        // their content.
        if (key == "host") {
            c.mysql.host = value;
            return {};
        }
        if (key == "port")
            return integer(c.mysql.port, 1, 65535);
        if (key == "socket") {
            c.mysql.socket = value;
            return {};
        }
        if (key == "user") {
            c.mysql.user = value;
            return {};
        }
        if (key == "password") {
            c.mysql.password = value;
            return {};
        }
        if (key == "read_timeout")
            return integer(c.mysql.readTimeout, 1, kMaxDbTimeout);
    } else if (section == "oracle") {
        if (key == "connection") {
            c.oracle.connection = value;
            return {};
        }
        if (key == "password") {
            c.oracle.password = value;
            return {};
        }
        if (key == "query_timeout")
            return integer(c.oracle.queryTimeout, 1, kMaxDbTimeout);
    } else if (section == "archive") {
        if (key == "program") {
            c.archive.program = value;
            return {};
        }
        if (key == "password") {
            c.archive.password = value;
            return {};
        }
        if (key == "keep_copies")
            return integer(c.archive.keepCopies, 0, 1000000);
        if (key == "min_free_mb")
            return integer(c.archive.minFreeMb, 0, 100000000);
        // The comparisons are exact, so 'ENV' or 'Env' gets the message instead of being taken.
        if (key == "password_via") {
            if (value == "env")
                c.archive.passwordVia = ArchiveConfig::PasswordVia::Env;
            else if (value == "argv")
                c.archive.passwordVia = ArchiveConfig::PasswordVia::Argv;
            else
                return "'password_via' must be env or argv, not '" + value + "'";
            return {};
        }
        if (key == "priority") {
            if (value == "low")
                c.archive.lowPriority = true;
            else if (value == "normal")
                c.archive.lowPriority = false;
            else
                return "'priority' must be low or normal, not '" + value + "'";
            return {};
        }
        if (key == "threads")
            return integer(c.archive.threads, 1, 1024);
        // The value is checked before anything is stored, so a refused method leaves the earlier
        // one in place; methodGiven records that the file named a method at all, even when it
        // names bzip2.
        if (key == "method") {
            if (value != "bzip2" && value != "deflate")
                return "'method' must be bzip2 or deflate, not '" + value + "'";
            c.archive.method = value;
            c.archive.methodGiven = true;
            return {};
        }
    } else if (section == "notify") {
        if (key == "start_url") {
            c.notify.startUrl = value;
            return {};
        }
        if (key == "success_url") {
            c.notify.successUrl = value;
            return {};
        }
        if (key == "failure_url") {
            c.notify.failureUrl = value;
            return {};
        }
        if (key == "method") {
            if (value == "get")
                c.notify.post = false;
            else if (value == "post")
                c.notify.post = true;
            else
                return "'method' must be get or post, not '" + value + "'";
            return {};
        }
        if (key == "events") {
            unsigned events = 0;
            std::string word;
            // The loop runs one step past the end and reads a comma there, so the last word is
            // handled like the others. Commas, blanks and tabs all separate, and runs of them give
            // empty words that are skipped: " start,,failure " gives Start|Failure = 5.
            for (std::size_t i = 0; i <= value.size(); ++i) {
                const char ch = i < value.size() ? value[i] : ',';
                if (ch != ',' && ch != ' ' && ch != '\t') {
                    word += ch;
                    continue;
                }
                if (word.empty())
                    continue;
                // An unknown word returns before c.notify.events is written, so the earlier set
                // stays; a repeated word ORs in nothing new.
                if (word == "start")
                    events |= NotifyConfig::Start;
                else if (word == "success")
                    events |= NotifyConfig::Success;
                else if (word == "failure")
                    events |= NotifyConfig::Failure;
                else if (word == "warning")
                    events |= NotifyConfig::Warning;
                else
                    return "'events' takes start, success, failure and warning, not '" + word + "'";
                word.clear();
            }
            // A value of separators only, such as " , ", leaves 0 and is refused, so events can
            // never be set to announce nothing.
            if (events == 0)
                return "'events' needs one or more of start, success, failure, warning";
            c.notify.events = events;
            return {};
        }
        if (key == "command") {
            c.notify.command = value;
            return {};
        }
        if (key == "overdue_hours")
            return integer(c.notify.overdueHours, 1, 100000);
        if (key == "timeout")
            return integer(c.notify.timeoutSeconds, 1, 60);
    } else if (section == "status") {
        if (key == "metrics_file") {
            c.status.metricsFile = value;
            return {};
        }
    } else if (section == "log") {
        if (key == "file") {
            c.log.file = value;
            return {};
        }
        if (key == "max_kb")
            return integer(c.log.maxKb, 1, 1000000);
    } else {
        return "unknown section [" + section + "] (the value of '" + key + "' is not shown)";
    }
    // A misspelt secret key is still a secret: its value stays out.
    return "unknown key '" + key + "' in [" + section + "] (its value is not shown)";
}

} // namespace

// The lambda passes ReadIni's section, key and value to Apply and ignores the trailing int
// argument.
Config Config::Parse(const std::string& text, const std::string& source)
{
    Config c;
    ReadIni(text, source, [&c](const std::string& section, const std::string& key, const std::string& value, int) {
        return Apply(c, section, key, value);
    });
    return c;
}

void Config::CheckOwnership(const std::filesystem::path& file)
{
    CheckSettingsFilePermissions(file, {"linkhub", "the agent's user", "make the agent run programs"});
}

Config Config::Load(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // errno is copied at once, before the status() call below can change it. A failed open
        // that set no errno is reported as EACCES, so the message still names a cause.
        const int err = errno;
        std::error_code ec;
        // Only a file that does not exist gives the defaults. With the error_code form, a failed
        // status() yields no type instead of throwing, so a file whose state cannot be read is
        // reported as unreadable, not skipped.
        if (std::filesystem::status(file, ec).type() == std::filesystem::file_type::not_found)
            return Config{};
        throw ConfigError(SettingsFileUnreadable(file, err != 0 ? err : EACCES));
    }
    // Ownership is checked on an opened file before any byte is parsed, so a refused file applies
    // none of its settings; a missing file never reaches this check.
    CheckOwnership(file);
    std::ostringstream buf;
    buf << in.rdbuf();
    return Parse(buf.str(), file.string());
}

} // namespace linkhub
