#pragma once
// What both FTP stages need from linkhub.conf before they may start.
#include "shell/Config.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace linkhub::transfer {

// Empty when the settings allow an FTP session; otherwise the log line that
// tells the operator what to set.
inline std::string MissingFtpSetting(const FtpConfig& ftp) {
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
inline std::string TargetDir(const std::string& loginDir, const std::string& group, const std::string& customer) {
    std::string dir = loginDir;
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    return dir + "/public_html/" + group + "/" + customer + "/";
}

} // namespace linkhub::transfer
