// Windows twin of FreeBytes: the bytes available to this user (quotas
// included) on the volume holding the path.
#include "platform/FreeSpace.hpp"

#include "platform/Paths.hpp"
#include "platform/WinText.hpp"

#include <cstring>
#include <windows.h>

namespace linkhub {

std::optional<std::uint64_t> FreeBytes(const std::filesystem::path& path, std::string& why)
{
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
        why = "cannot tell the free space of " + Utf8FromPath(path) + ": " +
              std::strerror(win::ErrnoOf(::GetLastError()));
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

} // namespace linkhub
