// "tls = try" against a server that did TLS before and now refuses it: the
// agent does not send the password in clear.
#include "shell/TMainW.hpp"
#include "support/FtpServers.hpp"
#include "support/TestSupport.hpp"
#include "transfer/TlsMemory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace linkhub {
namespace {

namespace fs = std::filesystem;
using test::FtpServer;

struct CheckResult {
    int remoteState;
    std::string transcript; // standard error, with the control connection's transcript
};

CheckResult Check(const FtpConfig& ftp, const fs::path& home)
{
    Config config;
    config.ftp = ftp;
    config.ftp.tls = TlsMode::Try;
    RecordingClock clock;
    NullFrontEnd ui;
    TMainW w(home, config, clock, ui);
    w.databaseName = "sales";
    ::setenv("LINKHUB_FTP_DEBUG", "1", 1);
    ::testing::internal::CaptureStderr();
    w.CheckInternet();
    ::unsetenv("LINKHUB_FTP_DEBUG");
    return {w.remoteState, ::testing::internal::GetCapturedStderr()};
}

TEST(TlsMemory, AServerThatDidTlsOnceNeverGetsThePasswordInClear)
{
    // A server with TLS: "try" uses it, and the agent remembers the server.
    FtpServer::Options withTls;
    withTls.kind = FtpServer::Kind::Vsftpd;
    withTls.tls = true;
    FtpServer tlsServer(withTls);
    test::TempDir home;
    const fs::path memory = home / transfer::kTlsMemoryFile;
    EXPECT_EQ(Check(tlsServer.Settings(), home.path()).remoteState, kRemoteNoArchive);
    EXPECT_EQ(test::ReadFile(memory), "127.0.0.1:" + std::to_string(tlsServer.Port()) + "\n");
    EXPECT_EQ(Check(tlsServer.Settings(), home.path()).remoteState, kRemoteNoArchive) << "held to TLS, and it does TLS";
    EXPECT_EQ(test::ReadFile(memory), "127.0.0.1:" + std::to_string(tlsServer.Port()) + "\n") << "listed once";

    // A server without TLS (or someone in the path refusing AUTH TLS for it).
    FtpServer plain;
    const std::string key = "127.0.0.1:" + std::to_string(plain.Port());

    // Never offered TLS: "try" logs in as before, and nothing is remembered.
    test::TempDir fresh;
    const CheckResult before = Check(plain.Settings(), fresh.path());
    EXPECT_EQ(before.remoteState, kRemoteNoArchive) << before.transcript;
    EXPECT_FALSE(fs::exists(fresh / transfer::kTlsMemoryFile));

    // Did TLS before: refused, and neither the account nor the password is sent.
    test::WriteFile(memory, test::ReadFile(memory) + key + "\n");
    const CheckResult after = Check(plain.Settings(), home.path());
    EXPECT_EQ(after.remoteState, kRemoteUnreachable);
    EXPECT_NE(after.transcript.find("the server offered TLS before: refusing to send the password in clear"),
              std::string::npos)
        << after.transcript;
    EXPECT_NE(after.transcript.find("> AUTH TLS"), std::string::npos) << after.transcript;
    EXPECT_EQ(after.transcript.find("> PASS"), std::string::npos) << after.transcript;
    EXPECT_EQ(after.transcript.find(plain.Password()), std::string::npos) << after.transcript;

    // Deleting the file forgets.
    fs::remove(memory);
    EXPECT_EQ(Check(plain.Settings(), home.path()).remoteState, kRemoteNoArchive);
}

} // namespace
} // namespace linkhub
