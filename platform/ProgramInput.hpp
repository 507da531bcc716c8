#pragma once
// What a program is given when it starts, its arguments and its environment,
// as the UTF-8 text everything else in the agent works with. On Windows the
// C runtime's char argv and getenv carry the ANSI code page, which turns every
// character outside it into '?' (an Arabic folder or password on a Western
// desk) and gives a character inside it its code page byte rather than its
// UTF-8 bytes (an Arabic password on an Arabic desk): so both are read wide
// here, once, and every program reads them through these.
#include <optional>
#include <string>
#include <vector>

namespace linkhub {

// The program's arguments, argv[0] first. On Windows they are taken from the
// wide command line (argc and argv are not used there); elsewhere they are
// argv's bytes as they are.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The variable's value; nothing when it is not set (an empty value is a value).
std::optional<std::string> EnvironmentVariable(const char* name);

// Sets the variable in this process's environment (UTF-8), and so in what
// the programs and libraries it starts read.
void PutEnvironmentVariable(const char* name, const std::string& value);

// Removes the variable from this process's environment, and so from what the
// programs it starts inherit.
void RemoveEnvironmentVariable(const char* name);

} // namespace linkhub
