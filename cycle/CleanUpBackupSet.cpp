#include "cycle/ArchiveContents.hpp"
#include "cycle/ListFolder.hpp"
#include "platform/Paths.hpp"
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

// Clean-up empties the backup set after an upload, keeping a copy of the
// uploaded archive in bak.
namespace linkhub {

void TMainW::CleanUpBackupSet()
{
    Memo1.Add("حذف الملفات");
    Memo1.Add("");
    if (workDir.empty()) {
        Memo1.Add("no clean-up: the working directory is not known (no usable client/LocalUp.Dat)");
        return;
    }

    const std::string zfilnm = root() + "/" + "zfilnm.txt";
    Memo2.LoadFromFile(PathFromUtf8(zfilnm));
    const std::string recorded = Memo2.FirstLine();
    if (!recorded.empty()) {
        // The name becomes part of a path in bak: one that could lead out of
        // it was not written by staging and is not used.
        if (recorded.find('/') != std::string::npos || recorded.find('\0') != std::string::npos)
            Memo1.Add("ignored: " + zfilnm + " names no plain file name");
        else
            lastFileName = recorded;
    }
    // The archive's names say what went to the server only when it is the
    // archive the server confirmed: one replaced since (a late archiver)
    // holds files the server never got.
    {
        std::string why;
        if (!ArchiveIsTheUploadedOne(root(), archivePath, why)) {
            Memo1.Add("no clean-up, nothing deleted: " + EscapeName(archivePath) + ": " + why);
            return;
        }
    }
    // Each upload keeps its own copy; it is the archive itself, moved into
    // bak at the end (one rename), unless the archive is not where it should be.
    // Named after the last staged entry; "backup" (a run that staged nothing
    // else) and an empty name say nothing, the database's name does.
    const std::string base = lastFileName.empty() || lastFileName == "backup" ? databaseName : lastFileName;
    bakArchivePath = FreeKeptCopyPath(workDir + "/" + "backup" + "/" + "bak", base, clock().NowSeconds());

    backupDir = workDir + "/" + "backup";

    // Only what the uploaded archive holds may go, and only when the file is
    // still what was packed (same size and time): a staged file the archiver
    // did not take, one that arrived after the archive was built, or one
    // that grew since has never left this machine as it is now.
    const std::string archiveName = Utf8FromPath(PathFromUtf8(archivePath).filename());
    std::string why;
    const auto packed = ArchiveEntries(archivePath, why);
    if (!packed)
        Memo1.Add("cannot read the archive's contents (" + why + "): nothing is deleted");

    const std::vector<std::string> entries = ListFolder(*this, backupDir);
    bool archiveListed = false;
    auto remove = [&](const std::string& path, const std::string& shown) {
        srcPath = path;
        // bak (and any other directory) refuses deletion: the kept copies survive.
        const bool directory = KindOf(srcPath) == EntryKind::Directory;
        OpResult r = directory ? OpResult{} : RemoveFile(srcPath);
        Memo1.Add("delete t");
        Memo1.Add(shown);
        if (!r)
            Memo1.Add("not deleted: " + EscapeName(r.why));
    };
    for (const std::string& name : entries) {
        const std::string path = backupDir + "/" + name;
        const std::string shown = backupDir + "/" + EscapeName(name);
        if (name == archiveName && backupDir + "/" + name == archivePath) {
            archiveListed = true; // the archive goes last: until then it proves what was sent
            continue;
        }
        const EntryKind kind = KindOf(path);
        if (kind == EntryKind::Directory)
            continue; // bak, with the kept copies, stays; so does any other directory
        if (kind == EntryKind::File && IsAgentTempName(name)) {
            // Staging never gives a branch file a temporary name: these are the agent's own leftovers.
            remove(path, shown);
            continue;
        }
        const auto it = packed ? packed->find(name) : decltype(packed->end()){};
        if (!packed || it == packed->end() || kind != EntryKind::File) {
            srcPath = path;
            Memo1.Add("kept, not in the uploaded archive: " + shown);
            continue;
        }
        const auto id = IdentityOfEntry(path);
        if (!id || !SameAsArchived(it->second, id->size, id->MtimeSeconds())) {
            srcPath = path;
            Memo1.Add("kept, changed since it was archived (it goes into the next archive): " + shown);
            continue;
        }
        remove(path, shown);
    }
    // The archive leaves only as its kept copy: when that cannot be made it
    // stays where it is (upload.state says it was sent, so it is not sent
    // again) and the next run tries to keep it again.
    auto notKept = [&](const std::string& failure) {
        Memo1.Add("no copy kept in bak, the archive stays in the backup set until one is: " + EscapeName(failure));
        report.Warn("the uploaded archive could not be kept in bak (tried again at the next run): " +
                    EscapeName(failure));
    };
    if (archiveListed) {
        srcPath = archivePath;
        if (OpResult kept = MoveEntry(archivePath, bakArchivePath); kept) {
            Memo1.Add("delete t");
            Memo1.Add(srcPath);
            NoteKeptCopy(bakArchivePath);
        } else {
            notKept(kept.why);
        }
    } else if (OpResult r = CopyFileReplacing(archivePath, bakArchivePath); !r) {
        notKept(r.why);
    } else {
        NoteKeptCopy(bakArchivePath);
    }

    Memo1.Add("");
    Memo1.Add("تم حذف جميع الملفات");
    Memo1.Add("");
}

} // namespace linkhub
