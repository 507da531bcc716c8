#pragma once
// Real FTP servers for tests, on 127.0.0.1 in a temp directory of their own:
// pyftpdlib (tests/servers/ftpd.py, which can also misbehave on request),
// vsftpd (tests/servers/vsftpd) and proftpd (tests/servers/proftpd, from the
// prefix scripts/install-deps unpacks it into; stock rules but AllowOverwrite
// on, so APPE onto an existing file is refused with 451), the last two
// optionally with explicit TLS. The server
// holds public_html/cust/videruve below the login directory, as the backup
// server does. Stopped and removed with the object.
//
//   linkhub::test::FtpServer server;                       // pyftpdlib
//   Config config; config.ftp = server.Settings();
//   ... run a stage ...
//   EXPECT_EQ(ReadFile(server.CustomerDir() / "sales.r"), archive);
#include "transfer/FtpConfig.hpp"
#include "support/TestSupport.hpp"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace linkhub::test {

class FtpServer {
public:
    enum class Kind { Pyftpdlib, Vsftpd, Proftpd };
    struct Options {
        Kind kind = Kind::Pyftpdlib;
        bool tls = false;                // vsftpd and proftpd: explicit TLS with a certificate made for the run
        bool chroot = true;              // false: PWD after login is a home directory without a trailing "/"
        std::vector<std::string> faults; // pyftpdlib only: ftpd.py fault arguments, e.g. {"--drop-after", "65536"}
    };

    FtpServer() : FtpServer(Options{}) {}
    explicit FtpServer(Options options);
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Stops the server and starts it again on the same files, with other
    // faults (pyftpdlib). The port may change: take Settings() again.
    void Restart(std::vector<std::string> faults = {});
    // Stops the server at once (every process of it killed): its clients
    // see their connections cut.
    void Kill();

    static const char* Name(Kind kind);
    const char* Name() const { return Name(options_.kind); }
    std::string Host() const { return "127.0.0.1"; }
    int Port() const { return port_; }
    std::string User() const { return "orvoshop"; }
    std::string Password() const { return "tilberk4702"; }
    // TLS: the certificate a client must trust; empty without TLS.
    const std::string& CaFile() const { return caFile_; }

    // What the server serves as "/".
    const std::filesystem::path& Root() const { return root_; }
    // The login directory as the server reports it ("/" when chrooted).
    std::string LoginDir() const;
    // The local path of <login directory>/public_html/cust/videruve.
    std::filesystem::path CustomerDir() const;
    // Writes a file into the customer directory as the server's own user would.
    void PutFile(const std::string& name, const std::string& content) const;

    // [ftp] settings for this server: TLS "try" (require with the run's CA
    // file when the server has TLS), time-outs of a few seconds.
    FtpConfig Settings() const;

private:
    void Start();
    void Stop(int signal);

    Options options_;
    TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path home_; // the login directory, locally
    std::string caFile_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Every server, for tests that must hold on each.
inline std::vector<FtpServer::Kind> AllFtpServers()
{
    return {FtpServer::Kind::Pyftpdlib, FtpServer::Kind::Vsftpd, FtpServer::Kind::Proftpd};
}

// The servers the TLS tests run against.
inline std::vector<FtpServer::Kind> TlsFtpServers() { return {FtpServer::Kind::Vsftpd, FtpServer::Kind::Proftpd}; }

// Names parameterised suites by server: Ftp/EveryServer.X/proftpd.
struct FtpServerParamName {
    template <class ParamInfo>
    std::string operator()(const ParamInfo& info) const
    {
        return FtpServer::Name(info.param);
    }
};

} // namespace linkhub::test
