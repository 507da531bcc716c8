// The instance lock on POSIX: the named lock's file in the user's runtime
// directory, and holders that are killed (fork, kill -9).
#include "platform/InstanceLock.hpp"

#include "support/TestSupport.hpp"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using linkhub::InstanceLock;

namespace {
// Each test gets its own runtime directory, so that a running agent on the
// machine is not disturbed.
struct RuntimeDirScope {
    // Each scope has its own fresh runtime directory, removed when the scope ends.
    linkhub::test::TempDir dir;
    std::string old;
    RuntimeDirScope()
    {
        // getenv's result is copied, because the setenv below may invalidate that pointer.
        if (const char* v = std::getenv("XDG_RUNTIME_DIR"))
            old = v;
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    }
    ~RuntimeDirScope()
    {
        // An empty old value is treated as unset, so it is restored by unsetting.
        if (old.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
    }
};
} // namespace

TEST(InstanceLockPosix, TheNamedLockIsAFileInTheRuntimeDirectory)
{
    RuntimeDirScope scope;
    auto first = InstanceLock::TryClaim("linkhub");
    ASSERT_TRUE(first);
    // The named lock is a file with the lock's name in XDG_RUNTIME_DIR.
    EXPECT_EQ(first->path(), scope.dir.path() / "linkhub");
    // A second claim fails even from the same process while the first is held.
    EXPECT_FALSE(InstanceLock::TryClaim("linkhub"));
    first->Release();
    EXPECT_TRUE(InstanceLock::TryClaim("linkhub"));
}

TEST(InstanceLockPosix, KilledHolderReleasesAtOnce)
{
    RuntimeDirScope scope;
    // The pipe makes the parent wait until the child has tried to claim.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never returns into the test framework; it pauses until it is killed, holding the
    // lock.
    if (child == 0) {
        auto lock = InstanceLock::TryClaim("linkhub");
        const char c = lock ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        for (;;)
            ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The parent can't take a lock the child holds.
    EXPECT_FALSE(InstanceLock::TryClaim("linkhub"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL runs no clean-up in the child, yet the lock is free once the child has been reaped.
    EXPECT_TRUE(InstanceLock::TryClaim("linkhub"));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(InstanceLockPosix, ALockFileAnywhereIsHeldUntilItsHolderEnds)
{
    linkhub::test::TempDir dir;
    const auto path = dir.path() / "linkhub.lock";
    // A path with no file at all reads as not held.
    EXPECT_FALSE(InstanceLock::IsHeld(path));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = InstanceLock::TryClaimFile(path);
        const char c = lock ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        for (;;)
            ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_TRUE(InstanceLock::IsHeld(path));
    EXPECT_FALSE(InstanceLock::TryClaimFile(path));
    // Probing does not take the lock.
    EXPECT_TRUE(InstanceLock::IsHeld(path));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The holder's death alone frees the lock; the file itself is left in place.
    EXPECT_FALSE(InstanceLock::IsHeld(path));
    EXPECT_TRUE(InstanceLock::TryClaimFile(path));
    ::close(ready[0]);
    ::close(ready[1]);
}
