// Finding and starting programs on Windows: the .exe a bare name means, quoted
// PATH entries, arguments through a real CreateProcessW without a console, and
// the archiver under its supervising helper.
#include "PlatformWinTest.hpp"

#include "platform/InstanceLock.hpp"
#include "platform/Process.hpp"
#include "platform/ProgramInput.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

namespace linkhub {
namespace {

using namespace win_test;

TEST(ProcessWin, StartSupervisedTheHelperOutlivesItsStarterHoldsTheLockAndRecordsHowTheProgramEnded)
{
    TempDir d;
    const std::string lock = d / "archiver.lock", log = d / "archiver.log", result = d / "archiver.result";
    // A stale result from an earlier run is written first; the check below shows it is gone while
    // the new run is still going.
    Put(result, "{\"exit\": 99}\n"); // an old run's record goes once the new one starts
    // A program that starts the archiver and ends at once, as the agent may.
    HANDLE starter = StartSelf({"--start-supervised", d.str()});
    ASSERT_NE(starter, nullptr);
    ::WaitForSingleObject(starter, INFINITE);
    // Preset to 1, so a failing GetExitCodeProcess can't pass as success.
    DWORD starterExit = 1;
    ::GetExitCodeProcess(starter, &starterExit);
    ::CloseHandle(starter);
    // On failure StartArchiverAndEnd wrote the start error into start.txt, which is shown here.
    ASSERT_EQ(starterExit, 0u) << Get(d / "start.txt");

    ASSERT_TRUE(WaitUntil([&] { return Get(d / "running") == "yes"; }));
    EXPECT_TRUE(InstanceLock::IsHeld(PathFromUtf8(lock)));
    EXPECT_EQ(Get(result), "<missing>");
    // A second start on the same lock is refused while the first run holds it.
    const OpResult second = StartSupervised({win::Utf8(SelfPath())}, {lock, d / "other.log", d / "other.result"});
    EXPECT_FALSE(second);
    EXPECT_NE(second.why.find("the archiver is still running"), std::string::npos) << second.why;

    Put(d / "go", "");
    // The result file and the lock's release are awaited together; each may appear before the
    // other.
    ASSERT_TRUE(WaitUntil([&] { return Get(result) != "<missing>" && !InstanceLock::IsHeld(PathFromUtf8(lock)); }));
    const std::string text = Get(result);
    // rfind with position 0 tests for a prefix: exit code 7 first, then a start time beginning
    // with "20".
    EXPECT_EQ(text.rfind("{\"exit\": 7, \"started\": \"20", 0), 0u) << text;
    // The start time ends in "Z" and an end time follows.
    EXPECT_NE(text.find("Z\", \"ended\": \"20"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    // Standard error, the first 64 KiB of it.
    const std::string err = Get(log);
    EXPECT_EQ(err.size(), static_cast<std::size_t>(kSupervisedLogLimit));
    // (The C runtime's standard error is in text mode: the line ends in "\r\n".)
    EXPECT_EQ(err.rfind("archiver: cannot read 'x'\r\n", 0), 0u) << err.substr(0, 40);
    // Its arguments intact, the added variable in its environment.
    EXPECT_EQ(Get(d / "args.txt"),
              "[a]\n[-p]\n[" + d / kArabicBlank + "]\n[C:\\dir with space\\]\npassword=" + kArabicPassword + "\n");
    // Once the run has ended, anyone can claim the lock.
    EXPECT_TRUE(InstanceLock::TryClaimFile(PathFromUtf8(lock)).has_value());
    // The refused second start never wrote its own result.
    EXPECT_EQ(Get(d / "other.result"), "<missing>");
}

TEST(ProcessWin, StartSupervisedALowPriorityProgramRunsInTheBelowNormalClassANormalOneInTheStartersOwn)
{
    // The expected class for Normal is the one this test process itself runs in.
    for (const auto& [priority, expected] : {std::pair{Priority::Low, DWORD{BELOW_NORMAL_PRIORITY_CLASS}},
                                             std::pair{Priority::Normal, ::GetPriorityClass(::GetCurrentProcess())}}) {
        SCOPED_TRACE(priority == Priority::Low ? "low" : "normal");
        TempDir d;
        const std::string lock = d / "archiver.lock", result = d / "archiver.result";
        const OpResult r = StartSupervised({win::Utf8(SelfPath()), "a"}, {lock, d / "archiver.log", result},
                                           {std::string(kArchiverDirVar) + "=" + d.str()}, priority);
        ASSERT_TRUE(r) << r.why;
        ASSERT_TRUE(WaitUntil([&] { return Get(d / "running") == "yes"; }));
        EXPECT_EQ(Get(d / "priority.txt"), std::to_string(expected));
        Put(d / "go", "");
        // Each pass waits for its run to end before the next pass starts.
        ASSERT_TRUE(WaitUntil([&] { return Get(result) != "<missing>" && !InstanceLock::IsHeld(PathFromUtf8(lock)); }));
    }
}

TEST(ProcessWin, FindProgramAddsExeAndTakesQuotedPathEntries)
{
    TempDir agent, onPath;
    Put(agent / "rar.exe", "MZ");
    Put(onPath / "other.exe", "MZ");
    Put(onPath / "rar.exe", "MZ");
    // The old PATH is restored at the end of the test.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::SetEnvironmentVariableW(L"PATH", win::Wide("relative;\"" + onPath.str() + "\";C:\\nowhere").c_str());

    // The agent directory's copy wins over the rar.exe on PATH.
    EXPECT_EQ(FindProgram("rar.exe", agent.str()), agent / "rar.exe");
    // A bare name finds the .exe file.
    EXPECT_EQ(FindProgram("rar", agent.str()), agent / "rar.exe");
    // The "relative" entry is passed over and the quoted entry is used without its quotes.
    EXPECT_EQ(FindProgram("other", agent.str()), onPath / "other.exe");
    EXPECT_EQ(FindProgram("missing", agent.str()), std::nullopt);
    // A full path is taken as it is, even with no agent directory.
    EXPECT_EQ(FindProgram(agent / "rar.exe", ""), agent / "rar.exe");
    ::SetEnvironmentVariableW(L"PATH", win::Wide(oldPath).c_str());
}

TEST(ProcessWin, StartDetachedArgumentsArriveIntactAndNoConsoleIsOpened)
{
    TempDir d;
    const std::string out = d / "child.txt";
    // The arguments test quoting: an embedded quote, spaces, a trailing backslash, UTF-8 letters,
    // a wildcard and an empty argument.
    const std::vector<std::string> args = {
        win::Utf8(SelfPath()), "a", "-pP@ss word\"q", "C:\\dir with space\\", kArabic, "*.cds", ""};
    ::SetEnvironmentVariableW(kChildOutVar, win::Wide(out).c_str());
    // kChildOutVar is set only around the start, so the started copy runs as RunAsChild while
    // later starts are unaffected.
    const OpResult r = StartDetached(args);
    ::SetEnvironmentVariableW(kChildOutVar, nullptr);
    ASSERT_TRUE(r) << r.why;

    std::string got;
    // The check waits for "end\n", since the file may be read while the child is still writing it.
    ASSERT_TRUE(WaitUntil([&] { return (got = Get(out)).find("end\n") != std::string::npos; })) << got;
    std::string want;
    for (std::size_t i = 1; i < args.size(); ++i)
        want += "[" + args[i] + "]\n";
    // RunAsChild reports whether GetConsoleWindow found a console; a detached start must have
    // none.
    want += "console=no\nend\n";
    EXPECT_EQ(got, want);
}

} // namespace
} // namespace linkhub
