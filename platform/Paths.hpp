#pragma once
// Paths travel through the agent as UTF-8 strings. These two are the only
// crossings into and out of std::filesystem: on Windows a path(std::string)
// would take the bytes for the ANSI code page and mangle every name outside it.
#include <filesystem>
#include <string>
#include <string_view>

namespace linkhub {

inline std::filesystem::path PathFromUtf8(std::string_view utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path)
{
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

} // namespace linkhub
