#include "platform/Process.hpp"
#include "shell/TMainW.hpp"

#include <string>
#include <vector>

// Compression hands the backup set to the external archiver and does not wait
// for it: the next run finds the archive (or not) at archivePath.
namespace linkhub {

void TMainW::CompressBackupSet()
{
    Memo1.Add("files compress");
    archivePath = backupDir + databaseName + ".r";
    if (workDir.empty() || backupDir.empty()) {
        Memo1.Add("no compression: the backup directory is not known");
        return;
    }

    const ArchiveConfig& archive = config().archive;
    if (!archive.password || archive.password->empty()) {
        // An archive without a password must never reach the server.
        Memo1.Add("no compression: linkhub.conf gives no archive password ([archive] password)");
        report.Fail("compression", "linkhub.conf gives no archive password ([archive] password)");
        return;
    }

    const std::string pattern = backupDir + "*.cds";
    // The password goes to the archiver only; the log shows it masked.
    const std::string shown = archive.program + " a -p***** " + archivePath + " " + pattern;

    if (const auto program = FindProgram(archive.program, root()); !program) {
        Memo1.Add("cannot start the archiver: " + archive.program + " is neither in " + root() + " nor on PATH");
        report.Fail("compression", "cannot start the archiver: " + archive.program + " not found");
    } else {
        const bool viaEnv = archive.passwordVia == ArchiveConfig::PasswordVia::Env;
        const std::vector<std::string> argv = {*program, "a", viaEnv ? "-p" : "-p" + *archive.password, archivePath,
                                               pattern};
        std::vector<std::string> env;
        if (viaEnv)
            env.push_back(std::string(kArchivePasswordEnv) + "=" + *archive.password);
        if (OpResult r = StartDetached(argv, env); !r) {
            Memo1.Add("cannot start the archiver: " + r.why);
            report.Fail("compression", "cannot start the archiver: " + r.why);
        } else {
            report.archiveStarted = true;
        }
    }
    clock().Sleep(3000);
    Memo1.Add(shown);
}

} // namespace linkhub
