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
    const char* outcome;  // the child's last line
    const char* logged;   // a line it logged ("" for none in particular)
    bool uploaded;        // the archive is on the server afterwards
};

const std::string kFile = "-rw-r--r--   1 owner group 5 Dec 13 00:51 ";

const Case kCases[] = {
    {"a listing line of 50,000 bytes", {"--listing", "long-line"}, "remoteState=1 uploadResult=2", "ok done", true},
    {"a listing that never ends", {"--listing", "endless"}, "remoteState=0 uploadResult=0",
     "the listing is longer than 16 MiB or 200000 lines", false},
    // The check's listing ends at its deadline and tells nothing; the upload
    // lists only the archive's own name, which is absent.
    {"an endless listing dripped at a few bytes/s", {"--listing", "drip"}, "remoteState=1 uploadResult=2", "ok done",
     true},
    {"names with paths ending in the archive's name",
     {"--list-line", kFile + "../sales.r", "--list-line", kFile + "old/sales.r", "--list-line", "../sales.r",
      "--list-line", "type=file;size=5; ../sales.r"},
     "remoteState=1 uploadResult=2", "ok done", true},
    {"garbage for a reply to SIZE", {"--garble", "SIZE"}, "remoteState=1 uploadResult=0",
     "cannot tell whether the archive is on the server", false},
    {"an endless multi-line reply to PWD", {"--endless-reply", "PWD"}, "remoteState=0 uploadResult=0", "", false},
    {"an endless multi-line reply to SIZE", {"--endless-reply", "SIZE"}, "remoteState=1 uploadResult=0",
     "cannot tell whether the archive is on the server", false},
};

std::string LastLine(const std::string& out) {
    std::string s = out;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s.substr(s.rfind('\n') + 1);
}

TEST(HostileServers, EveryRunEndsWithinItsDeadlinesInLittleMemoryAndKeepsTheArchive) {
    const std::string archive = "the archive's bytes";
    for (const Case& c : kCases) {
        FtpServer::Options o;
        o.faults = c.faults;
        FtpServer server(o);
        const FtpConfig ftp = server.Settings();
        test::TempDir home;
        test::WriteFile(home / "linkhub.conf", "[ftp]\nhost = " + ftp.host + "\nport = " + std::to_string(ftp.port) +
                                                   "\nuser = " + ftp.user + "\npassword = " + *ftp.password +
                                                   "\nconnect_timeout = 5\nreply_timeout = 5\nstall_timeout = 5\n"
                                                   "operation_timeout = 2\n");
        test::WriteFile(home / "sales.r", archive);
        // Far past every deadline the settings give: a child still running
        // then is killed, and that is the failure.
        const test::RunResult r =
            test::Run({(test::BuildDir() / "ftp_stage_child").string(), home.path().string(), "sales"}, {}, 90);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << c.what << ": ended by signal or killed: " << r.status
                                                    << "\n" << r.out << r.err;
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

} // namespace
} // namespace linkhub
