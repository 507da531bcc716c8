#include "cycle/ArchiveContents.hpp"
#include "platform/Paths.hpp"
#include "cycle/ArchiverState.hpp"
#include "cycle/BackupSetNames.hpp"
#include "platform/Error.hpp"
#include "platform/FileOps.hpp"
#include "platform/FreeSpace.hpp"
#include "shell/TMainW.hpp"
#include "transfer/PartOrigin.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace linkhub {

namespace {

// Dataset files an earlier run staged or exported but never archived (its
// export or its archiver failed): they wait in the backup set, and this run
// must build the archive for them even when the working directory is empty.
bool BackupSetWaits(const std::string& workDir)
{
    if (workDir.empty())
        return false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(PathFromUtf8(workDir + "/backup"), ec)) {
        // Hidden dataset files are archived like the others; links never are.
        const std::string name = Utf8FromPath(e.path().filename());
        if (IsArchivedName(name) && !IsAgentTempName(name) &&
            e.symlink_status(ec).type() == std::filesystem::file_type::regular)
            return true;
    }
    return false;
}
std::uint64_t SizeOf(const std::filesystem::directory_entry& e)
{
    std::error_code ec;
    const auto n = e.is_regular_file(ec) ? e.file_size(ec) : 0;
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

// What compression will read: the dataset files of the backup set.
std::uint64_t BackupSetBytes(const std::string& workDir)
{
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(PathFromUtf8(workDir + "/backup"), ec)) {
        const std::string name = Utf8FromPath(e.path().filename());
        if (IsArchivedName(name))
            total += SizeOf(e);
    }
    return total;
}

// The export rewrites the tables' dataset files; the last ones written (kept
// inside the backup set until clean-up) are the best guess of their size.
std::uint64_t LastExportBytes(const std::string& workDir)
{
    std::uint64_t total = 0;
    for (const char* table : {"gnledger.cds", "items.cds"}) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(PathFromUtf8(workDir + "/backup/" + table), ec);
        if (!ec)
            total += static_cast<std::uint64_t>(n);
    }
    return total;
}

} // namespace

bool TMainW::RoomFor(const std::string& step, std::uint64_t estimate)
{
    if (workDir.empty())
        return true; // the step itself says why it cannot run
    std::string why;
    const std::optional<std::uint64_t> free = FreeBytes(PathFromUtf8(workDir), why);
    if (!free) {
        Memo1.Add(why);
        return true; // not knowing is no reason to stop a backup
    }
    const std::uint64_t mb = 1024 * 1024;
    const std::uint64_t needed = static_cast<std::uint64_t>(config_.archive.minFreeMb) * mb + estimate;
    if (*free >= needed)
        return true;
    const std::string text = "not enough free space for " + step + ": " + std::to_string(*free / mb) + " MB free, " +
                             std::to_string((needed + mb - 1) / mb) + " MB needed ([archive] min_free_mb " +
                             std::to_string(config_.archive.minFreeMb) + " + " +
                             std::to_string((estimate + mb - 1) / mb) + " MB the step writes)";
    Memo1.Add("no " + step + ": " + text);
    report.Fail(step, text);
    return false;
}

void TMainW::LogRunError(const std::string& what) { Memo1.Add("run stopped by an error: " + what); }

void TMainW::BuildArchiveIfStaged()
{
    const bool staged = stagedCount > 1;
    if (!staged && !BackupSetWaits(workDir))
        return;
    if (!staged)
        Memo1.Add("the backup set still holds files of an earlier run");
    report.Enter("export");
    if (!RoomFor("export", std::max(LastExportBytes(workDir), runRecord.exportBytes)))
        return;
    ExportDatabase();
    runRecord.exportBytes = LastExportBytes(workDir);
    report.Enter("compression");
    // The archive is at most about the size of what it packs.
    if (!RoomFor("compression", BackupSetBytes(workDir)))
        return;
    CompressBackupSet();
}

void TMainW::SetAsideForeignArchive()
{
    const ArchiveConfig& archive = config().archive;
    if (!archive.password || archive.password->empty())
        return; // the upload says the password is missing; nothing can be checked
    std::string why;
    if (ArchiveOpensWithPassword(archivePath, *archive.password, why))
        return;
    // Not ours, or damaged: never sent, never deleted; the run builds a new one.
    SetArchiveAside(archivePath, why);
}

std::string TMainW::SetArchiveAside(const std::string& path, const std::string& why)
{
    const std::filesystem::path p = PathFromUtf8(path);
    const std::string dir = Utf8FromPath(p.parent_path()) + "/";
    const std::string name = Utf8FromPath(p.filename());
    const std::string aside = DistinctName(name, databaseName,
                                           [&](const std::string& c) { return KindOf(dir + c) != EntryKind::None; });
    if (OpResult r = MoveEntry(path, dir + aside); !r)
        throw Error("the archive " + EscapeName(path) + " is not one to upload (" + why +
                    ") and cannot be set aside: " + r.why);
    Memo1.Add("the archive is not one to upload (" + EscapeName(why) + "): set aside as " + EscapeName(dir + aside));
    report.Warn("the archive was not one to upload (" + EscapeName(why) + "): set aside as " + EscapeName(aside));
    return dir + aside;
}

