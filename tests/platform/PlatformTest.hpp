#pragma once
// What the platform tests of both systems share: names outside the ANSI code
// page, and files named by UTF-8 paths, as the agent names them.
#include "platform/FileOps.hpp"
#include "platform/Paths.hpp"
#include "support/TestSupport.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace linkhub::platform_test {

inline const std::string kArabic = "\xD9\x85\xD9\x84\xD8\xAE\xD8\xB5.cds";          // ملخص.cds
inline const std::string kArabicBlank = "\xD9\x82\xD9\x8A\xD8\xAF 12 \xD8\xA3.txt"; // قيد 12 أ.txt

// The UTF-8 path of `name` (UTF-8, may hold '/') in `dir`.
inline std::string At(const test::TempDir& dir, const std::string& name)
{
    return Utf8FromPath(dir.path() / PathFromUtf8(name).make_preferred());
}

inline void Put(const std::string& path, const std::string& content)
{
    std::FILE* f = OpenCFile(PathFromUtf8(path), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + path);
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    if (std::fclose(f) != 0 || !written)
        throw std::runtime_error("cannot write " + path);
}

// The file's content, or "<missing>".
inline std::string Get(const std::string& path)
{
    std::FILE* f = OpenCFile(PathFromUtf8(path), "rb");
    if (f == nullptr)
        return "<missing>";
    std::string out;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

} // namespace linkhub::platform_test
