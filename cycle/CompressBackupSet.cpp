#include "cycle/ArchiverState.hpp"
#include "cycle/BackupSetNames.hpp"
#include "platform/Error.hpp"
#include "platform/FileOps.hpp"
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

    // The archiver's wildcard skips hidden names, and another archiver's may
    // heed case: a hidden dataset file, and one whose extension is not
    // written ".cds" (REPORT.CDS, Mixed.Cds), is named on its own, so it
    // travels like the others. Links are never named.
    std::vector<std::string> inputs = {backupDir + "*.cds"};
    bool visible = false;
    try {
        for (const std::string& name : ListDirectory(backupDir)) {
            if (!IsArchivedName(name) || KindOf(backupDir + name) != EntryKind::File)
                continue;
            if (name.front() == '.' || name.compare(name.size() - 4, 4, ".cds") != 0)
                inputs.push_back(backupDir + name);
            else
                visible = true;
        }
    } catch (const Error&) {
        // The archiver reports the directory it cannot read.
        visible = true;
    }
    if (!visible && inputs.size() > 1)
        inputs.erase(inputs.begin());
    // The password goes to the archiver only; the log shows it masked.
    // Only a method the file names goes to the archiver: linkhub-pack's own
    // default is the same one, and a third-party archiver knows no -m.
    const bool passMethod = archive.methodGiven;
    std::string shown = archive.program + " a " + (passMethod ? "-m " + archive.method + " " : "") +
                        (archive.threads > 0 ? "-mt" + std::to_string(archive.threads) + " " : "") + "-p***** " +
                        archivePath;
    for (const std::string& input : inputs)
        shown += " " + EscapeName(input);

    if (const auto program = FindProgram(archive.program, root()); !program) {
        Memo1.Add("cannot start the archiver: " + archive.program + " is neither in " + root() + " nor on PATH");
        report.Fail("compression", "cannot start the archiver: " + archive.program + " not found");
    } else {
        const bool viaEnv = archive.passwordVia == ArchiveConfig::PasswordVia::Env;
        std::vector<std::string> argv = {*program, "a"};
        if (passMethod) {
            argv.push_back("-m");
            argv.push_back(archive.method);
        }
        if (archive.threads > 0)
            argv.push_back("-mt" + std::to_string(archive.threads));
        argv.push_back(viaEnv ? "-p" : "-p" + *archive.password);
        argv.push_back(archivePath);
        argv.insert(argv.end(), inputs.begin(), inputs.end());
        std::vector<std::string> env;
        if (viaEnv)
            env.push_back(std::string(kArchivePasswordEnv) + "=" + *archive.password);
        // A helper waits for the archiver and records how it ended: the next
        // runs know whether it still works on the backup set, even after a restart.
        const SupervisionFiles files{root() + "/" + kArchiverLock, root() + "/" + kArchiverLog,
                                     root() + "/" + kArchiverResult};
        const Priority priority = archive.lowPriority ? Priority::Low : Priority::Normal;
        if (OpResult r = StartSupervised(argv, files, env, priority); !r) {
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