bool TMainW::ArchiveWasUploaded()
{
    try {
        return transfer::WasUploaded(root() + "/" + "upload.state", transfer::ArchiveIdentity(archivePath));
    } catch (const Error&) {
        return false;
    }
}

void TMainW::KeepUploadedArchive()
{
    Memo1.Add("the archive was uploaded already: it is kept, not sent again");
    report.Enter("clean-up");
    CleanUpBackupSet();
    PruneKeptCopies();
}

void TMainW::RunBackupCycle()
{
    Memo1.Add("start slide show");
    Memo1.Add("");
    List.Add("first start");

    if (settingsRefused()) {
        Memo1.Add("no run: the settings were refused at start-up");
        report.Fail("start-up", "the settings were refused: the database name in client/LocalUp.Dat is not usable");
        return;
    }

    // While the archiver works on the backup set nothing else may touch it:
    // no staging, no export, no second archiver, no upload of an archive
    // that may be replaced before clean-up reads it.
    const ArchiverState archiver = CollectArchiverState(PathFromUtf8(root()));
    if (archiver.kind == ArchiverState::Kind::Running) {
        Memo1.Add("the archiver is still running");
        return;
    }
    if (archiver.kind == ArchiverState::Kind::Finished && archiver.result.exit != 0 &&
        archiver.result.ended != archiverFailureReported) {
        archiverFailureReported = archiver.result.ended;
        if (archiver.result.exit == kArchiverExitLeftOut && IsRegularFile(workDir + "/backup/" + databaseName + ".r"))
            Memo1.Add("the archiver left files out of the archive (archiver.log names them)" +
                      (archiver.error.empty() ? std::string() : ": " + EscapeName(archiver.error)));
        else
            Memo1.Add("the archiver failed: exit status " + std::to_string(archiver.result.exit) +
                      (archiver.error.empty() ? std::string() : ": " + EscapeName(archiver.error)));
    }

    if (!workDir.empty())
        RequireRealBackupDirectories();

    remoteState = kRemoteUnreachable;
    report.Enter("check");
    CheckInternet();

    if (remoteState == kRemoteUnreachable)
        Memo1.Add("no internet");

    if (remoteState == kRemoteNoArchive) {
        Memo1.Add("file not exist on internet");
        archivePath = workDir + "/" + "backup" + "/" + databaseName + ".r";
        const bool sentAlready = IsRegularFile(archivePath) && ArchiveWasUploaded();
        if (sentAlready)
            KeepUploadedArchive();
        if (!sentAlready && IsRegularFile(archivePath))
            SetAsideForeignArchive();
        const UploadHours& hours = config().ftp.uploadHours;
        const bool sendNow = hours.ContainsTime(clock().NowSeconds());
        if (!sentAlready && IsRegularFile(archivePath) && !sendNow) {
            // The archive stays as it is, checked, until a run inside the hours.
            Memo1.Add("local file exist");
            report.uploadWaits = "uploads wait for " + hours.Text() + " ([ftp] upload_hours)";
            Memo1.Add(report.uploadWaits);
        }
        if (!sentAlready && IsRegularFile(archivePath) && sendNow) {
            Memo1.Add("local file exist");
            uploadResult = kUploadNotSent;
            report.Enter("upload");
            UploadArchive();
            if (uploadResult == kUploadDone) {
                report.uploaded = true;
                report.uploadArchive = Utf8FromPath(PathFromUtf8(archivePath).filename());
                std::error_code ec;
                report.uploadBytes = static_cast<std::uint64_t>(
                    std::filesystem::file_size(PathFromUtf8(archivePath), ec));
                try {
                    transfer::RecordUploaded(root() + "/" + "upload.state", transfer::ArchiveIdentity(archivePath));
                } catch (const Error& e) {
                    Memo1.Add(std::string("cannot record that the archive was uploaded: ") + e.what());
                }
                report.Enter("clean-up");
                CleanUpBackupSet();
                PruneKeptCopies();
            }
        }
        if (!IsRegularFile(archivePath)) {
            Memo1.Add("not exist local file");
            report.Enter("staging");
            if (RoomFor("staging", 0)) {
                StageLocalFiles();
                clock().Sleep(3000);
                BuildArchiveIfStaged();
            }
        }
    }

    if (remoteState == kRemoteHasArchive) {
        Memo1.Add("file exist on internet");
        archivePath = workDir + "/" + "backup" + "/" + databaseName + ".r";
        if (IsRegularFile(archivePath) && ArchiveWasUploaded())
            KeepUploadedArchive();
        if (IsRegularFile(archivePath)) {
            Memo1.Add("start upload");
        } else {
            Memo1.Add("file not exist");
            report.Enter("staging");
            if (RoomFor("staging", 0)) {
                StageLocalFiles();
                clock().Sleep(3000);
                BuildArchiveIfStaged();
            }
        }
    }
}

} // namespace linkhub
