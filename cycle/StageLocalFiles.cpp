#include "cycle/ArchiveContents.hpp"
#include "cycle/KeptCopies.hpp"
#include "platform/AtomicFile.hpp"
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
    bakDir = backupDir + "bak";
    if (OpResult r = MakeDirectory(bakDir); !r)
        Memo1.Add(r.why);

    const std::vector<std::string> entries = ListFolder(*this, workDir);
    stagedCount = 0;
    for (const std::string& entry : entries) {
        stagedCount = stagedCount + 1;
        if (stagedCount >= kStageLimit)
            continue;
        const std::string name = Trim(entry);
        lastFileName = name;
        srcPath = workDir + "/" + name;
        dstPath = backupDir + name;
        Memo1.Add(srcPath);
        // Directories (backup itself among them) stay where they are.
        if (IsDirectory(srcPath))
            continue;
        if (OpResult r = MoveEntry(srcPath, dstPath); !r) {
            Memo1.Add("not moved, left in place: " + r.why);
            report.Warn("files could not be moved into the backup set (the log names them)");
        }
    }

    Memo2.Clear();
    Memo2.Add(lastFileName);
    Memo2.SaveToFile(root() + "/" + "zfilnm.txt");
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
    Memo2.LoadFromFile(zfilnm);
    const std::string recorded = Memo2.FirstLine();
    if (!recorded.empty()) {
        // The name becomes part of a path in bak: one that could lead out of
        // it was not written by staging and is not used.
        if (recorded.find('/') != std::string::npos || recorded.find('\0') != std::string::npos)
            Memo1.Add("ignored: " + zfilnm + " names no plain file name");
        else
            lastFileName = recorded;
    }
    // Each upload keeps its own copy; it is the archive itself, moved into
    // bak at the end (one rename), unless the archive is not where it should be.
    bakArchivePath = FreeKeptCopyPath(workDir + "/" + "backup" + "/" + "bak", lastFileName, clock().NowSeconds());

    backupDir = workDir + "/" + "backup";

    // Only what the uploaded archive holds may go: a staged file that the
    // archiver did not take (it packs the *.cds files) or that arrived after
    // the archive was built has never left this machine. When the archive
    // cannot be read, only the files the archiver's pattern takes count.
    const std::string archiveName = std::filesystem::path(archivePath).filename().string();
    std::string why;
    const std::optional<std::set<std::string>> packed = ArchiveEntryNames(archivePath, why);
    if (!packed)
        Memo1.Add("cannot read the archive's contents (" + why + "): only *.cds files are deleted");
    auto inArchive = [&](const std::string& name) {
        if (packed)
            return packed->count(name) > 0;
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".cds") == 0;
    };

    const std::vector<std::string> entries = ListFolder(*this, backupDir);
    bool archiveListed = false;
    auto remove = [&](const std::string& path) {
        srcPath = path;
        // bak (and any other directory) refuses deletion: the kept copies survive.
        const bool directory = IsDirectory(srcPath);
        OpResult r = directory ? OpResult{} : RemoveFile(srcPath);
        Memo1.Add("delete t");
        Memo1.Add(srcPath);
        if (!r)
            Memo1.Add("not deleted: " + r.why);
    };
    for (const std::string& entry : entries) {
        const std::string name = Trim(entry);
        const std::string path = backupDir + "/" + name;
        if (name == archiveName && backupDir + "/" + name == archivePath) {
            archiveListed = true; // the archive goes last: until then it proves what was sent
            continue;
        }
        if (IsDirectory(path) || inArchive(name) || IsAtomicTempName(name)) {
            remove(path);
        } else {
            srcPath = path;
            Memo1.Add("kept, not in the uploaded archive: " + path);
        }
    }
    if (archiveListed) {
        srcPath = archivePath;
        if (OpResult kept = MoveEntry(archivePath, bakArchivePath); kept) {
            Memo1.Add("delete t");
            Memo1.Add(srcPath);
        } else {
            Memo1.Add("no copy kept in bak: " + kept.why);
            remove(archivePath);
        }
    } else if (OpResult r = CopyFileReplacing(archivePath, bakArchivePath); !r) {
        Memo1.Add("no copy kept in bak: " + r.why);
    }

    Memo1.Add("");
    Memo1.Add("تم حذف جميع الملفات");
    Memo1.Add("");
}

} // namespace linkhub
