#pragma once
// Recognises which file a line of a directory listing names. Servers list in
// several forms, and a file older than six months shows a year where a recent
// one shows a time; the name must be found in all of them, whole (blanks
// included) and compared byte for byte.
#include <optional>
#include <string>
#include <string_view>

namespace linkhub::transfer {

// The name field of a listing line: Unix `ls -l` (time or year), DOS
// (`12-05-25  10:22AM  52311 name`), or MLSD (`type=file;size=1; name`).
// Symbolic links give the link's own name. A line in none of these forms is
// taken as a bare name (NLST). Nothing for blank lines, "total N" and the
// MLSD entries of the directory itself.
std::optional<std::string> ListedName(std::string_view line);

// The line names `name`: its name field is `name`, or a path ending in
// "/" + `name` (some servers echo the path they were asked to list).
bool ListingNames(std::string_view line, std::string_view name);

} // namespace linkhub::transfer
