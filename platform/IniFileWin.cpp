// The Windows twin of the settings file's permission check.
#include "platform/IniFile.hpp"

namespace linkhub {

// Windows has no owner and mode bits to check: the installer sets the rights
// of the agent's directory.
void CheckSettingsFilePermissions(const std::filesystem::path&, const SettingsFileOwner&) {}

std::string SettingsFileUnreadable(const std::filesystem::path& file, int)
{
    return file.string() + ": cannot be read";
}

} // namespace linkhub
