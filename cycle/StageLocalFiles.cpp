#include "cycle/ArchiveContents.hpp"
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

// Staging moves what the branch left in the working directory into the backup
// set; clean-up empties the backup set after an upload, keeping a copy of the
// uploaded archive in bak.
namespace linkhub {

namespace {

// The count at which staging stops taking entries: the 2000th entry listed and
// every one after it wait for the next run, so at most 1,999 are taken.
constexpr std::int32_t kStageLimit = 2000;

// Blanks and control characters off both ends, as the folder view's names were trimmed.
std::string Trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

// Points the folder view at `dir` and returns the names it lists. A directory
// that is not there lists nothing (the view then shows it empty).
std::vector<std::string> ListFolder(TMainW& w, const std::string& dir)
{
    w.edSizeFilter.SetText(Trim(dir));
    std::string folder = Trim(w.edSizeFilter.text);
    if (!folder.empty() && folder.back() != '/')
        folder += "/";
    std::vector<std::string> names;
    if (!folder.empty() && IsDirectory(folder)) {
        // Moving the view lets the window handle its pending events once.
        w.ui().ProcessMessages();
        try {
            names = ListDirectory(folder);
        } catch (const FileError& e) {
            w.Memo1.Add(e.what());
        }
    }
    w.ShellList.folder = folder;
    w.ShellList.items = names;
    if (w.ShellList.changed)
        w.ShellList.changed();
    return names;
}

} // namespace

void TMainW::RequireRealBackupDirectories()
{
    // Through a link the backup set would be another directory's files: they
    // would be archived, uploaded and deleted. Nothing is moved then.
    for (const std::string& dir : {workDir + "/" + "backup", workDir + "/" + "backup" + "/" + "bak"}) {
        const EntryKind kind = KindOf(dir);
        if (kind != EntryKind::Directory && kind != EntryKind::None)
            throw Error(EscapeName(dir) + " is not a directory (a link or a file): the backup run stops, nothing is moved");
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
        const auto taken = [&](const std::string& candidate) { return KindOf(backupDir + candidate) != EntryKind::None; };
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
            Memo1.Add("staged under another name, " + EscapeName(name) + " is in the backup set already: " +
                      EscapeName(other));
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
        report.Warn("the uploaded archive could not be kept in bak (tried again at the next run): " + EscapeName(failure));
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
