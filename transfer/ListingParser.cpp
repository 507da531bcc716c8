#include "transfer/ListingParser.hpp"

#include <regex>

namespace linkhub::transfer {

namespace {

std::string_view TrimLineEnd(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string_view TrimLeadingBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// Permissions, links, owner, (group), size, then the date: "Mon DD HH:MM" or
// "Mon DD  YYYY". The name is all that follows the blank after the date.
const std::regex& UnixLine() {
    static const std::regex re(
        R"(^[-dlcbpsD][-rwxsStTlL+.@]{9}[+.@]?\s+\d+\s+.*?\s(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\s+\d{1,2}\s+(\d{1,2}:\d{2}|\d{4}) (.*)$)",
        std::regex::ECMAScript | std::regex::icase);
    return re;
}

const std::regex& DosLine() {
    static const std::regex re(R"(^\d{2}-\d{2}-\d{2,4}\s+\d{1,2}:\d{2}\s*([AaPp][Mm])?\s+(<DIR>|\d+)\s(.*)$)");
    return re;
}

const std::regex& MlsdLine() {
    static const std::regex re(R"(^((?:[A-Za-z0-9.\-]+=[^;]*;)+) (.*)$)");
    return re;
}

} // namespace

std::optional<std::string> ListedName(std::string_view raw) {
    const std::string line(TrimLineEnd(raw));
    if (line.find_first_not_of(" \t") == std::string::npos)
        return std::nullopt;
    std::smatch m;
    if (std::regex_match(line, m, UnixLine())) {
        std::string name(TrimLeadingBlanks(std::string_view(line).substr(static_cast<std::size_t>(m.position(3)))));
        if (line[0] == 'l') {
            const auto arrow = name.find(" -> ");
            if (arrow != std::string::npos)
                name.erase(arrow);
        }
        return name;
    }
    if (std::regex_match(line, m, DosLine()))
        return std::string(TrimLeadingBlanks(std::string_view(line).substr(static_cast<std::size_t>(m.position(3)))));
    if (std::regex_match(line, m, MlsdLine())) {
        const std::string facts = m.str(1);
        std::smatch t;
        static const std::regex type(R"((^|;)type=(cdir|pdir);)", std::regex::icase);
        if (std::regex_search(facts, t, type))
            return std::nullopt;
        return m.str(2);
    }
    if (line.rfind("total ", 0) == 0 && line.find_first_not_of("0123456789", 6) == std::string::npos)
        return std::nullopt;
    return line;
}

bool ListingNames(std::string_view line, std::string_view name) {
    const auto listed = ListedName(line);
    if (!listed)
        return false;
    if (*listed == name)
        return true;
    const std::string tail = "/" + std::string(name);
    return listed->size() > tail.size() && listed->compare(listed->size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace linkhub::transfer
