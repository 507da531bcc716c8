#include "platform/FreeSpace.hpp"

#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>

namespace linkhub {

std::optional<std::uint64_t> FreeBytes(const std::filesystem::path& path, std::string& why)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        why = "cannot tell the free space of " + path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // f_bavail, not f_bfree: the blocks reserved for root are not ours.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

} // namespace linkhub
