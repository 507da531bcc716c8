#pragma once
// Which files an archive holds, so that clean-up deletes from the backup set
// only what has verifiably gone to the server inside it.
#include <optional>
#include <set>
#include <string>

namespace linkhub {

// The entry names of a ZIP archive (the names are not encrypted), or nullopt
// with `why` set when the file cannot be read as one.
std::optional<std::set<std::string>> ArchiveEntryNames(const std::string& archive, std::string& why);

} // namespace linkhub
