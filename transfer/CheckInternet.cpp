#include "shell/TMainW.hpp"
#include "transfer/FtpClient.hpp"
#include "transfer/FtpSettings.hpp"
#include "transfer/ListingParser.hpp"

namespace linkhub {

using transfer::FtpClient;
using transfer::FtpError;

void TMainW::CheckInternet() {
    Memo1.Add("check internet ");
    if (const std::string missing = transfer::MissingFtpSetting(config().ftp); !missing.empty()) {
        Memo1.Add(missing);
        report.Fail("check", missing);
        return;
    }
    FtpClient ftp(config().ftp);
    ftp.Disconnect();
    groupFolder = "cust";
    customerFolder = "videruve";
    std::string dir;
    std::string why;
    switch (transfer::OpenCustomerDir(ftp, groupFolder, customerFolder, dir, {}, &why)) {
    case transfer::SessionStart::NoConnection:
        report.noConnection = true;
        report.detail = why;
        clock().Sleep(1000);
        ftp.Disconnect();
        return;
    case transfer::SessionStart::NoDirectory:
        report.Fail("check", why);
        clock().Sleep(1000);
        clock().Sleep(1000);
        ftp.Disconnect();
        return;
    case transfer::SessionStart::Ready:
        break;
    }
    List.Clear();
    // "*.*" globs on most servers; one that does not glob refuses it or
    // lists nothing, and then only a plain listing shows the archive.
    std::vector<std::string> lines;
    try {
        lines = ftp.List("*.*");
    } catch (const FtpError&) {
    }
    if (lines.empty()) {
        try {
            lines = ftp.List("");
        } catch (const FtpError&) {
        }
    }
    for (const auto& line : lines)
        List.Add(line);
    remoteState = 1;
    const std::string archive = databaseName + ".r";
    for (std::size_t i = 0; i < List.Count(); ++i)
        if (transfer::ListingNames(List[i], archive))
            remoteState = 2;
    ftp.Quit();
    ftp.Disconnect();
    clock().Sleep(2000);
}

} // namespace linkhub
