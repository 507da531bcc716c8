#pragma once
// The small INI dialect of linkhub.conf and fleet.conf, read whole (no line is too long):
//
//   [section]
//   key = value        ("key: value" too; blanks around key and value dropped)
//   ; comment          (or #; after a value, " ;" starts a comment as well)
//
// What a person may mean two ways is an error naming the source and the line:
// an indented line after a key (other readers take it as a continuation of
// the value), the same key twice in a section, a line that is none of the
// above, a NUL byte. A UTF-8 byte order mark at the start is skipped.
#include "platform/Error.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace linkhub {

// A settings file that cannot be taken as it is.
class ConfigError : public Error {
public:
    using Error::Error;
};

// Calls `onKey(section, key, value, line)` for each key in order; a non-empty
// return is the problem with that key, reported as "<source>:<line>: <problem>".
// Throws ConfigError on the first problem.
using IniKeyHandler =
    std::function<std::string(const std::string& section, const std::string& key, const std::string& value, int line)>;
void ReadIni(std::string_view text, const std::string& source, const IniKeyHandler& onKey);

// Takes `value` as a whole number from `lo` to `hi` into `dst`; otherwise
// leaves `dst` and returns the problem, in the words ReadIni's handlers return.
// The whole text of a settings file; ConfigError "<file>: cannot be read" when it cannot be.
std::string ReadSettingsText(const std::filesystem::path& file);

std::string IniInteger(const std::string& key, const std::string& value, int lo, int hi, int& dst);

// Who a settings file belongs to, for the words of its permission check.
struct SettingsFileOwner {
    std::string program; // prefix of the warning line: "linkhub"
    std::string user;    // "the agent's user"
    std::string risk;    // what a stranger who may change it can do: "make the agent run programs"
};
// Throws ConfigError, naming the file and the fix, when the file or its
// directory is writable by group or others, or owned by anyone but the
// running user or root; warns on standard error (one line) when every user
// may read it, or a group other than the running program's own (root:linkhub
// 0640 read by a service running as group linkhub is the package's layout).
// Nothing is checked on Windows, where the installer sets the rights.
void CheckSettingsFilePermissions(const std::filesystem::path& file, const SettingsFileOwner& owner);

// "FILE: cannot be read: <why>", with the file's owner, group and mode, who
// this program runs as, and the fix; `err` is the errno of the failed open.
std::string SettingsFileUnreadable(const std::filesystem::path& file, int err);

} // namespace linkhub
