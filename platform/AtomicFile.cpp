/*
 * Shared parts of AtomicFile that do not depend on the platform: the error text for a failed file
 * call, the random part of a temporary name, the one-call whole-file write, and the check that
 * tells a temporary name from a finished file.
 */
#include "platform/AtomicFile.hpp"

#include "platform/Error.hpp"

#include <cerrno>
#include <cstring>
#include <random>

namespace linkhub {

namespace fs = std::filesystem;

FileError MakeFileError(const std::string& what, const std::string& path, int code)
{
    std::string text = what + ": " + path;
    // ENOSPC gets fixed wording rather than strerror's text; a code of 0 adds no reason at all.
    if (code == ENOSPC)
        text += ": no space left on device";
    else if (code != 0)
        text += std::string(": ") + std::strerror(code);
    return FileError(text, code);
}

std::string AtomicFile::RandomSuffix()
{
    // One generator per thread, seeded once, so AtomicFiles opened on different threads never
    // share its state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += digits[rng() % 36];
    return s;
}

void WriteFileAtomically(const fs::path& target, std::string_view content)
{
    AtomicFile f(target);
    f.Write(content);
    // If Write throws, Commit is skipped, and the destructor's Abort removes the temporary file.
    f.Commit();
}

bool IsAtomicTempName(std::string_view name) { return IsMarkedTempName(name, ".tmp-"); }

bool IsMarkedTempName(std::string_view name, std::string_view marker)
{
    // rfind uses the last marker, so in ".sales.r.tmp-k3x9" only "k3x9" is checked; at == 0
    // rejects a name that has no part before the marker.
    const std::size_t at = name.rfind(marker);
    if (name.size() < 2 || name.front() != '.' || at == std::string_view::npos || at == 0)
        return false;
    const std::string_view suffix = name.substr(at + marker.size());
    if (suffix.size() < 4)
        return false;
    for (char c : suffix)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

} // namespace linkhub
