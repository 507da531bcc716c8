#include "cycle/BackupSetNames.hpp"

#include "platform/AtomicFile.hpp"

#include <cstdio>

namespace linkhub {

namespace {

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for ASCII case: on Windows the two name one file.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

bool EndsWith(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && SameName(s.substr(s.size() - tail.size()), tail);
}

// A device name of Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9), whatever its
// case and extension: "AUX.cds" names the device in every directory there, so
// no file of that name can be written, and a vendor's Windows machine cannot
// unpack one either.
bool IsDeviceName(std::string_view name)
{
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.'))
        base.remove_suffix(1);
    for (std::string_view d : {"con", "prn", "aux", "nul"})
        if (SameName(base, d))
            return true;
    if (base.size() == 4 && (SameName(base.substr(0, 3), "com") || SameName(base.substr(0, 3), "lpt")) &&
        base[3] >= '1' && base[3] <= '9')
        return true;
    return false;
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t Utf8Length(std::string_view s, std::size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned min = 0;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    unsigned cp = c & (0xFFu >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (d & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

bool IsAgentTempName(std::string_view name) { return IsAtomicTempName(name) || IsMarkedTempName(name, ".scratch-"); }

bool IsReservedName(std::string_view name, std::string_view databaseName)
{
    // Compared without regard to case: on Windows GNLEDGER.CDS is gnledger.cds.
    for (std::string_view e : kExportNames)
        if (SameName(name, e))
            return true;
    if (SameName(name, "bak"))
        return true;
    if (!databaseName.empty() && name.size() == databaseName.size() + 2 &&
        SameName(name.substr(0, databaseName.size()), databaseName) && EndsWith(name, ".r"))
        return true;
    return IsDeviceName(name) || IsAgentTempName(name);
}

bool IsArchivedName(std::string_view name) { return name.size() > 4 && EndsWith(name, ".cds"); }

std::string DistinctName(const std::string& name, std::string_view databaseName,
                         const std::function<bool(const std::string&)>& taken)
{
    // The number goes before the extension, so the file keeps its type (and a
    // dataset file still travels in the archive); a leading dot is no extension.
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        dot = name.size();
    const std::string stem = name.substr(0, dot);
    const std::string ext = name.substr(dot);
    for (unsigned k = 2;; ++k) {
        const std::string n = " (" + std::to_string(k) + ")";
        std::string candidate = stem + n + ext;
        // A temporary look-alike keeps looking like one with the number inside it.
        if (IsReservedName(candidate, databaseName))
            candidate = name + n;
        // A device name stays one whatever follows its first dot: the number goes before that.
        if (IsReservedName(candidate, databaseName)) {
            const std::size_t first = name.find('.', 1);
            candidate = first == std::string::npos ? name + n : name.substr(0, first) + n + name.substr(first);
        }
        if (!IsReservedName(candidate, databaseName) && !taken(candidate))
            return candidate;
    }
}

std::string EscapeName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        const std::size_t n = Utf8Length(name, i);
        if (c == '\\') {
            out += "\\\\";
            i += 1;
        } else if (n == 0 || c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
            i += 1;
        } else {
            out.append(name.substr(i, n));
            i += n;
        }
    }
    return out;
}

} // namespace linkhub
