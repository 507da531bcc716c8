// Compression starts the archiver for real: a script that records its
// arguments, and linkhub-pack itself.
#include "cycle/ArchiverState.hpp"
#include "platform/Clock.hpp"
#include "platform/InstanceLock.hpp"
#include "shell/FrontEnd.hpp"
#include "shell/TMainW.hpp"
#include "support/TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <set>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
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
const char kRecorder[] =
    "#!/bin/sh\n"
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
        // The suite runs beside builds: a low-priority archiver (and its
        // helper) could wait there for minutes. The priority test sets it.
        c.archive.lowPriority = false;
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

    // One archiver at a time: its helper lets go of the lock a moment after
    // the archiver ended, and a start before that is refused.
    void WaitForArchiverToEnd()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (linkhub::InstanceLock::IsHeld((root / linkhub::kArchiverLock).string()) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    // The agent's path holds a blank: each piece still arrives whole. Unless
    // the settings say otherwise, the password is not among them.
    EXPECT_THAT(RecordedArgs(root), ElementsAre("a", "-p", archive, w.workDir + "/backup/*.cds"));
    EXPECT_THAT(w.Memo1.Lines(),
                ElementsAre("files compress", "rar.exe a -p***** " + archive + " " + w.workDir + "/backup/*.cds"));
    EXPECT_THAT(clock.waits, ElementsAre(3000));
    ExpectNoPasswordLogged();
}

TEST_F(CompressTest, PasswordViaEnvironmentLeavesOnlyDashPOnTheCommandLine)
{
    // The recorder writes the variable after its arguments.
    MakeExecutable(root / "rar.exe",
                   "#!/bin/sh\n"
                   "out=\"$(dirname \"$0\")/argv.txt\"\n"
                   "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done;"
                   " printf 'env=%s\\n' \"$LINKHUB_ARCHIVE_PASSWORD\"; } > \"$out.part\""
                   " && mv \"$out.part\" \"$out\"\n");
    struct Case {
        linkhub::ArchiveConfig::PasswordVia via;
        const char* method; // as the file sets it, or nullptr
        std::vector<std::string> switches;
        std::string env;
    };
    // The archiver hears of a method only when the file names one.
    using Via = linkhub::ArchiveConfig::PasswordVia;
    for (const Case& c : {Case{Via::Env, nullptr, {"-p"}, "env=" + kPassword},
                          Case{Via::Env, "deflate", {"-m", "deflate", "-p"}, "env=" + kPassword},
                          Case{Via::Argv, nullptr, {"-p" + kPassword}, "env="},
                          Case{Via::Argv, "deflate", {"-m", "deflate", "-p" + kPassword}, "env="}}) {
        // The previous case's helper lets go of the archiver lock after the
        // archiver ends; until then no new archiver starts.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (linkhub::InstanceLock::IsHeld((root / linkhub::kArchiverLock).string()) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fs::remove(root / "argv.txt");
        w.Memo1.Clear();
        w.config().archive.passwordVia = c.via;
        w.config().archive.method = c.method != nullptr ? c.method : "bzip2";
        w.config().archive.methodGiven = c.method != nullptr;

        w.CompressBackupSet();

        const std::string archive = w.workDir + "/backup/db1.r";
        std::vector<std::string> expected = {"a"};
        expected.insert(expected.end(), c.switches.begin(), c.switches.end());
        expected.insert(expected.end(), {archive, w.workDir + "/backup/*.cds", c.env});
        EXPECT_THAT(RecordedArgs(root), ::testing::ElementsAreArray(expected));
        // The password is masked either way.
        const std::string method = c.switches.size() > 1 ? "-m " + c.switches[1] + " " : "";
        EXPECT_THAT(w.Memo1.Lines(), ElementsAre("files compress", "rar.exe a " + method + "-p***** " + archive + " " +
                                                                       w.workDir + "/backup/*.cds"));
        ExpectNoPasswordLogged();
    }
    // The agent's own environment never carries it.
    EXPECT_EQ(std::getenv("LINKHUB_ARCHIVE_PASSWORD"), nullptr);
}

TEST_F(CompressTest, AThreadCountIsPassedAsMtBeforeThePassword)
{
    MakeExecutable(root / "rar.exe", kRecorder);
    w.config().archive.threads = 3;

    w.CompressBackupSet();

    const std::string archive = w.workDir + "/backup/db1.r";
    EXPECT_THAT(RecordedArgs(root), ElementsAre("a", "-mt3", "-p", archive, w.workDir + "/backup/*.cds"));
    EXPECT_THAT(w.Memo1.Lines(),
                ElementsAre("files compress", "rar.exe a -mt3 -p***** " + archive + " " + w.workDir + "/backup/*.cds"));
}

