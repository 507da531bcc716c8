#include "cycle/KeptCopies.hpp"

#include "platform/FileOps.hpp"
#include "shell/TMainW.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

namespace linkhub {

namespace fs = std::filesystem;

std::string KeptCopyName(const std::string& base, std::int64_t uploadedAt, int serial)
{
    const std::time_t t = static_cast<std::time_t>(uploadedAt);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return base + "." + stamp + (serial > 1 ? "-" + std::to_string(serial) : std::string()) + ".r";
}

std::optional<std::int64_t> KeptCopyTime(const std::string& name)
{
    // ".YYYYmmddTHHMMSSZ" [-N] ".r" at the end
    if (name.size() < 19 || name.compare(name.size() - 2, 2, ".r") != 0)
        return std::nullopt;
    std::string rest = name.substr(0, name.size() - 2);
    if (const std::size_t dash = rest.rfind('-'); dash != std::string::npos && dash + 1 < rest.size() &&
                                                  rest.find_first_not_of("0123456789", dash + 1) == std::string::npos &&
                                                  dash > 0 && rest[dash - 1] == 'Z')
        rest.resize(dash);
    if (rest.size() < 17 || rest.back() != 'Z' || rest[rest.size() - 17] != '.')
        return std::nullopt;
    const std::string stamp = rest.substr(rest.size() - 16, 15); // YYYYmmddTHHMMSS
    if (stamp[8] != 'T')
        return std::nullopt;
    for (std::size_t i = 0; i < stamp.size(); ++i)
        if (i != 8 && (stamp[i] < '0' || stamp[i] > '9'))
            return std::nullopt;
    std::tm tm{};
    tm.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(stamp.substr(6, 2));
    tm.tm_hour = std::stoi(stamp.substr(9, 2));
    tm.tm_min = std::stoi(stamp.substr(11, 2));
    tm.tm_sec = std::stoi(stamp.substr(13, 2));
    return static_cast<std::int64_t>(::timegm(&tm));
}

std::string FreeKeptCopyPath(const std::string& bakDir, const std::string& base, std::int64_t uploadedAt)
{
    for (int serial = 1;; ++serial) {
        std::string path = bakDir + "/" + KeptCopyName(base, uploadedAt, serial);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec)))
            return path;
    }
}

void TMainW::PruneKeptCopies()
{
    const int keep = config().archive.keepCopies;
    if (keep <= 0 || workDir.empty())
        return;
    const std::string bak = workDir + "/backup/bak";
    struct Copy {
        std::int64_t at;
        std::string name;
    };
    std::vector<Copy> copies;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bak, ec)) {
        const std::string name = e.path().filename().string();
        if (const auto at = KeptCopyTime(name); at && e.is_regular_file(ec))
            copies.push_back({*at, name});
    }
    if (copies.size() <= static_cast<std::size_t>(keep))
        return;
    // Newest first; within a second the higher serial is the newer.
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
        if (a.at != b.at)
            return a.at > b.at;
        if (a.name.size() != b.name.size())
            return a.name.size() > b.name.size();
        return a.name > b.name;
    });
    for (std::size_t i = static_cast<std::size_t>(keep); i < copies.size(); ++i) {
        const std::string path = bak + "/" + copies[i].name;
        if (OpResult r = RemoveFile(path); !r)
            Memo1.Add("kept copy not removed: " + r.why);
        else
            Memo1.Add("kept copy removed ([archive] keep_copies " + std::to_string(keep) + "): " + path);
    }
}

} // namespace linkhub
