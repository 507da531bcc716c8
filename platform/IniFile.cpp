/*
 * Parses settings text in one pass. ReadIni splits the text on '\n', trims each line, skips blank
 * and comment lines, and tracks the current section. It hands each key and value, in file order,
 * to the caller's handler and turns any problem into a ConfigError carrying the source and line
 * number. ReadSettingsText supplies the raw bytes, and IniInteger is a helper a handler can return
 * from. The duplicate check lives only for one ReadIni call.
 */
#include "platform/IniFile.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace linkhub {

namespace {

// '\n' is not blank because lines are split on it first; '\r' is, so CRLF files read like LF ones.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && Blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && Blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Where a " ;" comment starts (a ";" at the start or after a blank), or npos.
std::size_t InlineComment(std::string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == ';' && (i == 0 || Blank(s[i - 1])))
            return i;
    return std::string_view::npos;
}

} // namespace

std::string ReadSettingsText(const std::filesystem::path& file)
{
    // Binary mode keeps every byte, with no newline translation; the '\r' of a CRLF line is
    // trimmed later as a blank.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ConfigError(file.string() + ": cannot be read");
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

std::string IniInteger(const std::string& key, const std::string& value, int lo, int hi, int& dst)
{
    int v = 0;
    const char* b = value.data();
    const char* e = b + value.size();
    const auto r = std::from_chars(b, e, v);
    // from_chars takes an optional '-' but no '+' or blanks, and r.ptr != e rejects trailing text.
    // For example, "12x" fails, and "7" with lo 1 and hi 5 fails the range test.
    if (r.ec != std::errc() || r.ptr != e || v < lo || v > hi)
        return "'" + key + "' needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
               ", not '" + value + "'";
    dst = v;
    return {};
}

void ReadIni(std::string_view text, const std::string& source, const IniKeyHandler& onKey)
{
    auto fail = [&](int line, const std::string& problem) {
        throw ConfigError(source + ":" + std::to_string(line) + ": " + problem);
    };
    // The byte order mark is dropped only at the very start of the text.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::string section;
    bool afterKey = false;                                   // a key came earlier in this section
    std::map<std::pair<std::string, std::string>, int> seen; // (section, key) -> line
    int number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view raw = text.substr(pos, end - pos);
        // After the last line, pos passes the end and the loop stops, so a final '\n' adds no
        // empty line.
        pos = end + 1;
        ++number;
        // This is checked on the untrimmed line, before comments are skipped, so a NUL inside a
        // comment fails too.
        if (raw.find('\0') != std::string_view::npos)
            fail(number, "holds a NUL byte");
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close == std::string_view::npos)
                fail(number, "malformed line (expected [section], key = value or a ; or # comment)");
            // Text after ']' is ignored. "[]" gives the empty section, the same one keys before
            // any header belong to.
            section = std::string(line.substr(1, close - 1));
            afterKey = false;
            continue;
        }
        // raw cannot be empty here, since its trimmed form is not. Indentation before a section's
        // first key is accepted.
        if (afterKey && Blank(raw.front()))
            fail(number, "an indented line continues no value here: remove the indentation (a value is one line)");
        const std::size_t sep = line.find_first_of("=:");
        const std::size_t comment = InlineComment(line);
        if (sep == std::string_view::npos || (comment != std::string_view::npos && comment < sep))
            fail(number, "malformed line (expected [section], key = value or a ; or # comment)");
        const std::string key(Trim(line.substr(0, sep)));
        std::string_view value = line.substr(sep + 1);
        // For "a=b ;c", the ';' at index 4 follows a blank, so the value is "b". In "a=b;c" it
        // does not, so the value is "b;c".
        if (const std::size_t c = InlineComment(value); c != std::string_view::npos)
            value = value.substr(0, c);
        value = Trim(value);
        // Keys are compared as written, case included. A section header that appears twice shares
        // its keys, so the same key under both copies clashes.
        const auto [it, fresh] = seen.emplace(std::make_pair(section, key), number);
        if (!fresh)
            fail(number, "'" + key + "' in [" + section + "] is set twice (first on line " +
                             std::to_string(it->second) + "): keep one (the values are not shown)");
        afterKey = true;
        if (const std::string problem = onKey(section, key, std::string(value), number); !problem.empty())
            fail(number, problem);
    }
}

} // namespace linkhub
