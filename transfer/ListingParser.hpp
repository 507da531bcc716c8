#pragma once
// Recognises which file a line of a directory listing names. Servers list in
// several forms, and a file older than six months shows a year where a recent
// one shows a time; the name must be found in all of them, whole (blanks
// included) and compared byte for byte.
//
// The line comes from a server the agent does not control: it is scanned left
// to right in time linear in its length, and a line longer than
// kMaxListingLine is not recognised at all (no name is that long).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linkhub::transfer {

// Longest listing line looked at; a longer one cannot name the archive.
inline constexpr std::size_t kMaxListingLine = 8192;

// The name field of a listing line: Unix `ls -l` (time or year), DOS
// (`12-05-25  10:22AM  52311 name`), or MLSD (`type=file;size=1; name`).
// Symbolic links give the link's own name. A line in none of these forms is
// taken as a bare name (NLST). Nothing for blank lines, "total N", the MLSD
// entries of the directory itself and lines over kMaxListingLine.
std::optional<std::string> ListedName(std::string_view line);

// The size a listing line gives for a regular file: Unix `ls -l` (the field
// before the date), DOS, or MLSD's size fact with type=file. Nothing for
// directories, links, other entries and lines in no known form (NLST).
std::optional<std::int64_t> ListedSize(std::string_view line);

// The line names `name`: its name field is `name`, or exactly `askedPath`
// (some servers echo the path they were asked to list). A name field that
// is some other path ending in `name` ("../name", "old/name") does not count.
bool ListingNames(std::string_view line, std::string_view name, std::string_view askedPath = {});

} // namespace linkhub::transfer
