// Code pages, UTF-8/UTF-16 and base64.
#include "store/Internal.hpp"

#include "platform/CodePages.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace linkhub::store {

using namespace detail;

namespace {

// The fixed per-byte tables of platform/CodePages, and their inverse.
struct Table {
    // Code point of each byte value, copied from the platform table for the code page.
    std::array<std::uint32_t, 256> toUnicode{};
    // All 256 (code point, byte) pairs; sorting puts the lowest byte first for a code point that
    // several bytes share, and that is the one lower_bound in FromUtf8 finds.
    std::vector<std::pair<std::uint32_t, unsigned char>> fromUnicode; // sorted by code point
    // The byte of each code point of the basic plane, -1 where there is none:
    // the export looks up every letter of every text value.
    std::vector<std::int16_t> fromBmp;
};

// Builds both reverse lookups once for a code page, so each conversion afterwards is a table or
// binary-search lookup.
Table BuildTable(const std::array<std::uint32_t, 256>& toUnicode)
{
    Table t;
    t.toUnicode = toUnicode;
    for (unsigned b = 0; b < 256; ++b)
        t.fromUnicode.emplace_back(t.toUnicode[b], static_cast<unsigned char>(b));
    std::sort(t.fromUnicode.begin(), t.fromUnicode.end());
    t.fromBmp.assign(0x10000, -1);
    // Walking the bytes from 255 down lets a lower byte overwrite a higher one, so fromBmp picks
    // the same byte as fromUnicode for shared code points; code points above the basic plane get
    // no entry here.
    for (unsigned b = 256; b-- > 0;)
        if (t.toUnicode[b] < 0x10000)
            t.fromBmp[t.toUnicode[b]] = static_cast<std::int16_t>(b);
    return t;
}

// Both tables are built on first use only, and function-local statics give one-time initialisation
// even under threads. Any code page other than Cp1256 gets the cp1252 table.
const Table& TableFor(Codepage cp)
{
    static const Table t1256 = BuildTable(Cp1256ToUnicode());
    static const Table t1252 = BuildTable(Cp1252ToUnicode());
    return cp == Codepage::Cp1256 ? t1256 : t1252;
}

// Folds ASCII letters with std::tolower, so "CP1256" and "Windows-1256" match the lowercase names
// in ParseCodepage.
std::string Lower(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Decodes one UTF-8 sequence at `i`; false when malformed.
bool NextCodePoint(std::string_view s, std::size_t& i, std::uint32_t& cp)
{
    // Needs i < s.size(). The lead byte sets the sequence length and its payload bits; on any
    // failure i stays at the start of the sequence, so callers can report that offset.
    const auto c0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    if (c0 < 0x80) {
        cp = c0;
        len = 1;
    } else if ((c0 & 0xE0) == 0xC0) {
        cp = c0 & 0x1Fu;
        len = 2;
    } else if ((c0 & 0xF0) == 0xE0) {
        cp = c0 & 0x0Fu;
        len = 3;
    } else if ((c0 & 0xF8) == 0xF0) {
        cp = c0 & 0x07u;
        len = 4;
    } else {
        return false;
    }
    if (i + static_cast<std::size_t>(len) > s.size())
        return false;
    for (int k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((c & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    // kMin per length refuses overlong forms: a 2-byte sequence carrying a value below 0x80 fails,
    // for example. Surrogate halves and values past U+10FFFF are refused as well.
    static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    i += static_cast<std::size_t>(len);
    return true;
}

} // namespace

Codepage ParseCodepage(std::string_view name)
{
    const std::string n = Lower(name);
    if (n == "cp1256" || n == "windows-1256")
        return Codepage::Cp1256;
    if (n == "cp1252" || n == "windows-1252")
        return Codepage::Cp1252;
    throw Error("unknown code page '" + std::string(name) + "' (use cp1256 or cp1252)");
}

// Every byte value has a table entry, so any input converts; the reserve assumes one output byte
// per input byte, which holds for ASCII.
std::string ToUtf8(std::string_view bytes, Codepage cp)
{
    const Table& t = TableFor(cp);
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes)
        AppendUtf8(out, t.toUnicode[static_cast<unsigned char>(c)]);
    return out;
}

// Strict conversion: the first malformed sequence or the first character no byte maps to throws
// Error, and nothing is replaced. Code points above the basic plane are looked up too, through
// fromUnicode.
std::string FromUtf8(std::string_view utf8, Codepage cp)
{
    const Table& t = TableFor(cp);
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::uint32_t code = 0;
        if (!NextCodePoint(utf8, i, code))
            throw Error("text is not valid UTF-8 at byte " + std::to_string(i));
        const auto it = std::lower_bound(t.fromUnicode.begin(), t.fromUnicode.end(),
                                         std::make_pair(code, static_cast<unsigned char>(0)));
        if (it == t.fromUnicode.end() || it->first != code) {
            std::string ch;
            AppendUtf8(ch, code);
            throw Error("character '" + ch + "' has no place in code page " +
                        (cp == Codepage::Cp1256 ? "cp1256" : "cp1252"));
        }
        out += static_cast<char>(it->second);
    }
    return out;
}

// Lenient conversion for export: returns how many '?' were written. out is cleared first, so one
// buffer can be reused across calls.
std::size_t FromUtf8Replacing(std::string_view utf8, Codepage cp, std::string& out)
{
    const Table& t = TableFor(cp);
    out.clear();
    out.reserve(utf8.size());
    std::size_t replaced = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        // Most text of the books is ASCII: it stays as it is, a run at a time.
        std::size_t ascii = i;
        while (ascii < utf8.size() && static_cast<unsigned char>(utf8[ascii]) < 0x80)
            ++ascii;
        out.append(utf8.data() + i, ascii - i);
        i = ascii;
        if (i == utf8.size())
            break;
        std::uint32_t code = 0;
        std::size_t at = i;
        // A malformed sequence costs one '?' and a one-byte step, so each following byte that
        // cannot start a sequence gets its own '?': a 3-byte sequence cut to 2 bytes yields two.
        if (!NextCodePoint(utf8, at, code)) {
            out += '?';
            ++replaced;
            ++i;
            continue;
        }
        i = at;
        // fromBmp covers only U+0000 to U+FFFF, so characters beyond it always become '?'.
        const int byte = code < 0x10000 ? t.fromBmp[code] : -1;
        if (byte < 0) {
            out += '?';
            ++replaced;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return replaced;
}

// No range check here: values from 0x10000 up take the 4-byte form.
void AppendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace detail {

bool IsValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    std::uint32_t cp = 0;
    while (i < text.size())
        if (!NextCodePoint(text, i, cp))
            return false;
    return true;
}

// A code point above U+FFFF becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
// units 0xD83D and 0xDE00, each written low byte first. Malformed input throws Error naming the
// byte where the bad sequence starts.
std::string Utf8ToUtf16Le(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size() * 2);
    auto unit = [&out](std::uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::uint32_t cp = 0;
        if (!NextCodePoint(utf8, i, cp))
            throw Error("text is not valid UTF-8 at byte " + std::to_string(i));
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// Reads size/2 little-endian units, so an odd last byte is ignored.
std::string Utf16LeToUtf8(std::string_view s)
{
    std::string out;
    AppendUtf16AsUtf8(out, s.size() / 2, [&s](std::size_t k) {
        return std::uint32_t(static_cast<unsigned char>(s[2 * k])) |
               std::uint32_t(static_cast<unsigned char>(s[2 * k + 1])) << 8;
    });
    return out;
}

// Each full 3-byte group gives 4 symbols; the tail is padded to 4 with '=': one leftover byte
// gives 2 symbols and "==", two give 3 symbols and "=".
std::string Base64Encode(std::string_view data)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = std::uint32_t(static_cast<unsigned char>(data[i])) << 16 |
                                std::uint32_t(static_cast<unsigned char>(data[i + 1])) << 8 |
                                std::uint32_t(static_cast<unsigned char>(data[i + 2]));
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(static_cast<unsigned char>(data[i])) << 16;
        if (rest == 2)
            v |= std::uint32_t(static_cast<unsigned char>(data[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Packs 6 bits per symbol into acc and emits a byte whenever 8 are buffered; the leftover bits of
// the last group are dropped. Whitespace and line breaks are skipped anywhere. Returns false on
// any other character, on a symbol after '=', or on a length no encoding produces, and out may
// then hold partial bytes.
bool Base64Decode(std::string_view text, std::string& out)
{
    out.clear();
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t padding = 0, symbols = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++padding;
            continue;
        } else if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        else
            return false;
        // Padding may only end the text; a symbol after an '=' is refused.
        if (padding > 0)
            return false;
        ++symbols;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // A single symbol in the last group carries only 6 bits, never a whole byte, so it is refused.
    // Padding is optional, but when present it must complete the last group of 4: two symbols take
    // "==", three take "=".
    if (symbols % 4 == 1 || padding > 2 || (padding > 0 && (symbols + padding) % 4 != 0))
        return false;
    return true;
}

} // namespace detail
} // namespace linkhub::store
