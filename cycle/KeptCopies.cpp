#include "cycle/KeptCopies.hpp"
#include "platform/Paths.hpp"

#include "cycle/BackupSetNames.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/CalendarTime.hpp"
#include "platform/FileOps.hpp"
#include "shell/TMainW.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <ctime>
#include <filesystem>
#include <vector>

namespace linkhub {

namespace fs = std::filesystem;

std::string KeptCopyName(const std::string& base, std::int64_t uploadedAt, int serial)
{
    const std::tm tm = UtcCalendar(uploadedAt);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string tail = std::string(".") + stamp + (serial > 1 ? "-" + std::to_string(serial) : std::string()) +
                             ".r";
    std::size_t keep = base.size();
    if (keep + tail.size() > kMaxNameBytes) {
        // A long last staged name must not cost the copy: the base gives way,
        // at a character's start (a UTF-8 continuation byte is never the cut).
        keep = kMaxNameBytes - tail.size();
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
            --keep;
    }
    return base.substr(0, keep) + tail;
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
    return SecondsOfUtcCalendar(tm);
}

std::string FreeKeptCopyPath(const std::string& bakDir, const std::string& base, std::int64_t uploadedAt)
{
    for (int serial = 1;; ++serial) {
        std::string path = bakDir + "/" + KeptCopyName(base, uploadedAt, serial);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(PathFromUtf8(path), ec)))
            return path;
    }
}

namespace {

std::string Unescape(const std::string& line)
{
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x' &&
                   std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(line[i + 3]))) {
            out += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += line[i];
        }
    }
    return out;
}

} // namespace

std::vector<std::string> KeptCopyOrder(const std::string& orderFile)
{
    std::vector<std::string> names;
    std::ifstream in(PathFromUtf8(orderFile), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            names.push_back(Unescape(line));
    }
    return names;
}

void RecordKeptCopyOrder(const std::string& orderFile, const std::vector<std::string>& names)
{
    // One name a line, escaped as the log shows names: a line break or any
    // other byte of a name cannot split or change a line.
    std::string text;
    for (const std::string& name : names)
        text += EscapeName(name) + "\n";
    WriteFileAtomically(PathFromUtf8(orderFile), text);
}

void TMainW::NoteKeptCopy(const std::string& keptPath)
{
    const std::string orderFile = root() + "/" + kKeptOrderFile;
    const std::string bak = Utf8FromPath(PathFromUtf8(keptPath).parent_path());
    std::vector<std::string> names;
    // Only copies still there are remembered: the record stays as short as bak.
    for (std::string& name : KeptCopyOrder(orderFile)) {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(PathFromUtf8(bak + "/" + name), ec)))
            names.push_back(std::move(name));
    }
    names.push_back(Utf8FromPath(PathFromUtf8(keptPath).filename()));
    try {
        RecordKeptCopyOrder(orderFile, names);
    } catch (const std::exception& e) {
        Memo1.Add(std::string("cannot record the order of the kept copies: ") + e.what());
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
    for (const auto& e : fs::directory_iterator(PathFromUtf8(bak), ec)) {
        const std::string name = Utf8FromPath(e.path().filename());
        if (const auto at = KeptCopyTime(name); at && e.is_regular_file(ec))
            copies.push_back({*at, name});
    }
    if (copies.size() <= static_cast<std::size_t>(keep))
        return;
    // Newest first: the copies in the order they were kept (the time in a
    // name is the clock's, and a clock set a year ahead and then put right
    // would make every new copy look the oldest); copies kept before there was
    // a record come after them, by the time in their names, and within a
    // second the higher serial is the newer.
    const std::vector<std::string> order = KeptCopyOrder(root() + "/" + kKeptOrderFile);
    auto rank = [&](const std::string& name) -> std::ptrdiff_t {
        const auto it = std::find(order.begin(), order.end(), name);
        return it == order.end() ? -1 : it - order.begin();
    };
    std::sort(copies.begin(), copies.end(), [&](const Copy& a, const Copy& b) {
        const std::ptrdiff_t ra = rank(a.name), rb = rank(b.name);
        if (ra != rb)
            return ra > rb;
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
