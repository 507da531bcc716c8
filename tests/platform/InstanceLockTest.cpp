// One running copy: the named lock of a session, and the lock on a file (the
// agent's directory's, the archiver's). What holds on both systems; the
// holders killed from outside are in InstanceLockPosixTest.cpp and
// InstanceLockWinTest.cpp, each killed the system's own way.
#include "platform/InstanceLock.hpp"
#include "PlatformTest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

namespace linkhub {
namespace {

using namespace platform_test;
using test::TempDir;

TEST(InstanceLock, OneHolderPerNameUntilReleasedAlsoAfterAMove)
{
    // A name of this test's own: a running agent keeps its lock.
    const std::string name = "linkhub-test-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    auto first = InstanceLock::TryClaim(name);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->held());
    EXPECT_FALSE(InstanceLock::TryClaim(name).has_value());
    InstanceLock moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(InstanceLock::TryClaim(name).has_value());
    moved.Release();
    EXPECT_FALSE(moved.held());
    auto again = InstanceLock::TryClaim(name);
    EXPECT_TRUE(again.has_value());
    // Where the lock is a file, it goes with the test.
    if (again && !again->path().empty()) {
        const std::filesystem::path file = again->path();
        again->Release();
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
}

TEST(InstanceLock, ALockFileHasOneHolderAProbeDisturbsNoneAndTheFileStaysReadable)
{
    TempDir d;
    const std::string path = At(d, "linkhub.lock");
    EXPECT_FALSE(InstanceLock::IsHeld(PathFromUtf8(path))); // no file yet
    auto first = InstanceLock::TryClaimFile(PathFromUtf8(path));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(InstanceLock::IsHeld(PathFromUtf8(path)));
    EXPECT_FALSE(InstanceLock::TryClaimFile(PathFromUtf8(path)).has_value());
    // Probing disturbs no holder.
    EXPECT_TRUE(InstanceLock::IsHeld(PathFromUtf8(path)));
    EXPECT_FALSE(InstanceLock::TryClaimFile(PathFromUtf8(path)).has_value());
    // Windows enforces locks on reads and writes: the locked range lies beyond any content.
    EXPECT_EQ(Get(path), "");
    InstanceLock moved = std::move(*first);
    EXPECT_TRUE(InstanceLock::IsHeld(PathFromUtf8(path)));
    moved.Release();
    EXPECT_FALSE(InstanceLock::IsHeld(PathFromUtf8(path)));
    EXPECT_TRUE(InstanceLock::TryClaimFile(PathFromUtf8(path)).has_value());
}

} // namespace
} // namespace linkhub
