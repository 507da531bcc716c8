#pragma once
// Code pages of 8-bit text in dataset files. Text is UTF-8 inside the program;
// one fixed table per code page, so the bytes written are the same on every
// platform whatever its locale.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace linkhub::store {

enum class Codepage { Cp1256, Cp1252 };
// Parses "cp1256", "windows-1256", "cp1252", "windows-1252" (case-insensitive).
Codepage ParseCodepage(std::string_view name);
std::string ToUtf8(std::string_view bytes, Codepage cp);
// Throws Error when a character has no place in the code page.
std::string FromUtf8(std::string_view utf8, Codepage cp);
// The same, for text read from elsewhere that must be stored whatever it
// holds: each character without a place in the code page, and each byte that
// is not UTF-8, becomes '?'. Returns how many did; `out` is replaced.
std::size_t FromUtf8Replacing(std::string_view utf8, Codepage cp, std::string& out);

// One code point as UTF-8, appended to `out`.
void AppendUtf8(std::string& out, std::uint32_t codePoint);

// The UTF-16 code units unitAt(0) .. unitAt(n - 1) as UTF-8, appended to
// `out`. An unpaired surrogate becomes U+FFFD, which a later conversion into
// a code page reports like any character the page lacks.
template <typename UnitAt>
void AppendUtf16AsUtf8(std::string& out, std::size_t n, UnitAt unitAt)
{
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t u = unitAt(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
            const std::uint32_t low = unitAt(k + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++k;
                continue;
            }
        }
        AppendUtf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
}

} // namespace linkhub::store
