/*
 * Starts the FTP stage. When a setting is missing, it logs the setting (and a note about the
 * settings file when there is one), marks the stage failed in the report and returns null.
 * Otherwise it builds a session and opens the customer directory. The session is returned even if
 * opening failed: the outcome is in `start` and the reason in `why`.
 */
#include "shell/TMainW.hpp"
#include "transfer/FtpSession.hpp"

namespace linkhub {

std::unique_ptr<transfer::StageSession> TMainW::StartFtpStage(const std::string& stage,
                                                              const std::function<void()>& onConnected)
{
    if (const std::string missing = transfer::MissingFtpSetting(config().ftp); !missing.empty()) {
        Memo1.Add(missing);
        if (const std::string note = MissingSettingsFileNote(); !note.empty())
            Memo1.Add(note);
        report.Fail(stage, missing);
        return nullptr;
    }
    auto session = std::make_unique<transfer::StageSession>(config().ftp, root(), report.ftpMillis);
    session->client.Disconnect();
    // Fixed folder names, kept in members as well as passed to OpenCustomerDir.
    groupFolder = "cust";
    customerFolder = "videruve";
    session->start = transfer::OpenCustomerDir(session->client, groupFolder, customerFolder, session->dir, onConnected,
                                               &session->why);
    return session;
}

} // namespace linkhub
