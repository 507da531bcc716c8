// A file the agent writes appears whole under its name or not at all, on both systems.
#include "platform/AtomicFile.hpp"
#include "platform/FileOps.hpp"
#include "PlatformTest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linkhub {
namespace {

using namespace platform_test;
using test::TempDir;

TEST(AtomicFile, ReplacesTheTargetAndAnAbortLeavesItAsItWas)
{
    TempDir d;
    const std::string target = At(d, kArabic);
    WriteFileAtomically(PathFromUtf8(target), "first");
    EXPECT_EQ(Get(target), "first");
    {
        AtomicFile f(PathFromUtf8(target));
        f.Write("second, longer");
        f.WriteAt(0, "S", 1);
        f.Write("!");
        f.Commit();
    }
    EXPECT_EQ(Get(target), "Second, longer!");
    {
        AtomicFile f(PathFromUtf8(target));
        f.Write("never");
    }
    EXPECT_EQ(Get(target), "Second, longer!");
    EXPECT_EQ(ListDirectory(Utf8FromPath(d.path())), std::vector<std::string>{kArabic}) << "no temporary file left";
}

} // namespace
} // namespace linkhub
