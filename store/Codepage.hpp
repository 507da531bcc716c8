#pragma once
// Code pages of 8-bit text in dataset files. Text is UTF-8 inside the program;
// one fixed table per code page, so the bytes written are the same on every
// platform whatever its locale.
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

} // namespace linkhub::store
