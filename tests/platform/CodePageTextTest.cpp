// Dataset text in code page 1256 (and 1252) must turn into the same UTF-8 and
// back into the same bytes on Linux and on Windows: these run in both suites.
#include "platform/Error.hpp"
#include "store/Codepage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace linkhub::store {
namespace {

struct Case {
    const char* name;
    Codepage cp;
    std::string bytes;
    std::string utf8;
};

// The case's name, not its bytes: the test lists stay readable.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CodePageText : public ::testing::TestWithParam<Case> {};

TEST_P(CodePageText, DecodesToTheFixedTextAndEncodesBackToTheSameBytes)
{
    const Case& c = GetParam();
    EXPECT_EQ(ToUtf8(c.bytes, c.cp), c.utf8);
    EXPECT_EQ(FromUtf8(c.utf8, c.cp), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, CodePageText,
    ::testing::Values(
        // "صندوق Bank" and the letters Arabic script adds above 0x80 (peh, tteh, yeh barree).
        Case{"arabic", Codepage::Cp1256, "\xD5\xE4\xCF\xE6\xDE Bank \xC7\xE1\x81\x8A\xFF",
             "\xD8\xB5\xD9\x86\xD8\xAF\xD9\x88\xD9\x82 Bank \xD8\xA7\xD9\x84\xD9\xBE\xD9\xB9\xDB\x92"},
        // Zero-width non-joiner and joiner, left-to-right and right-to-left marks.
        Case{"joiners_and_marks", Codepage::Cp1256, "\x9D\x9E\xFD\xFE",
             "\xE2\x80\x8C\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8F"},
        // Bytes 1252 leaves undefined stay the same-numbered C1 controls.
        Case{"cp1252_holes", Codepage::Cp1252, "\x80\x81\x8D\x9F", "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC5\xB8"}),
    [](const ::testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

TEST(CodePageText, EveryByteSurvivesTheRoundTrip)
{
    for (Codepage cp : {Codepage::Cp1256, Codepage::Cp1252}) {
        std::string all;
        for (int b = 0; b < 256; ++b)
            all += static_cast<char>(b);
        EXPECT_EQ(FromUtf8(ToUtf8(all, cp), cp), all);
    }
}

TEST(CodePageText, ACharacterOutsideTheCodePageIsAnErrorNotAnotherByte)
{
    // U+4E2D: Windows' own converter would write a best-fit or '?' byte.
    EXPECT_THROW(FromUtf8("\xE4\xB8\xAD", Codepage::Cp1256), Error);
    // n with tilde is in 1252 but not in 1256.
    EXPECT_THROW(FromUtf8("\xC3\xB1", Codepage::Cp1256), Error);
    EXPECT_EQ(FromUtf8("\xC3\xB1", Codepage::Cp1252), "\xF1");
}

} // namespace
} // namespace linkhub::store
