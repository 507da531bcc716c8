#pragma once
// A Windows program gets its arguments as one command line that its C
// runtime splits again (CommandLineToArgvW rules). These build that line so
// each argument arrives as it was: blanks, quotes, trailing backslashes and
// any UTF-8 text. Plain functions of text, so they are tested on every build.
#include <string>
#include <string_view>
#include <vector>

namespace linkhub {

// One argument, quoted only when it has to be.
std::string QuoteWindowsArgument(std::string_view arg);

// The whole line: the arguments quoted and joined by blanks.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

} // namespace linkhub
