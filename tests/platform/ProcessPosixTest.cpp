// Finding and starting programs on POSIX: a program is a file with the
// execute permission, and a start that exec refuses says why.
#include "platform/Process.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using linkhub::test::TempDir;
using linkhub::test::WriteFile;

namespace {

TEST(ProcessPosix, FindProgramPassesOverAFileThatIsNotExecutable)
{
    TempDir agent, bin;
    WriteFile(agent / "plain", ""); // not executable
    WriteFile(bin / "plain", "#!/bin/sh\n");
    fs::permissions(bin / "plain", fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ("relative:" + bin.path().string()).c_str(), 1);
    EXPECT_EQ(linkhub::FindProgram("plain", agent.path().string()), (bin / "plain").string());
    ::setenv("PATH", oldPath.c_str(), 1);
}

TEST(ProcessPosix, StartDetachedReportsAProgramExecRefuses)
{
    TempDir t;
    WriteFile(t / "noexec", "#!/bin/sh\n");
    fs::permissions(t / "noexec", fs::perms::owner_read | fs::perms::owner_write);
    const auto r = linkhub::StartDetached({(t / "noexec").string(), "a"});
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, EACCES);
}

} // namespace
