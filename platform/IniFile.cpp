#include "platform/IniFile.hpp"

#include <charconv>
#include <cstdio>
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <cstring>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace linkhub {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && Blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && Blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Where a " ;" comment starts (a ";" at the start or after a blank), or npos.
std::size_t InlineComment(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == ';' && (i == 0 || Blank(s[i - 1])))
            return i;
    return std::string_view::npos;
}

} // namespace

std::string IniInteger(const std::string& key, const std::string& value, int lo, int hi, int& dst) {
    int v = 0;
    const char* b = value.data();
    const char* e = b + value.size();
    const auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e || v < lo || v > hi)
        return "'" + key + "' needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
               ", not '" + value + "'";
    dst = v;
    return {};
}

void ReadIni(std::string_view text, const std::string& source, const IniKeyHandler& onKey) {
    auto fail = [&](int line, const std::string& problem) {
        throw ConfigError(source + ":" + std::to_string(line) + ": " + problem);
    };
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::string section;
    bool afterKey = false;                          // a key came earlier in this section
    std::map<std::pair<std::string, std::string>, int> seen; // (section, key) -> line
    int number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        if (raw.find('\0') != std::string_view::npos)
            fail(number, "holds a NUL byte");
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close == std::string_view::npos)
                fail(number, "malformed line (expected [section], key = value or a ; or # comment)");
            section = std::string(line.substr(1, close - 1));
            afterKey = false;
            continue;
        }
        if (afterKey && Blank(raw.front()))
            fail(number, "an indented line continues no value here: remove the indentation (a value is one line)");
        const std::size_t sep = line.find_first_of("=:");
        const std::size_t comment = InlineComment(line);
        if (sep == std::string_view::npos || (comment != std::string_view::npos && comment < sep))
            fail(number, "malformed line (expected [section], key = value or a ; or # comment)");
        const std::string key(Trim(line.substr(0, sep)));
        std::string_view value = line.substr(sep + 1);
        if (const std::size_t c = InlineComment(value); c != std::string_view::npos)
            value = value.substr(0, c);
        value = Trim(value);
        const auto [it, fresh] = seen.emplace(std::make_pair(section, key), number);
        if (!fresh)
            fail(number, "'" + key + "' in [" + section + "] is set twice (first on line " + std::to_string(it->second) +
                             "): keep one (the values are not shown)");
        afterKey = true;
        if (const std::string problem = onKey(section, key, std::string(value), number); !problem.empty())
            fail(number, problem);
    }
}

#ifndef _WIN32
namespace {

std::string UserName(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid))
        return pw->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    if (const group* gr = ::getgrgid(gid))
        return gr->gr_name;
    return std::to_string(gid);
}

} // namespace
#endif

void CheckSettingsFilePermissions(const std::filesystem::path& file, const SettingsFileOwner& owner) {
#ifdef _WIN32
    (void)file;
    (void)owner;
#else
    namespace fs = std::filesystem;
    const uid_t me = ::geteuid();
    auto check = [&](const fs::path& p, const std::string& what, bool isDir) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            return;
        if (st.st_uid != me && st.st_uid != 0)
            throw ConfigError(what + " is owned by user " + std::to_string(st.st_uid) + ", neither " + owner.user +
                              " nor root: whoever owns it can " + owner.risk + "; fix: chown " + std::to_string(me) +
                              " " + p.string());
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            throw ConfigError(what + " is writable by other users: anyone of them can " + owner.risk +
                              "; fix: chmod go-w " + p.string() +
                              (isDir ? "" : " (chmod 600 keeps its passwords private too)"));
    };
    // The file is what its name leads to: through a symbolic link (or a
    // chain of them, or a linked directory on the way) it is read from the
    // link's target, so whoever may replace a link on the way in its
    // directory, or the file in the directory it ends in, decides the
    // settings as surely as whoever may write the file. Every such
    // directory is held to the rules of the file's own.
    check(file, file.string(), false);
    std::error_code ec;
    std::vector<fs::path> rest;
    auto push = [&rest](const fs::path& p) {
        std::vector<fs::path> parts;
        for (const fs::path& part : p.relative_path())
            parts.push_back(part);
        rest.insert(rest.end(), parts.rbegin(), parts.rend());
    };
    const fs::path start = fs::absolute(file, ec);
    fs::path resolved = start.root_path();
    push(start);
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = rest.back();
        rest.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        const fs::path next = resolved / part;
        struct stat lst {};
        if (::lstat(next.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && links < 40) {
            const fs::path target = fs::read_symlink(next, ec);
            if (!ec) {
                ++links;
                check(resolved,
                      "the directory " + resolved.string() + ", which holds the link " + next.string() +
                          " on the way to " + file.string() + ",",
                      true);
                if (target.is_absolute())
                    resolved = target.root_path();
                push(target);
                continue;
            }
        }
        resolved = next;
    }
    const fs::path dir = resolved.parent_path();
    check(dir,
          links == 0 ? "the directory of " + file.string() + " (" + dir.string() + ")"
                     : "the directory " + dir.string() + " that " + file.string() + " leads to",
          true);
    // Readable by the program's own group is how a package hands the file
    // to its service (root:linkhub 0640: root writes, the service reads);
    // any other group, and everyone, are other users.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return;
    if ((st.st_mode & S_IROTH) != 0)
        std::fprintf(stderr, "%s: warning: %s is readable by every user, and it holds passwords: chmod o-r %s\n",
                     owner.program.c_str(), file.c_str(), file.c_str());
    else if ((st.st_mode & S_IRGRP) != 0 && st.st_gid != ::getegid() && me != 0)
        std::fprintf(stderr,
                     "%s: warning: %s is readable by the group %s, not %s's own, and it holds passwords: "
                     "chmod g-r %s (or chgrp %s %s)\n",
                     owner.program.c_str(), file.c_str(), GroupName(st.st_gid).c_str(), owner.user.c_str(),
                     file.c_str(), GroupName(::getegid()).c_str(), file.c_str());
#endif
}

std::string SettingsFileUnreadable(const std::filesystem::path& file, int err)
{
    std::string text = file.string() + ": cannot be read";
#ifdef _WIN32
    (void)err;
    return text;
#else
    text += std::string(": ") + std::strerror(err);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return text; // a directory on the way keeps us out: the message says so
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    text += " (it is " + UserName(st.st_uid) + ":" + GroupName(st.st_gid) + " " + mode + ", and this program runs as " +
            UserName(::geteuid()) + ":" + GroupName(::getegid()) + "); fix: chgrp " + GroupName(::getegid()) + " " +
            file.string() + " && chmod 640 " + file.string() +
            " (readable by this program's group, writable by its owner only)";
    return text;
#endif
}

} // namespace linkhub
