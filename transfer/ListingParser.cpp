/*
 * Pulls the name out of one line of a directory listing, and the size for plain files, whatever
 * form the server uses: Unix `ls -l`, DOS, or MLSD facts. ListedName and ListedSize both trim the
 * line end and refuse lines over kMaxListingLine. They then try the Unix form, then DOS, then
 * MLSD, so a line that fits an earlier form is never read as a later one. Every character test is
 * ASCII only, and a name that would run across a line break fails the form it was found in.
 * ListingNames builds on ListedName to tell whether a line names a given file.
 */
#include "transfer/ListingParser.hpp"

#include <array>
#include <cctype>

namespace linkhub::transfer {

namespace {

// Character classes as the listing forms use them (ASCII only: the locale
// must not change what a server's line means).
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool LineBreak(char c) { return c == '\n' || c == '\r'; }
// Folds ASCII letters only, so that InSet, IsMonth and EqualsNoCase compare case-insensitively
// without the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Strips any run of CR and LF from the end, e.g. "a.zip\r\n" becomes "a.zip"; line breaks inside
// the line are kept.
std::string_view TrimLineEnd(std::string_view s)
{
    while (!s.empty() && LineBreak(s.back()))
        s.remove_suffix(1);
    return s;
}

// Drops spaces and tabs before a name, so "  a.zip" after a date gives "a.zip"; a name that really
// starts with a blank loses it.
std::string_view TrimLeadingBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// Index of the first character at or after `i` for which `keep` is false.
template <class Pred>
std::size_t Skip(std::string_view s, std::size_t i, Pred keep)
{
    while (i < s.size() && keep(s[i]))
        ++i;
    return i;
}

// Membership in any case, so InSet('R', "-rwx") is true and a type letter "D" or "d" both pass.
bool InSet(char c, std::string_view set)
{
    for (char m : set)
        if (Lower(c) == Lower(m))
            return true;
    return false;
}

// Tests only the three characters at i; AfterDate then needs a blank right after them, so
// "January" is not taken as a month.
bool IsMonth(std::string_view s, std::size_t i)
{
    static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    if (i + 3 > s.size())
        return false;
    for (std::string_view m : kMonths)
        if (Lower(s[i]) == m[0] && Lower(s[i + 1]) == m[1] && Lower(s[i + 2]) == m[2])
            return true;
    return false;
}

// After the month: blanks, a day of one or two digits, blanks, "HH:MM" or a
// year, one space. Where the name starts, or npos.
std::size_t AfterDate(std::string_view s, std::size_t i)
{
    // Example, starting after "Mar" in "Mar  5 12:30 a.zip": two blanks, day "5", one blank, then
    // "12:30" and a space, so the name starts at "a.zip".
    std::size_t j = Skip(s, i, Space);
    if (j == i)
        return std::string_view::npos;
    std::size_t k = Skip(s, j, Digit);
    if (k == j || k - j > 2)
        return std::string_view::npos;
    std::size_t l = Skip(s, k, Space);
    if (l == k)
        return std::string_view::npos;
    std::size_t d = Skip(s, l, Digit);
    // A time needs one or two hour digits and exactly two minute digits; anything else must be
    // exactly four digits, a year.
    if (d < s.size() && s[d] == ':' && d - l >= 1 && d - l <= 2) {
        const std::size_t e = Skip(s, d + 1, Digit);
        if (e - (d + 1) != 2)
            return std::string_view::npos;
        d = e;
    } else if (d - l != 4) {
        return std::string_view::npos;
    }
    // Only one space is consumed; any further blanks stay in front of the name for the caller to
    // trim.
    if (d >= s.size() || s[d] != ' ')
        return std::string_view::npos;
    return d + 1;
}

// Unix `ls -l`: type and nine permission characters, links, then owner,
// group and size in whatever number of fields, then the date. The first
// month (after a blank) that a whole date follows begins the date; the field
// before it is the size.
struct UnixEntry {
    // Both views point into the parsed line, so they are valid only while that line's storage
    // lives.
    std::string_view name;
    std::string_view size;
};

std::optional<UnixEntry> UnixLine(std::string_view s)
{
    // Needs at least a type character and nine permission characters; the type must be one of the
    // listed letters.
    if (s.size() < 11 || !InSet(s[0], "-dlcbpsD"))
        return std::nullopt;
    for (std::size_t i = 1; i < 10; ++i)
        if (!InSet(s[i], "-rwxsStTlL+.@"))
            return std::nullopt;
    std::size_t p = 10;
    // One optional marker (+, . or @) after the permissions is skipped, as ls prints for extra
    // attributes.
    if (p < s.size() && InSet(s[p], "+.@"))
        ++p;
    // The link count must come after at least one blank, be digits, and be ended by a blank.
    const std::size_t links = Skip(s, p, Space);
    if (links == p)
        return std::nullopt;
    const std::size_t afterLinks = Skip(s, links, Digit);
    if (afterLinks == links || afterLinks >= s.size() || !Space(s[afterLinks]))
        return std::nullopt;
    // The month needs a blank of its own after the first blank that ends the links.
    for (std::size_t m = afterLinks + 2; m + 3 <= s.size(); ++m) {
        // Candidates are tried left to right. A month only counts after a blank, and only when
        // AfterDate accepts a whole date after it. So an owner named "mar", followed by a group
        // name rather than a day, is passed over.
        if (!Space(s[m - 1]) || !IsMonth(s, m))
            continue;
        // Once a line break sits among owner, group and size, no later month can give a valid
        // entry, so the scan stops.
        if (HasLineBreak(s.substr(afterLinks + 1, m - 1 - (afterLinks + 1))))
            break; // nothing before the date may span a line break
        const std::size_t name = AfterDate(s, m + 3);
        if (name != std::string_view::npos && !HasLineBreak(s.substr(name))) {
            // Walks back from the blank before the month over blanks, then over one field, which
            // is the size. E.g. "-rw-r--r-- 1 ftp ftp 1024 Mar  5 12:30 a.zip" gives size "1024"
            // and name "a.zip".
            std::size_t end = m - 1;
            while (end > afterLinks && Space(s[end - 1]))
                --end;
            std::size_t start = end;
            while (start > afterLinks && !Space(s[start - 1]))
                --start;
            return UnixEntry{s.substr(name), s.substr(start, end - start)};
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> UnixName(std::string_view s)
{
    if (const auto e = UnixLine(s))
        return e->name;
    return std::nullopt;
}

// DOS: MM-DD-YY[YY], blanks, HH:MM with an optional AM/PM, blanks, <DIR> or
// the size, one blank, the name.
std::optional<std::string_view> DosName(std::string_view s, std::string_view* size = nullptr)
{
    // Returns the end of the digit run at i when its length is between lo and hi, else npos; each
    // caller checks for npos before using the index.
    auto digits = [&](std::size_t i, std::size_t lo, std::size_t hi) -> std::size_t {
        const std::size_t e = Skip(s, i, Digit);
        return (e - i >= lo && e - i <= hi) ? e : std::string_view::npos;
    };
    std::size_t i = digits(0, 2, 2);
    if (i == std::string_view::npos || i >= s.size() || s[i] != '-')
        return std::nullopt;
    i = digits(i + 1, 2, 2);
    if (i == std::string_view::npos || i >= s.size() || s[i] != '-')
        return std::nullopt;
    i = digits(i + 1, 2, 4);
    if (i == std::string_view::npos)
        return std::nullopt;
    std::size_t j = Skip(s, i, Space);
    if (j == i)
        return std::nullopt;
    i = digits(j, 1, 2);
    if (i == std::string_view::npos || i >= s.size() || s[i] != ':')
        return std::nullopt;
    i = digits(i + 1, 2, 2);
    if (i == std::string_view::npos)
        return std::nullopt;
    j = Skip(s, i, Space);
    // AM or PM, in either case, is taken only right after the blanks that follow the time; at
    // least one blank must then follow it too.
    if (j + 1 < s.size() && InSet(s[j], "AP") && InSet(s[j + 1], "M")) {
        i = j + 2;
        j = Skip(s, i, Space);
    }
    if (j == i)
        return std::nullopt;
    // A directory shows "<DIR>" where a file shows its size, so `size` stays empty for it, and
    // ListedSize then gets nothing from Number.
    if (s.substr(j, 5) == "<DIR>") {
        i = j + 5;
    } else {
        i = Skip(s, j, Digit);
        if (i == j)
            return std::nullopt;
        if (size)
            *size = s.substr(j, i - j);
    }
    // The field must end in a blank, and the rest, the name, must hold no line break.
    if (i >= s.size() || !Space(s[i]) || HasLineBreak(s.substr(i + 1)))
        return std::nullopt;
    return s.substr(i + 1);
}

// Characters allowed in an MLSD fact's key: ASCII letters, digits, '.' and '-'.
bool FactKeyChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || Digit(c) || c == '.' || c == '-';
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

struct Mlsd {
    std::string_view facts; // "key=value;..." with the last ";"
    std::string_view name;
};

// MLSD: facts "key=value;" one after another, one space, the name. The facts
// run to the last ";" that a space follows and that ends a whole fact.
std::optional<Mlsd> MlsdEntry(std::string_view s)
{
    // A key must be non-empty and directly followed by '='; its value runs to the next ';'. The
    // walk stops where no key starts, which is right after a ';' that a space follows. E.g.
    // "type=file;size=10; a.zip" gives facts "type=file;size=10;" and name "a.zip".
    std::optional<Mlsd> found;
    std::size_t i = 0;
    while (true) {
        const std::size_t key = Skip(s, i, FactKeyChar);
        if (key == i || key >= s.size() || s[key] != '=')
            break;
        const std::size_t end = s.find(';', key + 1);
        if (end == std::string_view::npos)
            break;
        i = end + 1;
        if (i < s.size() && s[i] == ' ' && !HasLineBreak(s.substr(i + 1)))
            found = Mlsd{s.substr(0, i), s.substr(i + 1)};
    }
    return found;
}

// Compares whole facts in any case, so "Type=CDir" counts. These entries stand for the listed
// directory and its parent, which ListedName leaves out.
bool IsDirectoryItself(std::string_view facts)
{
    std::size_t start = 0;
    while (start < facts.size()) {
        const std::size_t end = facts.find(';', start);
        // When no ';' follows, end is npos and the substr takes the remaining text.
        const std::string_view fact = facts.substr(start, end - start);
        if (EqualsNoCase(fact, "type=cdir") || EqualsNoCase(fact, "type=pdir"))
            return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

} // namespace

// Gives nothing for blank or over-long lines, for MLSD entries of the directory itself or its
// parent, and for a Unix "total N" header. A line in no known form is returned whole, so a plain
// name per line comes back as it is.
std::optional<std::string> ListedName(std::string_view raw)
{
    const std::string_view line = TrimLineEnd(raw);
    if (line.size() > kMaxListingLine)
        return std::nullopt;
    if (line.find_first_not_of(" \t") == std::string_view::npos)
        return std::nullopt;
    if (const auto name = UnixName(line)) {
        std::string_view n = TrimLeadingBlanks(*name);
        // For a symbolic link the name is cut at the first " -> ", e.g. "cur -> a.zip" gives
        // "cur"; a name that itself holds " -> " is cut there too.
        if (line[0] == 'l') {
            const auto arrow = n.find(" -> ");
            if (arrow != std::string_view::npos)
                n = n.substr(0, arrow);
        }
        return std::string(n);
    }
    if (const auto name = DosName(line))
        return std::string(TrimLeadingBlanks(*name));
    if (const auto entry = MlsdEntry(line)) {
        if (IsDirectoryItself(entry->facts))
            return std::nullopt;
        return std::string(entry->name);
    }
    // Checked after the entry forms, so "total 48" yields nothing while "total x" is returned as a
    // name.
    if (line.substr(0, 6) == "total " && line.find_first_not_of("0123456789", 6) == std::string_view::npos)
        return std::nullopt;
    return std::string(line);
}

namespace {

// Accepts 1 to 18 digits only, which keeps n*10+digit below the int64 maximum; an empty view,
// "12a" or a 19-digit size give nothing.
std::optional<std::int64_t> Number(std::string_view digits)
{
    if (digits.empty() || digits.size() > 18)
        return std::nullopt;
    std::int64_t n = 0;
    for (char c : digits) {
        if (!Digit(c))
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

// A size in bytes only for plain files: a Unix line needs type '-', a DOS line a number in place
// of <DIR>, and an MLSD line a type=file fact. Anything else, including a number Number refuses,
// gives nothing.
std::optional<std::int64_t> ListedSize(std::string_view raw)
{
    const std::string_view line = TrimLineEnd(raw);
    if (line.size() > kMaxListingLine)
        return std::nullopt;
    if (const auto e = UnixLine(line))
        return line[0] == '-' ? Number(e->size) : std::nullopt;
    std::string_view dosSize;
    if (DosName(line, &dosSize))
        return Number(dosSize);
    if (const auto entry = MlsdEntry(line)) {
        bool file = false;
        std::optional<std::int64_t> size;
        std::size_t start = 0;
        const std::string_view facts = entry->facts;
        while (start < facts.size()) {
            const std::size_t end = facts.find(';', start);
            const std::string_view fact = facts.substr(start, end - start);
            const std::size_t eq = fact.find('=');
            if (eq != std::string_view::npos) {
                // type=file must match as a whole fact; the size key is compared in any case, and
                // if there are several size facts the last one wins.
                if (EqualsNoCase(fact, "type=file"))
                    file = true;
                else if (EqualsNoCase(fact.substr(0, eq), "size"))
                    size = Number(fact.substr(eq + 1));
            }
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
        return file ? size : std::nullopt;
    }
    return std::nullopt;
}

// True when the line's name equals `name`, or equals the whole `askedPath` when one is given; a
// line with no name never matches.
bool ListingNames(std::string_view line, std::string_view name, std::string_view askedPath)
{
    const auto listed = ListedName(line);
    if (!listed)
        return false;
    return *listed == name || (!askedPath.empty() && *listed == askedPath);
}

} // namespace linkhub::transfer
