// The environment on Windows is read wide: a value set through the wide API
// arrives as its UTF-8, whatever the ANSI code page.
#include "PlatformWinTest.hpp"

#include "platform/ProgramInput.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace linkhub {
namespace {

using namespace win_test;

TEST(ProgramInputWin, EnvironmentVariableGivesTheValueAsUtf8AndTellsUnsetFromEmpty)
{
    const char* const name = "LINKHUB_WIN_TEST_VALUE";
    const std::string longArabic = [] {
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += "\xD8\xB3"; // longer than a first guess at the size
        return s;
    }();
    const std::optional<std::string> cases[] = {std::nullopt, "", "plain", kArabicPassword, longArabic};
    for (const auto& value : cases) {
        ::SetEnvironmentVariableW(win::Wide(name).c_str(), value ? win::Wide(*value).c_str() : nullptr);
        EXPECT_EQ(EnvironmentVariable(name), value) << (value ? *value : "<unset>");
    }
    RemoveEnvironmentVariable(name);
    EXPECT_EQ(EnvironmentVariable(name), std::nullopt);
    EXPECT_EQ(std::getenv(name), nullptr);
}

} // namespace
} // namespace linkhub
