#pragma once
// The small INI dialect of linkhub.conf, read whole (no line is too long):
//
//   [section]
//   key = value        ("key: value" too; blanks around key and value dropped)
//   ; comment          (or #; after a value, " ;" starts a comment as well)
//
// What a person may mean two ways is an error naming the source and the line:
// an indented line after a key (other readers take it as a continuation of
// the value), the same key twice in a section, a line that is none of the
// above, a NUL byte. A UTF-8 byte order mark at the start is skipped.
#include <functional>
#include <string>
#include <string_view>

namespace linkhub {

// Calls `onKey(section, key, value, line)` for each key in order; a non-empty
// return is the problem with that key, reported as "<source>:<line>: <problem>".
// Throws ConfigError (shell/Config.hpp) on the first problem.
using IniKeyHandler =
    std::function<std::string(const std::string& section, const std::string& key, const std::string& value, int line)>;
void ReadIni(std::string_view text, const std::string& source, const IniKeyHandler& onKey);

} // namespace linkhub