// The nice value of the scheduling group (autogroup) of `pid`: "nice N" in
// /proc/PID/autogroup, or -100 where the kernel has no such groups. A process
// in a cgroup of its own (a container, a CI runner) is in no autogroup: the
// file is there but empty.
int GroupNiceOf(const std::string& pid)
{
    if (!fs::exists("/proc/" + pid + "/autogroup"))
        return -100;
    const std::string text = ReadFile("/proc/" + pid + "/autogroup");
    const auto at = text.find("nice ");
    if (at == std::string::npos)
        return -100;
    return std::stoi(text.substr(at + 5));
}

// The nice value (from /proc) and I/O class (as ionice reads it) of `pid`.
std::pair<int, std::string> PriorityOf(const std::string& pid)
{
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    // The fields after the command's name, which ends at the last ')': state is
    // the 3rd field, nice the 19th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i)
        rest >> field;
    const auto io = linkhub::test::Run({"ionice", "-p", pid});
    // "idle", or "none: prio 4", "best-effort: prio 4": the class.
    return {std::stoi(field), io.out.substr(0, io.out.find_first_of(":\n"))};
}

TEST_F(CompressTest, TheArchiverRunsAtLowPriorityUnlessToldNormal)
{
    // The archiver stays until the test has read its priority and removed `hold`.
    MakeExecutable(root / "rar.exe",
                   "#!/bin/sh\n"
                   "dir=\"$(dirname \"$0\")\"\n"
                   "echo $$ > \"$dir/pid.part\" && mv \"$dir/pid.part\" \"$dir/pid\"\n"
                   "while [ -e \"$dir/hold\" ]; do sleep 0.05; done\n");
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    ASSERT_LT(own, 19) << "the test itself runs at the lowest priority: nothing to compare";
    const auto ownIo = PriorityOf(std::to_string(::getpid())).second;
    ASSERT_NE(ownIo, "idle");

    // Other programs set their group's nice too (a second archiver, a
    // desktop): the kernel allows an unprivileged user one such change per
    // tenth of a second machine-wide, so one that just did must not leave the
    // archiver at full share. This test's own group stands in for them.
    std::atomic<bool> contending{true};
    std::thread other([&] {
        const std::string value = std::to_string(GroupNiceOf(std::to_string(::getpid())));
        while (contending) {
            const int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                [[maybe_unused]] const auto n = ::write(fd, value.data(), value.size());
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    struct Stop {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Stop()
        {
            flag = false;
            thread.join();
        }
    } stop{contending, other};

    // The archiver's session is a scheduling group of its own: a new one
    // starts at nice 0, whatever group this test runs in.
    struct Case {
        bool low;
        int nice;
        std::string io;
        int groupNice;
    };
    for (const Case& c :
         {Case{true, std::min(own + 10, 19), "idle", std::min(own + 10, 19)}, Case{false, own, ownIo, 0}}) {
        fs::remove(root / "pid");
        WriteFile(root / "hold", "");
        w.config().archive.lowPriority = c.low;

        w.CompressBackupSet();

        ASSERT_TRUE(WaitFor(root / "pid")) << "the archiver did not run";
        std::string pid = ReadFile(root / "pid");
        pid.erase(pid.find_last_not_of("\n") + 1);
        const auto [nice, io] = PriorityOf(pid);
        const int groupNice = GroupNiceOf(pid);
        fs::remove(root / "hold");
        // A kernel that cannot make the new session a group of its own (a CI
        // runner's cgroup, real-time group scheduling) leaves it in the root
        // group, which has no nice to set: only the per-process values count then.
        if (groupNice != -100) {
            EXPECT_EQ(groupNice, c.groupNice) << "low: " << c.low;
        }
        EXPECT_EQ(nice, c.nice) << "low: " << c.low;
        EXPECT_EQ(io, c.io) << "low: " << c.low;
        WaitForArchiverToEnd();
    }
}

// Reads every process's command line for as long as `running` holds: whether
// one showed `secret`, and how many times one named `marker`.
struct ProcessWatcher {
    std::string secret, marker;
    std::atomic<bool> running{true};
    std::atomic<bool> sawSecret{false};
    std::atomic<int> sawMarker{0};

    void Run()
    {
        while (running) {
            std::error_code ec;
            for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                // A process may end while it is read: what was read counts.
                std::string cmdline;
                const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    continue;
                char buf[4096];
                for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                    cmdline.append(buf, static_cast<std::size_t>(n));
                ::close(fd);
                if (cmdline.find(secret) != std::string::npos)
                    sawSecret = true;
                if (cmdline.find(marker) != std::string::npos)
                    ++sawMarker;
            }
        }
    }
};

TEST_F(CompressTest, ProcessListingsNeverShowThePasswordUnlessTheSettingsAskForIt)
{
    // A password no other process on the machine carries; how it travels is
    // left to the default.
    const std::string secret = "lh-" + std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid());
    w.config().archive.password = secret;
    fs::create_symlink(LINKHUB_PACK_PROGRAM, root / "rar.exe");
    WriteFile(w.backupDir + "gnledger.cds", "g");

    ProcessWatcher watcher;
    watcher.secret = secret;
    watcher.marker = w.backupDir + "db1.r";
    std::thread poller([&] { watcher.Run(); });
    int finished = 0;
    for (int i = 0; i < 300; ++i) {
        fs::remove(w.backupDir + "db1.r");
        w.CompressBackupSet();
        // One archiver at a time: wait for its archive, then for its helper to
        // let go of the archiver lock (it records the result after the archive).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const std::string lock = (root / linkhub::kArchiverLock).string();
        while ((!fs::exists(w.backupDir + "db1.r") || linkhub::InstanceLock::IsHeld(lock)) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished += fs::exists(w.backupDir + "db1.r") ? 1 : 0;
    }
    watcher.running = false;
    poller.join();

    EXPECT_EQ(finished, 300);
    EXPECT_FALSE(watcher.sawSecret);
    // The watch saw the archiver running: the check above has teeth.
    EXPECT_GT(watcher.sawMarker, 0);
    EXPECT_EQ(linkhub::test::Run({"7z", "t", "-p" + secret, w.backupDir + "db1.r"}).status, 0);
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
    EXPECT_THAT(list.out, HasSubstr("Method = AES-256 BZip2"));
}

// Waits for a file "go" beside itself, then fails with a message after a line
// of progress: the reason is the last line, as archivers print it.
const char kFailingLate[] =
    "#!/bin/sh\n"
    "d=\"$(dirname \"$0\")\"\n"
    "echo started >> \"$d/starts.txt\"\n"
    "while [ ! -e \"$d/go\" ]; do sleep 0.02; done\n"
    "echo 'adding items.cds' >&2\n"
    "echo 'cannot read items.cds: permission denied' >&2\n"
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
    EXPECT_EQ(linkhub::CollectArchiverState(root).kind, linkhub::ArchiverState::Kind::Running);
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
    auto state = linkhub::CollectArchiverState(root);
    while (state.kind != linkhub::ArchiverState::Kind::Finished && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = linkhub::CollectArchiverState(root);
    }
    EXPECT_EQ(state.kind, linkhub::ArchiverState::Kind::Finished);
    EXPECT_EQ(state.result.exit, 7);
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
    EXPECT_THAT(RecordedArgs(root),
                ElementsAre("a", "-p", archive, w.workDir + "/backup/*.cds", w.workDir + "/backup/.hidden.cds"));
}

// Case means nothing on Windows and to the branch: REPORT.CDS is a dataset
// file. It is named on its own, so an archiver whose wildcard heeds case takes
// it too; a link of any case is never named.
TEST_F(CompressTest, DatasetFilesOfAnyCaseAreNamedToTheArchiverAndLinksAreNot)
{
    MakeExecutable(root / "rar.exe", kRecorder);
    WriteFile(w.backupDir + "REPORT.CDS", "r");
    WriteFile(w.backupDir + "Mixed.Cds", "m");
    fs::create_symlink(w.backupDir + "REPORT.CDS", w.backupDir + "LINK.CDS");

    w.CompressBackupSet();

    const std::string archive = w.workDir + "/backup/db1.r";
    const std::vector<std::string> args = RecordedArgs(root);
    EXPECT_THAT(std::set<std::string>(args.begin() + 3, args.end()),
                (std::set<std::string>{w.workDir + "/backup/Mixed.Cds", w.workDir + "/backup/REPORT.CDS"}));
}

} // namespace
