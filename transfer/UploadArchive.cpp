#include "shell/TMainW.hpp"
#include "platform/Paths.hpp"
#include "cycle/BackupSetNames.hpp"
#include "transfer/ArchiveMacCheck.hpp"
#include "transfer/FtpClient.hpp"
#include "transfer/FtpSession.hpp"
#include "transfer/ListingParser.hpp"
#include "transfer/PartOrigin.hpp"

#include <filesystem>

namespace linkhub {

using transfer::FtpClient;
using transfer::FtpError;

namespace {

// The server does not know SIZE (it is no command of the original protocol):
// the listing has to tell instead.
bool SizeUnknown(const FtpError& e)
{
    return e.Refused() && (e.reply() == 500 || e.reply() == 502 || e.reply() == 504);
}

// Whether the server shows `path`: SIZE 213, or a listing line naming it
// (its bare name, or exactly the path asked for). 450/550 to either means
// absent; any other failure travels as FtpError.
bool RemoteFileExists(FtpClient& ftp, const std::string& path, const std::string& name, TextLines& list)
{
    try {
        if (ftp.Size(path))
            return true;
    } catch (const FtpError& e) {
        if (!SizeUnknown(e))
            throw;
    }
    try {
        return ftp.Scan(path, [&](std::string_view line) {
            transfer::KeepListingLine(list, line);
            return transfer::ListingNames(line, name, path);
        });
    } catch (const FtpError& e) {
        if (!e.NotFound())
            throw;
    }
    return false;
}

// The size of `path` as the server shows it: SIZE, or where the server does
// not know SIZE, the listing line naming it. Nothing when it is absent; any
// other failure travels as FtpError.
std::optional<std::int64_t> RemoteSize(FtpClient& ftp, const std::string& path, const std::string& name)
{
    try {
        return ftp.Size(path);
    } catch (const FtpError& e) {
        if (!SizeUnknown(e))
            throw;
    }
    bool listed = false;
    std::optional<std::int64_t> size;
    try {
        // Read to its end: a listing stopped early costs the session.
        ftp.Scan(path, [&](std::string_view line) {
            if (!listed && transfer::ListingNames(line, name, path)) {
                listed = true;
                size = transfer::ListedSize(line);
            }
            return false;
        });
    } catch (const FtpError& e) {
        if (!e.NotFound())
            throw;
    }
    if (listed && !size)
        throw FtpError(FtpError::Kind::Transfer, 0,
                       "the server knows no SIZE, and its listing of " + path + " on " + ftp.Where() +
                           " shows no size");
    return size;
}

} // namespace

void TMainW::UploadArchive()
{
    Memo1.Add("");
    Memo1.Add("now upload");
    Memo1.Add("connet to internet");
    const std::unique_ptr<transfer::StageSession> session = StartFtpStage("upload", [&] { Memo1.Add("cnnected"); });
    if (!session)
        return;
    FtpClient& ftp = session->client;
    const std::string& dir = session->dir;
    const std::string& why = session->why;
    switch (session->start) {
    case transfer::SessionStart::NoConnection:
        report.noConnection = true;
        report.detail = why;
        Memo1.Add("bad connection");
        LogFileDetail(why);
        clock().Sleep(1000);
        ftp.Disconnect();
        return;
    case transfer::SessionStart::NoDirectory:
        Memo1.Add(dir);
        Memo1.Add("directory not exist");
        LogFileDetail(why);
        report.Fail("upload", "the customer directory cannot be entered: " + why);
        clock().Sleep(1000);
        clock().Sleep(1000);
        ftp.Disconnect();
        return;
    case transfer::SessionStart::Ready:
        Memo1.Add("move to alpha");
        Memo1.Add(dir);
        break;
    }
    const std::string here = ftp.CurrentDir();
    const std::string archive = databaseName + ".r";
    const std::string remotePath = transfer::JoinRemote(here, archive);
    List.Clear();
    Memo1.Add(remotePath);
    Memo1.Add(archive);
    bool exists = false;
    try {
        exists = RemoteFileExists(ftp, remotePath, archive, List);
    } catch (const FtpError& e) {
        // Not knowing is no licence to write: try again next run.
        Memo1.Add("cannot tell whether the archive is on the server: " + std::string(e.what()));
        clock().Sleep(1000);
        ftp.Disconnect();
        return;
    }
    if (exists) {
        Memo1.Add("file exist before");
        clock().Sleep(1000);
        ftp.Disconnect();
        ui().ShowMessage("file exist");
        return;
    }
    Memo1.Add("check file exist");

    uploadResult = kUploadStarted;
    Memo1.Add("start upload");
    // The archive goes to a temporary name and takes its own name only when
    // the server holds all of it, so that name never shows a partial file.
    const std::string partPath = remotePath + ".part";
    const std::string stateFile = root() + "/" + "upload.state";
    const std::string identity = transfer::ArchiveIdentity(uploadPath);
    std::error_code ec;
    const auto localSize = static_cast<std::int64_t>(std::filesystem::file_size(PathFromUtf8(uploadPath), ec));
    if (ec)
        throw MakeFileError("cannot read the archive to upload", uploadPath, ec.value());
    std::int64_t offset = 0;
    if (const auto partial = RemoteSize(ftp, partPath, archive + ".part")) {
        if (*partial > localSize) {
            Memo1.Add("restart upload: the server holds more than the archive");
        } else if (!transfer::PartIsFrom(stateFile, identity)) {
            Memo1.Add("restart upload: the part on the server is not of this archive");
        } else {
            offset = *partial;
            Memo1.Add("resume upload at byte " + std::to_string(offset) + " of " + std::to_string(localSize));
        }
    }
    // A part of another archive stays on the server until the server takes
    // the STOR that replaces it, so the record names this archive only from
    // the first byte sent on: a run that ends before (STOR refused, the
    // connection lost, the agent killed) leaves no record that would let the
    // next run append this archive's bytes to another's.
    bool recordPending = false;
    std::string recordError;
    auto restartRecord = [&] {
        transfer::RecordPartOrigin(stateFile, "none");
        recordPending = true;
    };
    if (offset == 0)
        restartRecord();
    // The entries' authentication codes are checked on the bytes as they are
    // sent, so the archive is read once; the bytes a resumed upload does not
    // send again are read here for the check alone.
    const std::optional<std::string>& password = config().archive.password;
    // The check runs beside the transfer, on a thread of its own.
    std::unique_ptr<transfer::MacCheckBeside> check;
    auto startCheck = [&](std::int64_t from) {
        check.reset();
        if (!password || password->empty())
            return; // the archiver cannot have encrypted it either; nothing to check against
        auto codes = std::make_unique<transfer::ArchiveMacCheck>(uploadPath, *password);
        if (from > 0)
            codes->TakeFromFile(uploadPath, from);
        check = std::make_unique<transfer::MacCheckBeside>(std::move(codes));
    };
    const std::function<void(const char*, std::size_t)> onSent = [&](const char* p, std::size_t n) {
        if (recordPending) {
            recordPending = false;
            try {
                transfer::RecordPartOrigin(stateFile, identity);
            } catch (const std::exception& e) {
                recordError = e.what(); // no record: the next run sends the archive whole
            }
        }
        if (check)
            check->Take(p, n);
    };
    startCheck(offset);
    if (offset < localSize || localSize == 0) {
        try {
            ftp.Upload(PathFromUtf8(uploadPath), partPath, offset, onSent);
        } catch (const FtpError& e) {
            // Some servers never append (proftpd's stock AllowStoreRestart
            // off: 451 to APPE onto an existing file). Resuming there would
            // fail on every run; sending the whole archive again does not.
            if (offset == 0 || !e.Refused())
                throw;
            Memo1.Add("restart upload: the server refuses to append (" + std::to_string(e.reply()) + ")");
            startCheck(0);
            restartRecord();
            ftp.Upload(PathFromUtf8(uploadPath), partPath, 0, onSent);
        }
    }
    if (!recordError.empty())
        Memo1.Add("cannot record which archive the part on the server holds: " + recordError);
    // A late archiver may have replaced the archive while it was being sent.
    if (transfer::ArchiveIdentity(uploadPath) != identity)
        throw Error("the archive " + uploadPath + " changed while it was uploaded; it is sent again at the next run");
    const auto held = RemoteSize(ftp, partPath, archive + ".part");
    if (!held || *held != localSize)
        throw FtpError(FtpError::Kind::Transfer, 0,
                       "upload of " + archive + " to " + ftp.Where() + " is incomplete: the server holds " +
                           (held ? std::to_string(*held) : std::string("no")) + " bytes of " + partPath +
                           ", the archive has " + std::to_string(localSize));
    // A damaged archive keeps its temporary name on the server (the vendor
    // never takes it) and is kept here, aside, for a person to look at.
    if (std::string bad; check && !check->Finish(bad)) {
        ftp.Disconnect();
        const std::string aside = SetArchiveAside(uploadPath, "its content is damaged: " + bad);
        report.Fail("upload", "the archive was damaged and is set aside as " + EscapeName(aside) +
                                  "; the next archive is built anew");
        uploadResult = kUploadNotSent;
        return;
    }
    // Every server lets RNTO replace an existing name: look first.
    if (RemoteSize(ftp, remotePath, archive)) {
        Memo1.Add("file exist before");
        clock().Sleep(1000);
        ftp.Disconnect();
        ui().ShowMessage("file exist");
        return;
    }
    ftp.Rename(partPath, remotePath);
    // A server may answer 250 to the rename without renaming, or keep fewer
    // bytes than it took: the archive counts as uploaded, and may be cleaned
    // up here, only once its own name holds all of it.
    const auto landed = RemoteSize(ftp, remotePath, archive);
    if (!landed || *landed != localSize)
        throw FtpError(FtpError::Kind::Rename, 0,
                       "the server on " + ftp.Where() + " answered the rename of " + partPath + " to " + remotePath +
                           ", yet " +
                           (landed ? "holds " + std::to_string(*landed) + " bytes there"
                                   : std::string("shows no such file")) +
                           ", the archive has " + std::to_string(localSize) + ": nothing is deleted here");
    Memo1.Add("ok done");
    uploadResult = kUploadDone;
    ftp.Quit();
    ftp.Disconnect();
    clock().Sleep(2000);
    Memo1.Add("ok closed ");
}

} // namespace linkhub
