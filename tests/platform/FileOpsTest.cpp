// The file operations under staging and clean-up, as both systems must do
// them: folder order, listing, moves that never replace and never lose a file,
// copies, deletes. FileOpsPosixTest.cpp and FileOpsWinTest.cpp hold what only
// one system has (links and other file systems; files other programs hold open).
#include "platform/Error.hpp"
#include "platform/FileIdentity.hpp"
#include "platform/FileOps.hpp"
#include "PlatformTest.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace linkhub {
namespace {

using namespace platform_test;
using test::TempDir;

// Names are compared with ASCII letters folded, and bytewise after that; only when the folded
// names are equal does case decide, with 'B' (0x42) before 'b' (0x62).
TEST(FileOps, FolderOrderSortsByNameIgnoringAsciiCaseAndIsTotal)
{
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"a", "B", true},                             // case does not decide...
        {"B", "a", false},          {"B", "b", true}, // ...unless names differ only by it
        {"b", "B", false},          {".hidden", "a", true},  {"a.txt", "a_b", true}, // byte order beyond letters
        {"backup", "b.txt", false}, {"f9", "f10", false},                            // no number-aware order
        {"z", "ب", true}, // Arabic after Latin (code point order)
        {"ا", "ب", true},           {"same", "same", false}, {"ab", "abc", true},
    };
    // For example, "backup" vs "b.txt" compares 'a' (0x61) with '.' (0x2E), so "b.txt" comes
    // first; "f10" precedes "f9" because '1' < '9'; UTF-8 bytes of Arabic letters are all above
    // 0x7F, so they follow every ASCII name.
    for (const auto& c : cases)
        EXPECT_EQ(FolderOrderLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(FileOps, ListDirectoryGivesUtf8NamesHiddenOnesAndDirectoriesInFolderOrder)
{
    TempDir d;
    for (const std::string& name : {std::string("Zeta"), std::string("alpha"), std::string(".profile"),
                                    std::string("report 12.txt"), kArabic, kArabicBlank})
        Put(At(d, name), name);
    ASSERT_TRUE(MakeDirectory(At(d, "Mid")));

    // "Mid" sorts among the files, not before them, so directories are not grouped; kArabicBlank
    // precedes kArabic because their second bytes are 0x82 and 0x85.
    const std::vector<std::string> want = {".profile", "alpha", "Mid", "report 12.txt", "Zeta", kArabicBlank, kArabic};
    EXPECT_EQ(ListDirectory(Utf8FromPath(d.path())), want);
    // A missing directory throws rather than giving an empty list.
    EXPECT_THROW(ListDirectory(At(d, "missing")), FileError);
}

TEST(FileOps, MoveEntryMovesArabicBlankAndReadOnlyFilesIntact)
{
    TempDir d;
    ASSERT_TRUE(MakeDirectory(At(d, "backup")));
    const std::vector<std::string> names = {kArabic, kArabicBlank, "locked.txt"};
    for (const auto& n : names)
        Put(At(d, n), "content of " + n);
    // The read-only file shows whether a move can take a file that the system marks as not
    // writable.
    test::MakeReadOnly(PathFromUtf8(At(d, "locked.txt")));

    for (const auto& n : names) {
        const OpResult r = MoveEntry(At(d, n), At(d, "backup/" + n));
        EXPECT_TRUE(r) << n << ": " << r.why;
        EXPECT_EQ(Get(At(d, "backup/" + n)), "content of " + n);
        // The old path no longer names a file after the move.
        EXPECT_FALSE(IsRegularFile(At(d, n)));
    }
    // The read-only mark moves with the file.
    EXPECT_TRUE(test::IsReadOnly(PathFromUtf8(At(d, "backup/locked.txt"))));
    EXPECT_TRUE(RemoveFile(At(d, "backup/locked.txt"))) << "a read-only mark does not keep a file from deletion";
    EXPECT_FALSE(IsRegularFile(At(d, "backup/locked.txt")));
    // RemoveFile refuses a directory, here one still holding the two Arabic-named files.
    EXPECT_FALSE(RemoveFile(At(d, "backup")));
    EXPECT_TRUE(IsDirectory(At(d, "backup")));
}

TEST(FileOps, MoveEntryNeverReplacesAFileAtTheTarget)
{
    TempDir d;
    ASSERT_TRUE(MakeDirectory(At(d, "backup")));
    Put(At(d, kArabic), "newer");
    Put(At(d, "backup/" + kArabic), "waiting");
    const OpResult r = MoveEntry(At(d, kArabic), At(d, "backup/" + kArabic));
    EXPECT_FALSE(r);
    // A refusal always carries a reason.
    EXPECT_FALSE(r.why.empty());
    EXPECT_EQ(Get(At(d, "backup/" + kArabic)), "waiting");
    EXPECT_EQ(Get(At(d, kArabic)), "newer");
}

TEST(FileOps, MoveEntryRefusesDirectoriesAndMissingSources)
{
    TempDir d;
    ASSERT_TRUE(MakeDirectory(At(d, "dir")));
    ASSERT_TRUE(MakeDirectory(At(d, "dir/inner")));
    // A directory is refused as a whole, so nothing inside it is moved.
    EXPECT_FALSE(MoveEntry(At(d, "dir"), At(d, "elsewhere")));
    EXPECT_TRUE(IsDirectory(At(d, "dir/inner")));
    EXPECT_FALSE(IsDirectory(At(d, "elsewhere")));
    const OpResult r = MoveEntry(At(d, "none"), At(d, "x"));
    EXPECT_FALSE(r);
    // The reason names the missing source path.
    EXPECT_NE(r.why.find(At(d, "none")), std::string::npos) << r.why;
}

TEST(FileOps, KindOfTellsFilesDirectoriesAndNothing)
{
    TempDir d;
    Put(At(d, kArabic), "x");
    ASSERT_TRUE(MakeDirectory(At(d, "sub")));
    EXPECT_EQ(KindOf(At(d, kArabic)), EntryKind::File);
    EXPECT_EQ(KindOf(At(d, "sub")), EntryKind::Directory);
    EXPECT_EQ(KindOf(At(d, "missing")), EntryKind::None);
    // An empty path gives None, not an error.
    EXPECT_EQ(KindOf(""), EntryKind::None);
}

TEST(FileOps, CopyFileReplacingCopiesCompletelyAndKeepsTheTime)
{
    TempDir d;
    // 3 << 20 is 3,145,728 bytes, so a copy that stops short shows in the size check.
    Put(At(d, kArabic), std::string(3 << 20, 'x'));
    test::SetModificationTime(PathFromUtf8(At(d, kArabic)), 1400000000); // some day in 2014
    // The target already exists; CopyFileReplacing must overwrite it.
    Put(At(d, "target.cds"), "old");

    ASSERT_TRUE(CopyFileReplacing(At(d, kArabic), At(d, "target.cds")));
    EXPECT_EQ(Get(At(d, "target.cds")).size(), std::size_t(3) << 20);
    // The modification time is compared to the exact second it was set to.
    EXPECT_EQ(IdentityOf(At(d, "target.cds"), "test").MtimeSeconds(), 1400000000);
    // Only the two names remain, so a temporary file used while copying is gone.
    EXPECT_EQ(ListDirectory(Utf8FromPath(d.path())), (std::vector<std::string>{"target.cds", kArabic}))
        << "no temporary file left";
}

} // namespace
} // namespace linkhub
