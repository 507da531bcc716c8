#include "shell/Config.hpp"

#include <ini.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace linkhub {

namespace {

struct ParseState {
    Config* config;
    std::string source;
    std::string error; // first problem, with its line number
    int errorLine = 0;
    const std::string* text = nullptr;
    std::size_t pos = 0;
    int line = 0;      // number of the line inih is working on
};

// inih's line reader: hands out one line at a time, so the handler knows the
// number of the line it is given (Debian builds inih without line numbers).
char* ReadLine(char* str, int num, void* stream)
{
    auto* st = static_cast<ParseState*>(stream);
    const std::string& t = *st->text;
    if (st->pos >= t.size() || num <= 1)
        return nullptr;
    std::size_t end = t.find('\n', st->pos);
    end = end == std::string::npos ? t.size() : end + 1;
    std::size_t n = std::min<std::size_t>(end - st->pos, static_cast<std::size_t>(num - 1));
    std::memcpy(str, t.data() + st->pos, n);
    str[n] = '\0';
    st->pos += n;
    if (n > 0 && str[n - 1] == '\n')
        ++st->line;
    else if (st->pos >= t.size())
        ++st->line;
    return str;
}

int ToInt(const std::string& value, int lo, int hi, bool& ok)
{
    int v = 0;
    const char* b = value.data();
    const char* e = b + value.size();
    const auto r = std::from_chars(b, e, v);
    ok = r.ec == std::errc() && r.ptr == e && v >= lo && v <= hi;
    return v;
}

// Returns an empty string when the key was taken, else what is wrong with it.
std::string Apply(Config& c, const std::string& section, const std::string& key, const std::string& value)
{
    bool ok = true;
    auto integer = [&](int& dst, int lo, int hi) -> std::string {
        const int v = ToInt(value, lo, hi, ok);
        if (!ok)
            return "'" + key + "' needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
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
            else return "'tls' must be try, require or off";
            return {};
        }
        if (key == "ca_file") { c.ftp.caFile = value; return {}; }
        if (key == "connect_timeout") return integer(c.ftp.connectTimeout, 1, 3600);
        if (key == "stall_timeout") return integer(c.ftp.stallTimeout, 1, 3600);
        if (key == "reply_timeout") return integer(c.ftp.replyTimeout, 1, 3600);
        if (key == "operation_timeout") return integer(c.ftp.operationTimeout, 1, 86400);
        if (key == "min_rate_kbps") return integer(c.ftp.minRateKbps, 1, 1000000);
    } else if (section == "mysql") {
        if (key == "host") { c.mysql.host = value; return {}; }
        if (key == "port") return integer(c.mysql.port, 1, 65535);
        if (key == "socket") { c.mysql.socket = value; return {}; }
        if (key == "user") { c.mysql.user = value; return {}; }
        if (key == "password") { c.mysql.password = value; return {}; }
    } else if (section == "oracle") {
        if (key == "connection") { c.oracle.connection = value; return {}; }
        if (key == "password") { c.oracle.password = value; return {}; }
    } else if (section == "archive") {
        if (key == "program") { c.archive.program = value; return {}; }
        if (key == "password") { c.archive.password = value; return {}; }
        if (key == "keep_copies") return integer(c.archive.keepCopies, 0, 1000000);
        if (key == "min_free_mb") return integer(c.archive.minFreeMb, 0, 100000000);
    } else if (section == "notify") {
        if (key == "start_url") { c.notify.startUrl = value; return {}; }
        if (key == "success_url") { c.notify.successUrl = value; return {}; }
        if (key == "failure_url") { c.notify.failureUrl = value; return {}; }
        if (key == "method") {
            if (value == "get") c.notify.post = false;
            else if (value == "post") c.notify.post = true;
            else return "'method' must be get or post";
            return {};
        }
        if (key == "command") { c.notify.command = value; return {}; }
        if (key == "overdue_hours") return integer(c.notify.overdueHours, 1, 100000);
        if (key == "timeout") return integer(c.notify.timeoutSeconds, 1, 60);
    } else if (section == "status") {
        if (key == "metrics_file") { c.status.metricsFile = value; return {}; }
    } else if (section == "log") {
        if (key == "file") { c.log.file = value; return {}; }
        if (key == "max_kb") return integer(c.log.maxKb, 1, 1000000);
    } else {
        return "unknown section [" + section + "]";
    }
    return "unknown key '" + key + "' in [" + section + "]";
}

int Handler(void* user, const char* section, const char* name, const char* value)
{
    auto* st = static_cast<ParseState*>(user);
    if (!st->error.empty())
        return 0;
    const std::string problem = Apply(*st->config, section, name ? name : "", value ? value : "");
    if (!problem.empty()) {
        st->error = st->source + ":" + std::to_string(st->line) + ": " + problem;
        st->errorLine = st->line;
        return 0;
    }
    return 1;
}

} // namespace

Config Config::Parse(const std::string& text, const std::string& source)
{
    Config c;
    ParseState st{&c, source, {}, 0, &text, 0, 0};
    const int rc = ini_parse_stream(ReadLine, &st, Handler, &st);
    // inih returns the first bad line, ours or its own; report whichever came first.
    if (!st.error.empty() && (rc <= 0 || rc >= st.errorLine))
        throw ConfigError(st.error);
    if (rc > 0)
        throw ConfigError(source + ":" + std::to_string(rc) + ": malformed line (expected [section], key = value or a ; or # comment)");
    if (rc < 0)
        throw ConfigError(source + ": cannot be parsed");
    return c;
}

void Config::CheckOwnership(const std::filesystem::path& file)
{
    const uid_t me = ::geteuid();
    auto check = [&](const std::filesystem::path& p, bool isDir) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            return;
        const std::string what = isDir ? "the directory of " + file.string() + " (" + p.string() + ")" : file.string();
        if (st.st_uid != me && st.st_uid != 0)
            throw ConfigError(what + " is owned by user " + std::to_string(st.st_uid) +
                              ", neither the agent's user nor root: whoever owns it can make the agent run "
                              "programs; fix: chown " + std::to_string(me) + " " + p.string());
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            throw ConfigError(what + " is writable by other users: anyone of them can make the agent run "
                              "programs; fix: chmod go-w " + p.string() + (isDir ? "" : " (chmod 600 keeps its passwords private too)"));
    };
    check(file, false);
    std::filesystem::path dir = std::filesystem::absolute(file).parent_path();
    check(dir, true);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        std::fprintf(stderr, "linkhub: warning: %s is readable by other users, and it holds passwords: chmod 600 %s\n",
                     file.c_str(), file.c_str());
}

Config Config::Load(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (!std::filesystem::exists(file))
            return Config{};
        throw ConfigError(file.string() + ": cannot be read");
    }
    CheckOwnership(file);
    std::ostringstream buf;
    buf << in.rdbuf();
    return Parse(buf.str(), file.string());
}

} // namespace linkhub
