#include "Wildcard.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace linkhub::pack {

namespace {

// Length of the UTF-8 sequence starting at s[i]; a stray byte counts as one.
std::size_t CharLength(const std::string& s, std::size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;
    if (c >= 0xF0)
        n = 4;
    else if (c >= 0xE0)
        n = 3;
    else if (c >= 0xC0)
        n = 2;
    if (i + n > s.size())
        return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 1;
    return n;
}

// Names match whatever their case: on Windows case means nothing to anyone,
// and a branch's REPORT.CDS is as much a dataset file as report.cds.
char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

std::string Describe(int code) { return std::strerror(code); }

} // namespace

bool WildcardMatch(const std::string& pattern, const std::string& name)
{
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n += CharLength(name, n);
        } else if (p < pattern.size() && Fold(pattern[p]) == Fold(name[n])) {
            ++p;
            ++n;
        } else if (starP != std::string::npos) {
            // Let the last `*` swallow one more character and retry from there.
            p = starP + 1;
            starN += CharLength(name, starN);
            n = starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::size_t LastSeparator(const std::string& path)
{
#ifdef _WIN32
    return path.find_last_of("/\\");
#else
    return path.rfind('/');
#endif
}

std::vector<InputFile> ExpandPatterns(const std::vector<std::string>& patterns, const std::string& exclude,
                                      std::vector<std::string>* refused)
{
    struct stat ex {};
    const bool haveExclude = ::stat(exclude.c_str(), &ex) == 0;

    std::vector<InputFile> inputs;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::map<std::string, std::string> byName; // stored name -> path

    for (const std::string& pattern : patterns) {
        const std::size_t slash = LastSeparator(pattern);
        const std::string dir = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
        if (base.empty())
            throw PackError("'" + pattern + "' names a directory, not files");

        std::vector<std::string> names;
        if (!HasWildcard(base)) {
            names.push_back(base);
        } else {
            const std::string listed = dir.empty() ? std::string(".") : dir;
            DIR* d = ::opendir(listed.c_str());
            if (d == nullptr)
                throw PackError("cannot read the directory '" + listed + "': " + Describe(errno));
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                if (name[0] == '.' && base[0] != '.')
                    continue;
                if (WildcardMatch(base, name))
                    names.push_back(name);
            }
            ::closedir(d);
            std::sort(names.begin(), names.end());
        }

        std::size_t matched = 0;
        for (const std::string& name : names) {
            const std::string path = dir + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                // What a link points to lies outside the set the caller named:
                // a pattern never matches one (dangling or not); one named
                // on its own is refused.
                if (HasWildcard(base))
                    continue;
                ++matched;
                if (refused)
                    refused->push_back("'" + path + "' is a symbolic link");
                continue;
            }
            if (::stat(path.c_str(), &st) != 0) {
                if (!HasWildcard(base))
                    throw PackError("cannot read '" + path + "': " + Describe(errno));
                continue; // vanished since the listing
            }
            if (!S_ISREG(st.st_mode)) {
                if (!HasWildcard(base))
                    throw PackError("'" + path + "' is not a regular file");
                continue;
            }
            if (haveExclude && st.st_dev == ex.st_dev && st.st_ino == ex.st_ino)
                continue;
            // One file the archiver cannot read must not keep the others out:
            // it is left for the next archive. Opened without blocking and closed
            // at once, so no open-file limit is reached here.
            if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW); fd < 0) {
                ++matched;
                if (refused)
                    refused->push_back("cannot read '" + path + "': " + Describe(errno));
                continue;
            } else {
                ::close(fd);
            }
            ++matched;
            if (!seen.insert({st.st_dev, st.st_ino}).second)
                continue;
            const auto [it, fresh] = byName.emplace(name, path);
            if (!fresh)
                throw PackError("'" + it->second + "' and '" + path + "' would both be stored as '" + name + "'");
            inputs.push_back({path, name});
        }
        if (matched == 0)
            throw PackError("no file matches '" + pattern + "'");
    }
    return inputs;
}

} // namespace linkhub::pack
