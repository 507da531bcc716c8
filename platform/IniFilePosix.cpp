// The POSIX twin of the settings file's permission check: owner and mode
// bits of the file and of every directory on its way.
#include "platform/IniFile.hpp"

#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace linkhub {

namespace {

std::string UserName(uid_t uid)
{
    if (const passwd* pw = ::getpwuid(uid))
        return pw->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid)
{
    if (const group* gr = ::getgrgid(gid))
        return gr->gr_name;
    return std::to_string(gid);
}

} // namespace

void CheckSettingsFilePermissions(const std::filesystem::path& file, const SettingsFileOwner& owner)
{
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
}

std::string SettingsFileUnreadable(const std::filesystem::path& file, int err)
{
    std::string text = file.string() + ": cannot be read";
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
}

} // namespace linkhub
