// Compression starts the archiver for real: a script that records its
// arguments, and linkhub-pack itself.
#include "cycle/ArchiverState.hpp"
#include "platform/Clock.hpp"
#include "shell/FrontEnd.hpp"
#include "shell/TMainW.hpp"
#include "support/TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;
using linkhub::test::ReadFile;
using linkhub::test::TempDir;
using linkhub::test::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::string kPassword = "70391";

// Writes its arguments, one per line, to argv.txt beside itself.
const char kRecorder[] = "#!/bin/sh\n"
                         "out=\"$(dirname \"$0\")/argv.txt\"\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.part\" && mv \"$out.part\" \"$out\"\n";

void MakeExecutable(const fs::path& p, const std::string& text)
{
    WriteFile(p, text);
    fs::permissions(p, fs::perms::owner_all);
}

// The archiver is not waited for: poll for what it leaves.
bool WaitFor(const fs::path& p, int seconds = 30)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(p))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class CompressTest : public ::testing::Test {
protected:
    CompressTest() : root(t / "agent dir"), w(root, Config(), clock, ui)
    {
        w.databaseName = "db1";
        w.workDir = (root / "db1mysql").string();
        w.backupDir = w.workDir + "/backup/";
        fs::create_directories(w.backupDir + "bak");
        w.Memo1.Clear();
    }

    static linkhub::Config Config()
    {
        linkhub::Config c;
        c.archive.password = kPassword;
        return c;
    }

    std::vector<std::string> RecordedArgs(const fs::path& dir)
    {
        EXPECT_TRUE(WaitFor(dir / "argv.txt")) << "the archiver did not run";
        std::vector<std::string> lines;
        std::string text = ReadFile(dir / "argv.txt");
        for (std::size_t p; (p = text.find('\n')) != std::string::npos; text.erase(0, p + 1))
            lines.push_back(text.substr(0, p));
        return lines;
    }

    void ExpectNoPasswordLogged()
    {
        for (const auto& line : w.Memo1.Lines())
            EXPECT_THAT(line, ::testing::Not(HasSubstr(kPassword)));
    }

    TempDir t;
    fs::path root;
    linkhub::RecordingClock clock;
    linkhub::NullFrontEnd ui;
    linkhub::TMainW w;
};

TEST_F(CompressTest, StartsTheArchiverWithAnArgumentVectorAndLogsThePasswordMasked)
{
    MakeExecutable(root / "rar.exe", kRecorder);

    w.CompressBackupSet();

    const std::string archive = w.workDir + "/backup/db1.r";
    EXPECT_EQ(w.archivePath, archive);
    // The agent's path holds a blank: each piece still arrives whole.
    EXPECT_THAT(RecordedArgs(root), ElementsAre("a", "-p" + kPassword, archive, w.workDir + "/backup/*.cds"));
    EXPECT_THAT(w.Memo1.Lines(),
                ElementsAre("files compress", "rar.exe a -p***** " + archive + " " + w.workDir + "/backup/*.cds"));
    EXPECT_THAT(clock.waits, ElementsAre(3000));
    ExpectNoPasswordLogged();
}

TEST_F(CompressTest, TheArchiverIsFoundOnPathWhenTheAgentDirectoryHasNone)
{
    TempDir bin;
    MakeExecutable(bin / "lh-test-archiver", kRecorder);
    w.config().archive.program = "lh-test-archiver";
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + oldPath).c_str(), 1);

    w.CompressBackupSet();

    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(RecordedArgs(bin.path()).size(), 4u);
    EXPECT_THAT(w.Memo1.Lines().back(), ::testing::StartsWith("lh-test-archiver a -p***** "));
}

TEST_F(CompressTest, NoZombieStaysBehind)
{
    MakeExecutable(root / "rar.exe", "#!/bin/sh\nsleep 1\n");

    w.CompressBackupSet();

    // The archiver still runs, yet the agent has no child left to reap.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(CompressTest, WithoutAPasswordNoArchiverStarts)
{
    MakeExecutable(root / "rar.exe", kRecorder);
    w.config().archive.password.reset();

    w.CompressBackupSet();

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(root / "argv.txt"));
    ASSERT_EQ(w.Memo1.Count(), 2u);
    EXPECT_THAT(w.Memo1[1], HasSubstr("no archive password"));
}

TEST_F(CompressTest, AnArchiverThatCannotBeFoundIsLoggedAndTheRunGoesOn)
{
    w.config().archive.program = "no-such-archiver-here";

    w.CompressBackupSet();

    ASSERT_EQ(w.Memo1.Count(), 3u);
    EXPECT_THAT(w.Memo1[1], HasSubstr("cannot start the archiver: no-such-archiver-here"));
    EXPECT_THAT(w.Memo1[2], ::testing::StartsWith("no-such-archiver-here a -p***** "));
    EXPECT_THAT(clock.waits, ElementsAre(3000));
    ExpectNoPasswordLogged();
}

