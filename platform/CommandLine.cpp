/*
 * Builds a Windows command line by CommandLineToArgvW's rules: each argument is quoted only when
 * it is empty or holds a blank, tab, newline, vertical tab or quote, and the arguments are joined
 * by single blanks.
 */
#include "platform/CommandLine.hpp"

namespace linkhub {

std::string QuoteWindowsArgument(std::string_view a)
{
    // An empty argument is always quoted, because otherwise it would vanish from the line.
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(a);
    std::string q = "\"";
    // Backslashes are counted in runs, since what a run means depends on the character after it.
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < a.size() && a[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == a.size()) {
            // Before the closing quote every backslash is doubled.
            q.append(backslashes * 2, '\\');
            break;
        }
        if (a[i] == '"') {
            // Before a quote, 2n+1 backslashes: e.g. a\"b becomes "a\\\"b", which parses back to
            // a\"b.
            q.append(backslashes * 2 + 1, '\\');
            q += '"';
        } else {
            // Backslashes not followed by a quote are taken literally, so they are copied
            // unchanged.
            q.append(backslashes, '\\');
            q += a[i];
        }
    }
    q += '"';
    return q;
}

std::string WindowsCommandLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& a : argv) {
        if (!line.empty())
            line += ' ';
        line += QuoteWindowsArgument(a);
    }
    return line;
}

} // namespace linkhub
