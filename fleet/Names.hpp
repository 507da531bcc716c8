#pragma once
// Which branch a file in the customer directory belongs to. Branches upload
// `<database>.r` (and `<database>.r.part` while the upload runs); the name
// comes from a server listing, so it is taken only when it can safely become
// a directory name in the store and a word in an FTP command.
#include <optional>
#include <string>
#include <string_view>

namespace linkhub::fleet {

// `sales.r` → `sales`; nothing for any other name (a `.part`, a name with a
// path separator, control characters, a leading dot, or over 200 bytes).
std::optional<std::string> BranchOfArchive(std::string_view fileName);
// `sales.r.part` → `sales`; nothing otherwise.
std::optional<std::string> BranchOfUpload(std::string_view fileName);
// Whether `branch` may name a directory in the store and a file on the server.
bool UsableBranchName(std::string_view branch);

} // namespace linkhub::fleet
