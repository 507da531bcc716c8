// Finding and starting helper programs (the archiver), as both systems must:
// the agent's own copy before PATH's, and a program that cannot start is an
// error that leaves nothing behind. ProcessPosixTest.cpp and ProcessWinTest.cpp
// hold what each system adds (permissions; .exe, quoting, supervision).
#include "platform/InstanceLock.hpp"
#include "platform/Process.hpp"
#include "platform/ProgramInput.hpp"
#include "PlatformTest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace linkhub {
namespace {

using namespace platform_test;
using test::TempDir;

// PATH as it was when the test began, again when it ends.
struct SearchPathScope {
    std::optional<std::string> old = EnvironmentVariable("PATH");
    ~SearchPathScope()
    {
        if (old)
            PutEnvironmentVariable("PATH", *old);
        else
            RemoveEnvironmentVariable("PATH");
    }
};

TEST(Process, FindProgramLooksInTheAgentDirectoryFirstThenOnPath)
{
    TempDir agent, bin;
    const std::string tool = Utf8FromPath(test::MakeProgramFile(bin.path(), "tool"));
    test::MakeProgramFile(bin.path(), "both");
    const std::string agentsOwn = Utf8FromPath(test::MakeProgramFile(agent.path(), "both"));
    SearchPathScope scope;
    const std::string nowhere = At(agent, "nowhere");
    PutEnvironmentVariable("PATH", "relative" + std::string(1, test::kPathListSeparator) + nowhere +
                                       test::kPathListSeparator + Utf8FromPath(bin.path()));
    const std::string agentDir = Utf8FromPath(agent.path());

    EXPECT_EQ(FindProgram("both", agentDir), agentsOwn);
    EXPECT_EQ(FindProgram("tool", agentDir), tool);
    EXPECT_EQ(FindProgram("absent", agentDir), std::nullopt);
    EXPECT_EQ(FindProgram("", agentDir), std::nullopt);
    // A path is taken as it is.
    EXPECT_EQ(FindProgram(tool, agentDir), tool);
    EXPECT_EQ(FindProgram(At(bin, "absent"), agentDir), std::nullopt);
}

TEST(Process, StartDetachedReportsAProgramThatCannotBeStarted)
{
    TempDir d;
    const OpResult r = StartDetached({At(d, "nowhere/rar"), "a"});
    EXPECT_FALSE(r);
    EXPECT_NE(r.why.find("cannot start"), std::string::npos) << r.why;
    EXPECT_FALSE(StartDetached({}));
}

TEST(Process, StartSupervisedReportsAProgramThatCannotStartAndLeavesNoLockAndNoResult)
{
    TempDir d;
    const std::string lock = At(d, "archiver.lock");
    const OpResult r = StartSupervised({At(d, "nowhere/rar"), "a"},
                                       {lock, At(d, "archiver.log"), At(d, "archiver.result")});
    EXPECT_FALSE(r);
    EXPECT_NE(r.why.find("cannot start"), std::string::npos) << r.why;
    // Free for the next start at once, and no record of a run that never was.
    EXPECT_FALSE(InstanceLock::IsHeld(PathFromUtf8(lock)));
    EXPECT_EQ(Get(At(d, "archiver.result")), "<missing>");
}

} // namespace
} // namespace linkhub
