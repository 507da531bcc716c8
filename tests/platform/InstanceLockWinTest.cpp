// The lock on a file on Windows, held by another process that is killed.
#include "PlatformWinTest.hpp"

#include "platform/InstanceLock.hpp"

#include <gtest/gtest.h>

namespace linkhub {
namespace {

using namespace win_test;

TEST(InstanceLockWin, AKilledHolderOfALockFileFreesItAtOnce)
{
    TempDir d;
    const std::string path = d / "linkhub.lock";
    HANDLE holder = StartSelf({"--hold-lock", path, d / "holding"});
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Get(d / "holding") == "yes"; }));
    EXPECT_TRUE(InstanceLock::IsHeld(PathFromUtf8(path)));
    EXPECT_FALSE(InstanceLock::TryClaimFile(PathFromUtf8(path)).has_value());
    ::TerminateProcess(holder, 9);
    ::WaitForSingleObject(holder, INFINITE);
    ::CloseHandle(holder);
    EXPECT_FALSE(InstanceLock::IsHeld(PathFromUtf8(path)));
    EXPECT_TRUE(InstanceLock::TryClaimFile(PathFromUtf8(path)).has_value());
}

} // namespace
} // namespace linkhub
