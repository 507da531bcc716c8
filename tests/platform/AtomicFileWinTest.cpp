// An atomic replace on Windows, where a reader holding the target blocks the rename.
#include "PlatformWinTest.hpp"

#include "platform/AtomicFile.hpp"

#include <gtest/gtest.h>

namespace linkhub {
namespace {

using namespace win_test;

TEST(AtomicFileWin, WaitsForAReaderThatHoldsTheTargetThenReplacesIt)
{
    TempDir d;
    Put(d / "zfilnm.txt", "old");
    HANDLE h = HoldOpen(d / "zfilnm.txt");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread release([h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::CloseHandle(h);
    });
    EXPECT_NO_THROW(WriteFileAtomically(PathFromUtf8(d / "zfilnm.txt"), "new"));
    release.join();
    EXPECT_EQ(Get(d / "zfilnm.txt"), "new");
}

} // namespace
} // namespace linkhub
