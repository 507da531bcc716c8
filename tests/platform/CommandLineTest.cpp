// The archiver's command line on Windows: each argument must arrive as it was.
#include "platform/CommandLine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linkhub {
namespace {

struct Quoting {
    const char* arg;
    const char* quoted;
};

TEST(WindowsCommandLine, QuotesEachArgumentByTheRuntimeRules)
{
    const Quoting table[] = {
        {"a", "a"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"-pP@ss word\"q", "\"-pP@ss word\\\"q\""},
        {"say\"hi\"", "\"say\\\"hi\\\"\""},
        // Backslashes are literal except before a quote, the closing one included.
        {"C:\\dir\\file", "C:\\dir\\file"},
        {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"tab\there", "\"tab\there\""},
        {"\xD8\xB5\xD9\x86\xD8\xAF\xD9\x88\xD9\x82.cds", "\xD8\xB5\xD9\x86\xD8\xAF\xD9\x88\xD9\x82.cds"},
        {"\xD9\x85\xD9\x84\xD9\x81 1.cds", "\"\xD9\x85\xD9\x84\xD9\x81 1.cds\""},
        {"*.cds", "*.cds"},
    };
    for (const auto& t : table)
        EXPECT_EQ(QuoteWindowsArgument(t.arg), t.quoted) << "argument: " << t.arg;
}

TEST(WindowsCommandLine, JoinsTheQuotedArgumentsWithBlanks)
{
    EXPECT_EQ(WindowsCommandLine({"C:\\agent\\rar.exe", "a", "-pa b", "C:\\x y\\DB.r", ""}),
              "C:\\agent\\rar.exe a \"-pa b\" \"C:\\x y\\DB.r\" \"\"");
}

} // namespace
} // namespace linkhub
