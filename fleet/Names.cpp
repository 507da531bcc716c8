/*
 * Turns names from a server listing into branch names by stripping a fixed suffix and keeping the
 * rest only if it can serve as a store directory and an FTP word.
 */
#include "fleet/Names.hpp"

namespace linkhub::fleet {

namespace {

bool EndsWith(std::string_view s, std::string_view tail)
{
    // Strictly longer, so ".r" alone is not an archive.
    return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::optional<std::string> Base(std::string_view fileName, std::string_view tail)
{
    if (!EndsWith(fileName, tail))
        return std::nullopt;
    const std::string_view base = fileName.substr(0, fileName.size() - tail.size());
    if (!UsableBranchName(base))
        return std::nullopt;
    return std::string(base);
}

} // namespace

bool UsableBranchName(std::string_view branch)
{
    // A leading dot would make "." and ".." and hidden directories in the store.
    if (branch.empty() || branch.size() > 200 || branch.front() == '.')
        return false;
    for (const char c : branch) {
        const auto u = static_cast<unsigned char>(c);
        // Control bytes, DEL and both path separators are refused; spaces and non-ASCII bytes
        // pass.
        if (u < 0x20 || u == 0x7f || c == '/' || c == '\\')
            return false;
    }
    return true;
}

std::optional<std::string> BranchOfArchive(std::string_view fileName) { return Base(fileName, ".r"); }

std::optional<std::string> BranchOfUpload(std::string_view fileName) { return Base(fileName, ".r.part"); }

} // namespace linkhub::fleet
