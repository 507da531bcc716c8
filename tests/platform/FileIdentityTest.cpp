// Which file a path names: the identity the upload's resume record and the
// clean-up's comparison with the archive rest on. What holds on both systems;
// FileIdentityPosixTest.cpp and FileIdentityWinTest.cpp add what each system's own is.
#include "platform/AtomicFile.hpp"
#include "platform/Error.hpp"
#include "platform/FileIdentity.hpp"
#include "PlatformTest.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace linkhub {
namespace {

using namespace platform_test;
using test::TempDir;

TEST(FileIdentity, AnEntryAndItsPathGiveOneIdentityAMissingOneNone)
{
    TempDir dir;
    const std::string file = At(dir, kArabicBlank);
    Put(file, "12345");

    const auto entry = IdentityOfEntry(file);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, IdentityOf(file, "test"));
    EXPECT_EQ(entry->size, 5u);
    EXPECT_FALSE(IdentityOfEntry(At(dir, "missing")).has_value());
    EXPECT_THROW(IdentityOf(At(dir, "missing"), "test"), FileError);
    // A file written anew and renamed into place is another file.
    WriteFileAtomically(PathFromUtf8(file), "12345");
    EXPECT_NE(IdentityOf(file, "test").file, entry->file);
    EXPECT_EQ(IdentityOf(file, "test").size, 5u);
}

TEST(FileIdentity, WholeSecondsRoundDownAlsoBefore1970)
{
    struct Case {
        std::int64_t ns;
        std::int64_t seconds;
    } cases[] = {
        {1765600000700000000, 1765600000},
        {1765600000000000000, 1765600000},
        {0, 0},
        {-1, -1},
        {-1000000000, -1},
        {-1500000000, -2},
    };
    for (const auto& c : cases) {
        FileIdentity id;
        id.mtimeNs = c.ns;
        EXPECT_EQ(id.MtimeSeconds(), c.seconds) << c.ns;
    }
}

TEST(FileIdentity, TheTimeInWholeSecondsIsTheFilesWithoutItsFraction)
{
    TempDir dir;
    const std::string file = At(dir, kArabic);
    Put(file, "x");
    // 2025-12-13 04:26:40.7 UTC, as the archive's time field holds it: 04:26:40.
    test::SetModificationTime(PathFromUtf8(file), 1765600000, 700000000);
    const auto id = IdentityOfEntry(file);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->MtimeSeconds(), 1765600000);
    EXPECT_EQ(IdentityOf(file, "test").MtimeSeconds(), 1765600000);
}

} // namespace
} // namespace linkhub
