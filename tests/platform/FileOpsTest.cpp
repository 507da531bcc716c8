// The platform helpers under staging and compression: folder order, moves,
// deletes, program lookup.
#include "platform/Error.hpp"
#include "platform/FileOps.hpp"
#include "platform/Process.hpp"
#include "support/TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using linkhub::test::ReadFile;
using linkhub::test::TempDir;
using linkhub::test::WriteFile;

namespace {

TEST(FolderOrder, SortsByNameIgnoringAsciiCaseAndIsTotal)
{
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"a", "B", true},          // case does not decide...
        {"B", "a", false},
        {"B", "b", true},          // ...unless names differ only by it
        {"b", "B", false},
        {".hidden", "a", true},
        {"a.txt", "a_b", true},    // byte order beyond letters
        {"backup", "b.txt", false},
        {"f9", "f10", false},      // no number-aware order
        {"z", "ب", true},          // Arabic after Latin (code point order)
        {"ا", "ب", true},
        {"same", "same", false},
        {"ab", "abc", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linkhub::FolderOrderLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(ListDirectory, ListsHiddenEntriesAndDirectoriesInFolderOrder)
{
    TempDir t;
    WriteFile(t / "Zeta", "");
    WriteFile(t / "alpha", "");
    WriteFile(t / ".profile", "");
    fs::create_directories(t / "Mid");
    EXPECT_THAT(linkhub::ListDirectory(t.path().string()), ::testing::ElementsAre(".profile", "alpha", "Mid", "Zeta"));
    EXPECT_THROW(linkhub::ListDirectory((t / "missing").string()), linkhub::FileError);
}

TEST(MoveEntry, AcrossFileSystemsCopiesThenDeletesAndKeepsTheTime)
{
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no second file system (/dev/shm)";
    TempDir t;
    char tmpl[] = "/dev/shm/linkhub-move-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path other = tmpl;
    struct Remove {
        fs::path p;
        ~Remove() { fs::remove_all(p); }
    } remove{other};
    const std::string content(5 << 20, 'q');
    WriteFile(t / "src.cds", content);
    const auto mtime = fs::last_write_time(t / "src.cds") - std::chrono::hours(30);
    fs::last_write_time(t / "src.cds", mtime);

    const auto r = linkhub::MoveEntry((t / "src.cds").string(), (other / "dst.cds").string());

    ASSERT_TRUE(r) << r.why;
    EXPECT_FALSE(fs::exists(t / "src.cds"));
    EXPECT_EQ(ReadFile(other / "dst.cds"), content);
    EXPECT_EQ(fs::last_write_time(other / "dst.cds"), mtime);
    EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
}

TEST(MoveEntry, NeverReplacesAndMovesLinksAsLinks)
{
    TempDir t;
    char tmpl[] = "/dev/shm/linkhub-move-XXXXXX";
    const bool haveOther = fs::is_directory("/dev/shm") && ::mkdtemp(tmpl) != nullptr;
    struct Remove {
        fs::path p;
        ~Remove()
        {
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
        WriteFile(t / "a.txt", "newer");
        WriteFile(to / "a.txt", "waiting");
        const auto r = linkhub::MoveEntry((t / "a.txt").string(), (to / "a.txt").string());
        EXPECT_FALSE(r);
        EXPECT_EQ(ReadFile(to / "a.txt"), "waiting");
        EXPECT_EQ(ReadFile(t / "a.txt"), "newer");

        fs::create_symlink(t / "outside.txt", t / "link.cds");
        ASSERT_TRUE(linkhub::MoveEntry((t / "link.cds").string(), (to / "link.cds").string()));
        EXPECT_TRUE(fs::is_symlink(to / "link.cds"));
        EXPECT_EQ(fs::read_symlink(to / "link.cds"), t / "outside.txt");
        EXPECT_FALSE(fs::exists(fs::symlink_status(t / "link.cds")));
    }
}

TEST(MoveEntry, RefusesDirectoriesAndMissingSources)
{
    TempDir t;
    fs::create_directories(t / "dir/inner");
    EXPECT_FALSE(linkhub::MoveEntry((t / "dir").string(), (t / "elsewhere").string()));
    EXPECT_TRUE(fs::is_directory(t / "dir/inner"));
    const auto r = linkhub::MoveEntry((t / "none").string(), (t / "x").string());
    EXPECT_FALSE(r);
    EXPECT_THAT(r.why, ::testing::HasSubstr((t / "none").string()));
}

TEST(RemoveFile, DeletesFilesAndLinksButNeverDirectories)
{
    TempDir t;
    WriteFile(t / "kept/inside", "x");
    WriteFile(t / "f", "x");
    fs::create_directory_symlink(t / "kept", t / "link");
    EXPECT_TRUE(linkhub::RemoveFile((t / "f").string()));
    EXPECT_TRUE(linkhub::RemoveFile((t / "link").string()));
    EXPECT_FALSE(linkhub::RemoveFile((t / "kept").string()));
    EXPECT_FALSE(fs::exists(t / "f"));
    EXPECT_FALSE(fs::exists(t / "link"));
    EXPECT_EQ(ReadFile(t / "kept/inside"), "x");
}

TEST(FindProgram, LooksInTheAgentDirectoryFirstThenOnPath)
{
    TempDir agent, bin;
    auto exe = [](const fs::path& p) {
        WriteFile(p, "#!/bin/sh\n");
        fs::permissions(p, fs::perms::owner_all);
    };
    exe(bin / "tool");
    exe(bin / "both");
    exe(agent / "both");
    WriteFile(agent / "plain", ""); // not executable
    exe(bin / "plain");
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ("relative:" + bin.path().string()).c_str(), 1);

    EXPECT_EQ(linkhub::FindProgram("both", agent.path().string()), (agent / "both").string());
    EXPECT_EQ(linkhub::FindProgram("tool", agent.path().string()), (bin / "tool").string());
    EXPECT_EQ(linkhub::FindProgram("plain", agent.path().string()), (bin / "plain").string());
    EXPECT_EQ(linkhub::FindProgram("absent", agent.path().string()), std::nullopt);
    EXPECT_EQ(linkhub::FindProgram((bin / "tool").string(), agent.path().string()), (bin / "tool").string());

    ::setenv("PATH", oldPath.c_str(), 1);
}

TEST(StartDetached, ReportsAProgramThatCannotBeStarted)
{
    TempDir t;
    WriteFile(t / "noexec", "#!/bin/sh\n");
    fs::permissions(t / "noexec", fs::perms::owner_read | fs::perms::owner_write);
    const auto r = linkhub::StartDetached({(t / "noexec").string(), "a"});
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, EACCES);
    EXPECT_FALSE(linkhub::StartDetached({(t / "missing").string()}));
}

} // namespace
