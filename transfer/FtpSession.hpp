#pragma once
// What both FTP stages share: the settings they need before they may start,
// and the start of every session (connect, enter the customer directory).
#include "transfer/FtpClient.hpp"
#include "transfer/FtpConfig.hpp"
#include "transfer/TlsMemory.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace linkhub::transfer {

// The [ftp] settings as the agent's stages use them: with the agent's memory
// of servers that did TLS (see TlsMemory.hpp).
inline FtpConfig AgentFtpConfig(const FtpConfig& ftp, const std::string& agentDir)
{
    FtpConfig c = ftp;
    c.tlsMemory = agentDir + "/" + kTlsMemoryFile;
    return c;
}

// Empty when the settings allow an FTP session; otherwise the log line that
// tells the operator what to set.
inline std::string MissingFtpSetting(const FtpConfig& ftp)
{
    if (ftp.host.empty())
        return "no FTP server set: put host (and password) in the [ftp] section of linkhub.conf";
    if (!ftp.password)
        return "no FTP password set: put password in the [ftp] section of linkhub.conf";
    return {};
}

// Why a session ended where the log shows only the verdict ("no internet",
// "bad connection"): one line on standard error, as for a failed database
// connect, so that a refused password or an untrusted certificate can be told
// from a network that is down. An FtpError's text never holds the password.
inline void ReportFtpFailure(const std::exception& e) { std::fprintf(stderr, "linkhub: %s\n", e.what()); }

// The customer directory below the login directory, joined with exactly one
// "/" whatever the server reports (unchrooted servers report "/home/site").
inline std::string TargetDir(const std::string& loginDir, const std::string& group, const std::string& customer)
{
    std::string dir = loginDir;
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    return dir + "/public_html/" + group + "/" + customer + "/";
}

enum class SessionStart {
    Ready,        // connected and in the customer directory
    NoConnection, // connect or login failed (reported on standard error)
    NoDirectory,  // the customer directory cannot be entered (reported on standard error)
};

// Connects and enters the customer directory below the login directory.
// `dir` gets that directory's path once connected; `onConnected` runs between
// the two steps. On failure the session is left for the stage to close, since
// each stage logs and waits in its own way.
// `why`, when given, gets the failure's message for the run's record.
inline SessionStart OpenCustomerDir(FtpClient& ftp, const std::string& group, const std::string& customer,
                                    std::string& dir, const std::function<void()>& onConnected = {},
                                    std::string* why = nullptr)
{
    try {
        ftp.Connect();
    } catch (const FtpError& e) {
        ReportFtpFailure(e);
        if (why)
            *why = e.what();
        return SessionStart::NoConnection;
    }
    if (onConnected)
        onConnected();
    try {
        // A server whose PWD reply never ends or makes no sense has no
        // directory to offer either.
        dir = TargetDir(ftp.CurrentDir(), group, customer);
        ftp.ChangeDir(dir);
    } catch (const FtpError& e) {
        ReportFtpFailure(e);
        if (why)
            *why = e.what();
        return SessionStart::NoDirectory;
    }
    return SessionStart::Ready;
}

// A stage's session as it starts (see TMainW::StartFtpStage): the client on
// the agent's settings, sharing the run's time for FTP, and how far it got.
struct StageSession {
    StageSession(const FtpConfig& ftp, const std::string& agentDir, std::int64_t& ftpMillis)
        : client(AgentFtpConfig(ftp, agentDir))
    {
        client.ShareRunTime(ftpMillis);
    }
    FtpClient client;
    SessionStart start = SessionStart::NoConnection;
    std::string dir; // the customer directory, once connected
    std::string why; // the failure's message, unless Ready
};

// The agent shows the listing it looked at; the first lines are enough for a
// person, and a server's endless listing must not fill the agent's memory.
inline constexpr std::size_t kListingLinesShown = 1000;
template <class Lines>
void KeepListingLine(Lines& list, std::string_view line)
{
    if (list.Count() < kListingLinesShown)
        list.Add(std::string(line));
}

} // namespace linkhub::transfer
