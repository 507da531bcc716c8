#include "cycle/ListFolder.hpp"
#include "platform/Paths.hpp"
#include "cycle/ArchiveContents.hpp"
#include "cycle/BackupSetNames.hpp"
#include "cycle/KeptCopies.hpp"
#include "platform/Error.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/FileIdentity.hpp"
#include "platform/FileOps.hpp"
#include "shell/TMainW.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Staging moves what the branch left in the working directory into the backup
// set (the clean-up after an upload is CleanUpBackupSet.cpp).
namespace linkhub {

namespace {

// The count at which staging stops taking entries: the 2000th entry listed and
// every one after it wait for the next run, so at most 1,999 are taken.
constexpr std::int32_t kStageLimit = 2000;

} // namespace

void TMainW::RequireRealBackupDirectories()
{
    // Through a link the backup set would be another directory's files: they
    // would be archived, uploaded and deleted. Nothing is moved then.
    for (const std::string& dir : {workDir + "/" + "backup", workDir + "/" + "backup" + "/" + "bak"}) {
        const EntryKind kind = KindOf(dir);
        if (kind != EntryKind::Directory && kind != EntryKind::None)
            throw Error(EscapeName(dir) +
                        " is not a directory (a link or a file): the backup run stops, nothing is moved");
    }
}

void TMainW::StageLocalFiles()
{
    Memo1.Add("نءسخ الملفات");
    if (workDir.empty()) {
        // Without a working directory every path would start at the file
        // system's root: nothing is staged, and the run builds no archive.
        stagedCount = 0;
        Memo1.Add("no staging: the working directory is not known (no usable client/LocalUp.Dat)");
        return;
    }

    backupDir = workDir + "/" + "backup" + "/";
    if (OpResult r = MakeDirectory(backupDir); !r)
        Memo1.Add(r.why);
    RequireRealBackupDirectories();
    bakDir = backupDir + "bak";
    if (OpResult r = MakeDirectory(bakDir); !r)
        Memo1.Add(r.why);
    RequireRealBackupDirectories();

    const std::vector<std::string> entries = ListFolder(*this, workDir);
    stagedCount = 0;
    for (const std::string& name : entries) {
        stagedCount = stagedCount + 1;
        if (stagedCount >= kStageLimit)
            continue;
        // Entries are addressed by their real names, blanks and all.
        lastFileName = name;
        srcPath = workDir + "/" + name;
        dstPath = backupDir + name;
        Memo1.Add(workDir + "/" + EscapeName(name));
        const EntryKind kind = KindOf(srcPath);
        // Directories (backup itself among them) stay where they are.
        if (kind == EntryKind::Directory)
            continue;
        if (kind == EntryKind::Special) {
            // A FIFO or a device is never opened: reading one can block for ever.
            Memo1.Add("left in place, not a file: " + workDir + "/" + EscapeName(name));
            continue;
        }
        const auto taken = [&](const std::string& candidate) {
            return KindOf(backupDir + candidate) != EntryKind::None;
        };
        if (IsReservedName(name, databaseName)) {
            // The agent writes this name itself: the branch's file travels under another.
            const std::string other = DistinctName(name, databaseName, taken);
            dstPath = backupDir + other;
            Memo1.Add("staged under another name, " + EscapeName(name) + " is the agent's own: " + EscapeName(other));
        } else if (taken(name)) {
            if (IsArchivedName(name) && KindOf(backupDir + name) == EntryKind::File) {
                // The one waiting goes with the next archive; this one follows
                // once that has been uploaded and cleaned up.
                Memo1.Add("not staged yet, " + EscapeName(name) + " still waits in the backup set: " + workDir + "/" +
                          EscapeName(name));
                continue;
            }
            // That name never leaves the backup set: the newer file takes another.
            const std::string other = DistinctName(name, databaseName, taken);
            dstPath = backupDir + other;
            Memo1.Add("staged under another name, " + EscapeName(name) +
                      " is in the backup set already: " + EscapeName(other));
        }
        if (OpResult r = MoveEntry(srcPath, dstPath); !r) {
            Memo1.Add("not moved, left in place: " + EscapeName(r.why));
            report.Warn("files could not be moved into the backup set (the log names them)");
        }
    }

    Memo2.Clear();
    Memo2.Add(lastFileName);
    Memo2.SaveToFile(PathFromUtf8(root() + "/" + "zfilnm.txt"));
    clock().Sleep(3000);
}

} // namespace linkhub
