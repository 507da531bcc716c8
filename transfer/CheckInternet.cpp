#include "shell/TMainW.hpp"
#include "transfer/FtpClient.hpp"
#include "transfer/FtpSession.hpp"
#include "transfer/ListingParser.hpp"

namespace linkhub {

using transfer::FtpClient;
using transfer::FtpError;

void TMainW::CheckInternet()
{
    Memo1.Add("check internet ");
    const std::unique_ptr<transfer::StageSession> session = StartFtpStage("check", {});
    if (!session)
        return;
    FtpClient& ftp = session->client;
    const std::string& why = session->why;
    switch (session->start) {
    case transfer::SessionStart::NoConnection:
        report.noConnection = true;
        report.detail = why;
        LogFileDetail(why);
        clock().Sleep(1000);
        ftp.Disconnect();
        return;
    case transfer::SessionStart::NoDirectory:
        report.Fail("check", why);
        LogFileDetail(why);
        clock().Sleep(1000);
        clock().Sleep(1000);
        ftp.Disconnect();
        return;
    case transfer::SessionStart::Ready: break;
    }
    List.Clear();
    const std::string archive = databaseName + ".r";
    bool listed = false;
    auto named = [&](std::string_view line) {
        listed = true;
        transfer::KeepListingLine(List, line);
        return transfer::ListingNames(line, archive);
    };
    // "*.*" globs on most servers; one that does not glob refuses it or
    // lists nothing, and then only a plain listing shows the archive.
    // A listing past the client's limits, or cut by the end of the run's
    // time for FTP, is no answer at all.
    auto noAnswer = [](const FtpError& e) {
        return e.kind() == FtpError::Kind::Limit || e.kind() == FtpError::Kind::Deadline;
    };
    bool found = false;
    try {
        try {
            found = ftp.Scan("*.*", named);
        } catch (const FtpError& e) {
            if (noAnswer(e))
                throw;
        }
        if (!found && !listed) {
            try {
                found = ftp.Scan("", named);
            } catch (const FtpError& e) {
                if (noAnswer(e))
                    throw;
            }
        }
    } catch (const FtpError& e) {
        Memo1.Add("cannot tell whether the archive is on the server: " + std::string(e.what()));
        clock().Sleep(1000);
        ftp.Disconnect();
        return;
    }
    remoteState = found ? kRemoteHasArchive : kRemoteNoArchive;
    ftp.Quit();
    ftp.Disconnect();
    clock().Sleep(2000);
}

} // namespace linkhub
