// The file operations where POSIX has more to them: symbolic links, moved and
// deleted as links, and moves to another file system.
#include "platform/FileOps.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <vector>

namespace fs = std::filesystem;
using linkhub::test::ReadFile;
using linkhub::test::TempDir;
using linkhub::test::WriteFile;

namespace {

// Moving to another file system can't be done by a rename, so MoveEntry has to copy the file,
// delete the source and carry the time over by hand.
TEST(FileOpsPosix, MoveEntryAcrossFileSystemsCopiesThenDeletesAndKeepsTheTime)
{
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no second file system (/dev/shm)";
    TempDir t;
    // mkdtemp overwrites the six X's in place, so the template must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/dev/shm/linkhub-move-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path other = tmpl;
    // The destructor removes the directory in /dev/shm even when an ASSERT returns early.
    struct Remove {
        fs::path p;
        ~Remove() { fs::remove_all(p); }
    } remove{other};
    const std::string content(5 << 20, 'q');
    WriteFile(t / "src.cds", content);
    // Setting the time 30 hours back makes it differ from any time a fresh copy would get, so the
    // check below proves the time was carried over.
    const auto mtime = fs::last_write_time(t / "src.cds") - std::chrono::hours(30);
    fs::last_write_time(t / "src.cds", mtime);

    const auto r = linkhub::MoveEntry((t / "src.cds").string(), (other / "dst.cds").string());

    ASSERT_TRUE(r) << r.why;
    EXPECT_FALSE(fs::exists(t / "src.cds"));
    EXPECT_EQ(ReadFile(other / "dst.cds"), content);
    EXPECT_EQ(fs::last_write_time(other / "dst.cds"), mtime);
    // Exactly one entry means no temporary file is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
}

TEST(FileOpsPosix, MoveEntryNeverReplacesAndMovesLinksAsLinks)
{
    TempDir t;
    char tmpl[] = "/dev/shm/linkhub-move-XXXXXX";
    // haveOther is false when /dev/shm is missing or mkdtemp fails; then only the move within one
    // file system is tested.
    const bool haveOther = fs::is_directory("/dev/shm") && ::mkdtemp(tmpl) != nullptr;
    struct Remove {
        fs::path p;
        ~Remove()
        {
            // The path is empty when no second directory was made, and there is then nothing to
            // remove.
            if (!p.empty())
                fs::remove_all(p);
        }
    } remove{haveOther ? fs::path(tmpl) : fs::path()};
    WriteFile(t / "outside.txt", "not to be copied");
    // Within a file system and, when there is one, across file systems.
    std::vector<fs::path> targets = {t / "in"};
    if (haveOther)
        targets.push_back(fs::path(tmpl));
    for (const fs::path& to : targets) {
        SCOPED_TRACE(to.string());
        fs::create_directories(to);
        // The source is written again on each pass; the refused move leaves it in place anyway.
        WriteFile(t / "a.txt", "newer");
        WriteFile(to / "a.txt", "waiting");
        const auto r = linkhub::MoveEntry((t / "a.txt").string(), (to / "a.txt").string());
        EXPECT_FALSE(r);
        EXPECT_EQ(ReadFile(to / "a.txt"), "waiting");
        EXPECT_EQ(ReadFile(t / "a.txt"), "newer");

        // On the second pass this works again because the first pass moved link.cds away; the link
        // stores an absolute target, so it still points at outside.txt after the move.
        fs::create_symlink(t / "outside.txt", t / "link.cds");
        ASSERT_TRUE(linkhub::MoveEntry((t / "link.cds").string(), (to / "link.cds").string()));
        EXPECT_TRUE(fs::is_symlink(to / "link.cds"));
        EXPECT_EQ(fs::read_symlink(to / "link.cds"), t / "outside.txt");
        // symlink_status looks at the link itself; exists() on the path alone would follow the
        // link to outside.txt, which is still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(t / "link.cds")));
    }
}

TEST(FileOpsPosix, RemoveFileDeletesFilesAndLinksButNeverDirectories)
{
    TempDir t;
    WriteFile(t / "kept/inside", "x");
    WriteFile(t / "f", "x");
    fs::create_directory_symlink(t / "kept", t / "link");
    EXPECT_TRUE(linkhub::RemoveFile((t / "f").string()));
    // Removing a link to a directory deletes only the link.
    EXPECT_TRUE(linkhub::RemoveFile((t / "link").string()));
    EXPECT_FALSE(linkhub::RemoveFile((t / "kept").string()));
    EXPECT_FALSE(fs::exists(t / "f"));
    EXPECT_FALSE(fs::exists(t / "link"));
    // The directory's content is untouched after its link is removed.
    EXPECT_EQ(ReadFile(t / "kept/inside"), "x");
}

} // namespace
