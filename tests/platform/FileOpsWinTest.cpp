// The file operations where Windows has more to them: the hidden mark, names
// stored as UTF-16, and files another program holds open.
#include "PlatformWinTest.hpp"

#include "platform/FileOps.hpp"

#include <gtest/gtest.h>

namespace linkhub {
namespace {

namespace fs = std::filesystem;
using namespace win_test;

TEST(FileOpsWin, ListDirectoryListsHiddenMarkedEntriesAndTheNamesOnDiskAreTheLetters)
{
    TempDir d;
    Put(d / kArabic, "x");
    Put(d / "marked", "x");
    ::SetFileAttributesW(win::Wide(d / "marked").c_str(), FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(ListDirectory(d.str()), (std::vector<std::string>{"marked", kArabic}));
    // The names on disk are the Arabic letters, not their UTF-8 bytes taken as code page characters.
    EXPECT_TRUE(fs::exists(d.path() / L"\x0645\x0644\x062E\x0635.cds"));
}

TEST(FileOpsWin, MoveEntryLeavesAFileAnotherProgramHoldsOpenWhereItWas)
{
    TempDir d;
    Put(d / "open.dat", "held");
    HANDLE h = HoldOpen(d / "open.dat");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const OpResult r = MoveEntry(d / "open.dat", d / "moved.dat");
    ::CloseHandle(h);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.why.empty());
    EXPECT_EQ(Get(d / "open.dat"), "held");
    EXPECT_FALSE(IsRegularFile(d / "moved.dat"));
    // Released: the next run moves it.
    EXPECT_TRUE(MoveEntry(d / "open.dat", d / "moved.dat"));
    EXPECT_EQ(Get(d / "moved.dat"), "held");
}

} // namespace
} // namespace linkhub