TEST_F(CompressTest, LinkhubPackAsRarExeLeavesAnArchiveThat7zOpens)
{
    const fs::path pack = LINKHUB_PACK_PROGRAM;
    ASSERT_TRUE(fs::exists(pack)) << pack;
    fs::create_symlink(pack, root / "rar.exe");
    WriteFile(w.backupDir + "gnledger.cds", std::string(100000, 'g'));
    WriteFile(w.backupDir + "items.cds", "items");
    WriteFile(w.backupDir + "branch.txt", "not a dataset file");

    w.CompressBackupSet();

    ASSERT_TRUE(WaitFor(w.archivePath));
    const auto test = linkhub::test::Run({"7z", "t", "-p" + kPassword, w.archivePath});
    EXPECT_EQ(test.status, 0) << test.out << test.err;
    const auto list = linkhub::test::Run({"7z", "l", "-slt", "-p" + kPassword, w.archivePath});
    EXPECT_THAT(list.out, HasSubstr("Path = gnledger.cds"));
    EXPECT_THAT(list.out, HasSubstr("Path = items.cds"));
    EXPECT_THAT(list.out, ::testing::Not(HasSubstr("branch.txt")));
}

// Waits for a file "go" beside itself, then fails with a message.
const char kFailingLate[] = "#!/bin/sh\n"
                            "d=\"$(dirname \"$0\")\"\n"
                            "echo started >> \"$d/starts.txt\"\n"
                            "while [ ! -e \"$d/go\" ]; do sleep 0.02; done\n"
                            "echo 'cannot read items.cds: permission denied' >&2\n"
                            "echo 'second line' >&2\n"
                            "exit 7\n";

TEST_F(CompressTest, OneArchiverAtATimeAndItsEndIsRecordedForTheNextRun)
{
    MakeExecutable(root / "rar.exe", kFailingLate);
    WriteFile(w.backupDir + "items.cds", "i");
    // The agent's own lock: the helper must not keep it once the agent is gone.
    w.directoryLock = linkhub::InstanceLock::TryClaimFile(root / "linkhub.lock");
    ASSERT_TRUE(w.directoryLock);

    w.CompressBackupSet();
    ASSERT_TRUE(WaitFor(root / "starts.txt"));
    EXPECT_EQ(linkhub::CollectArchiverState(root.string()).kind, linkhub::ArchiverState::Kind::Running);
    w.directoryLock.reset();
    EXPECT_FALSE(linkhub::InstanceLock::IsHeld(root / "linkhub.lock"));

    // A run meanwhile touches nothing, and no second archiver starts.
    WriteFile(w.workDir + "/branch.cds", "waits");
    w.Memo1.Clear();
    w.RunBackupCycle();
    EXPECT_THAT(w.Memo1.Lines(), ::testing::Contains("the archiver is still running"));
    EXPECT_EQ(ReadFile(w.workDir + "/branch.cds"), "waits");
    w.CompressBackupSet();
    EXPECT_THAT(w.Memo1.Lines(), ::testing::Contains(HasSubstr("the archiver is still running")));

    WriteFile(root / "go", "");
    // The helper writes the result, then ends, which frees the lock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto state = linkhub::CollectArchiverState(root.string());
    while (state.kind != linkhub::ArchiverState::Kind::Finished && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = linkhub::CollectArchiverState(root.string());
    }
    EXPECT_EQ(state.kind, linkhub::ArchiverState::Kind::Finished);
    EXPECT_EQ(state.exit, 7);
    EXPECT_EQ(state.error, "cannot read items.cds: permission denied");
    EXPECT_EQ(ReadFile(root / "starts.txt"), "started\n");

    w.Memo1.Clear();
    w.workDir.clear(); // the run stops at staging: no network
    w.RunBackupCycle();
    EXPECT_THAT(w.Memo1.Lines(),
                ::testing::Contains("the archiver failed: exit status 7: cannot read items.cds: permission denied"));
}

TEST_F(CompressTest, HiddenDatasetFilesAreNamedToTheArchiver)
{
    MakeExecutable(root / "rar.exe", kRecorder);
    WriteFile(w.backupDir + ".hidden.cds", "h");
    WriteFile(w.backupDir + "plain.cds", "p");
    WriteFile(w.backupDir + ".gnledger.cds.tmp-abcd1234", "the export's temporary file");

    w.CompressBackupSet();

    const std::string archive = w.workDir + "/backup/db1.r";
    EXPECT_THAT(RecordedArgs(root), ElementsAre("a", "-p" + kPassword, archive, w.workDir + "/backup/*.cds",
                                                w.workDir + "/backup/.hidden.cds"));
}

} // namespace
