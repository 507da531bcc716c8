// Servers that misbehave on purpose: whatever they send, the check and the
// upload end by themselves within their deadlines, in little memory, and the
// archive stays where it is.
#include "support/FtpServers.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace linkhub {
namespace {

namespace fs = std::filesystem;
using test::FtpServer;

struct Case {
    const char* what;
    std::vector<std::string> faults;
    const char* outcome; // the child's last line
    const char* logged;  // a line it logged ("" for none in particular)
    bool uploaded;       // the archive is on the server afterwards
};

const std::string kFile = "-rw-r--r--   1 owner group 5 Dec 13 00:51 ";

const Case kCases[] = {
    {"a listing line of 50,000 bytes", {"--listing", "long-line"}, "remoteState=1 uploadResult=2", "ok done", true},
    {"a listing that never ends",
     {"--listing", "endless"},
     "remoteState=0 uploadResult=0",
     "the listing is longer than 16 MiB or 200000 lines",
     false},
    // The check's listing ends at its deadline and tells nothing; the upload
    // lists only the archive's own name, which is absent.
    {"an endless listing dripped at a few bytes/s",
     {"--listing", "drip"},
     "remoteState=1 uploadResult=2",
     "ok done",
     true},
    {"names with paths ending in the archive's name",
     {"--list-line", kFile + "../sales.r", "--list-line", kFile + "old/sales.r", "--list-line", "../sales.r",
      "--list-line", "type=file;size=5; ../sales.r"},
     "remoteState=1 uploadResult=2",
     "ok done",
     true},
    {"garbage for a reply to SIZE",
     {"--garble", "SIZE"},
     "remoteState=1 uploadResult=0",
     "cannot tell whether the archive is on the server",
     false},
    {"an endless multi-line reply to PWD", {"--endless-reply", "PWD"}, "remoteState=0 uploadResult=0", "", false},
    {"an endless multi-line reply to SIZE",
     {"--endless-reply", "SIZE"},
     "remoteState=1 uploadResult=0",
     "cannot tell whether the archive is on the server",
     false},
};

std::string LastLine(const std::string& out)
{
    std::string s = out;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s.substr(s.rfind('\n') + 1);
}

// The check and the upload in a child process, against `server`, with the
// [ftp] settings `timeouts` and the archive HOME/sales.r holding `archive`.
// Far past every deadline the settings give, a child still running is
// killed, and that is the failure.
test::RunResult RunStages(FtpServer& server, const test::TempDir& home, const std::string& timeouts,
                          const std::string& archive, int killAfter = 90)
{
    const FtpConfig ftp = server.Settings();
    test::WriteFile(home / "linkhub.conf", "[ftp]\nhost = " + ftp.host + "\nport = " + std::to_string(ftp.port) +
                                               "\nuser = " + ftp.user + "\npassword = " + *ftp.password + "\n" +
                                               timeouts);
    test::WriteFile(home / "sales.r", archive);
    return test::Run({(test::BuildDir() / "ftp_stage_child").string(), home.path().string(), "sales"}, {}, killAfter);
}

const std::string kShortTimeouts = "connect_timeout = 5\nreply_timeout = 5\nstall_timeout = 5\noperation_timeout = 2\n";

TEST(HostileServers, EveryRunEndsWithinItsDeadlinesInLittleMemoryAndKeepsTheArchive)
{
    const std::string archive = "the archive's bytes";
    for (const Case& c : kCases) {
        FtpServer::Options o;
        o.faults = c.faults;
        FtpServer server(o);
        test::TempDir home;
        const test::RunResult r = RunStages(server, home, kShortTimeouts, archive);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << c.what << ": ended by signal or killed: " << r.status << "\n"
                                                    << r.out << r.err;
        EXPECT_EQ(LastLine(r.out), c.outcome) << c.what << "\n" << r.out;
        if (*c.logged) {
            EXPECT_NE(r.out.find(c.logged), std::string::npos) << c.what << "\n" << r.out;
        }
#if !defined(__SANITIZE_ADDRESS__)
        // (Under AddressSanitizer its allocator's quarantine and shadow dominate.)
        EXPECT_LT(r.peakRssKib, 64 * 1024) << c.what;
#endif
        EXPECT_EQ(test::ReadFile(home / "sales.r"), archive) << c.what;
        EXPECT_EQ(fs::exists(server.CustomerDir() / "sales.r"), c.uploaded) << c.what;
        if (c.uploaded) {
            EXPECT_EQ(test::ReadFile(server.CustomerDir() / "sales.r"), archive) << c.what;
        }
    }
}

// Each listing alone ends within operation_timeout, yet a server that drips
// every listing would hold the run for their sum; the run's FTP time ends
// them all together. Here each listing may take a minute, the run 3 s.
TEST(HostileServers, ADrippingServerHoldsTheRunNoLongerThanTheRunsTimeForFtp)
{
    FtpServer::Options o;
    o.faults = {"--listing", "drip"};
    FtpServer server(o);
    test::TempDir home;
    const std::string archive = "the archive's bytes";
    const test::RunResult r = RunStages(
        server, home, "reply_timeout = 60\nstall_timeout = 60\noperation_timeout = 60\nrun_timeout = 3\n", archive, 40);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "ended by signal or killed: " << r.status << "\n" << r.out << r.err;
    EXPECT_EQ(LastLine(r.out), "remoteState=0 uploadResult=0") << r.out;
    EXPECT_NE(r.out.find("cannot tell whether the archive is on the server"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the run's 3 s for FTP work are used up"), std::string::npos) << r.out;
    EXPECT_EQ(test::ReadFile(home / "sales.r"), archive);
}

// A server that answers the rename as done but does not hold the archive
// under its name: the upload fails, nothing counts as uploaded, the archive
// stays here. Where the server knows no SIZE, its listing tells.
TEST(HostileServers, TheUploadCountsOnlyWhenTheFinalNameHoldsTheWholeArchive)
{
    struct RenameCase {
        const char* what;
        std::vector<std::string> faults;
        const char* outcome;
        const char* logged;
        const char* remote; // what the final name holds afterwards (nullptr: absent)
    };
    const std::string archive = "the archive's bytes, twenty-six or so";
    const std::string half = archive.substr(0, archive.size() / 2);
    const RenameCase cases[] = {
        {"250 to RNTO without renaming",
         {"--rename", "ignore"},
         "remoteState=1 uploadResult=1",
         "shows no such file",
         nullptr},
        {"renamed, but half of it kept",
         {"--rename", "truncate"},
         "remoteState=1 uploadResult=1",
         "holds 18 bytes there",
         half.c_str()},
        {"no SIZE, 250 to RNTO without renaming",
         {"--rename", "ignore", "--reply", "SIZE=502"},
         "remoteState=1 uploadResult=1",
         "shows no such file",
         nullptr},
        {"no SIZE, half of it kept",
         {"--rename", "truncate", "--reply", "SIZE=502"},
         "remoteState=1 uploadResult=1",
         "holds 18 bytes there",
         half.c_str()},
        {"no SIZE, all well: the listing tells",
         {"--reply", "SIZE=502"},
         "remoteState=1 uploadResult=2",
         "ok done",
         archive.c_str()},
    };
    for (const RenameCase& c : cases) {
        FtpServer::Options o;
        o.faults = c.faults;
        FtpServer server(o);
        test::TempDir home;
        const test::RunResult r = RunStages(server, home, kShortTimeouts, archive);
        EXPECT_EQ(LastLine(r.out), c.outcome) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.logged), std::string::npos) << c.what << "\n" << r.out;
        if (std::string(c.outcome).find("uploadResult=2") == std::string::npos) {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.out.find("ok done"), std::string::npos) << c.what << "\n" << r.out;
        }
        EXPECT_EQ(test::ReadFile(home / "sales.r"), archive) << c.what;
        EXPECT_EQ(fs::exists(server.CustomerDir() / "sales.r"), c.remote != nullptr) << c.what;
        if (c.remote) {
            EXPECT_EQ(test::ReadFile(server.CustomerDir() / "sales.r"), c.remote) << c.what;
        }
    }
}

} // namespace
} // namespace linkhub
