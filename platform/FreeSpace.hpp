#pragma once
// Free space of the file system holding a path, for the stages that write
// large files (staging, export, compression) to check before they start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace linkhub {

// Bytes an unprivileged writer may still use on the file system of `path`;
// empty when it cannot be told (`why` then says why).
std::optional<std::uint64_t> FreeBytes(const std::filesystem::path& path, std::string& why);

} // namespace linkhub
