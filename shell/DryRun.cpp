// linkhub --dry-run: the decisions of one run (RunBackupCycle) taken on what
// is there now, each step said as what it would do; the server is only looked
// at (login, listing), the database only read (row counts), and nothing is
// moved, written, sent, recorded or announced.
#include "cycle/ArchiveContents.hpp"
#include "cycle/ArchiverState.hpp"
#include "cycle/BackupSetNames.hpp"
#include "cycle/ListFolder.hpp"
#include "db/Session.hpp"
#include "platform/Error.hpp"
#include "platform/FileIdentity.hpp"
#include "platform/FileOps.hpp"
#include "platform/FreeSpace.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "shell/OperatorTools.hpp"
#include "shell/TMainW.hpp"
#include "transfer/FtpClient.hpp"
#include "transfer/FtpSession.hpp"
#include "transfer/ListingParser.hpp"
#include "transfer/PartOrigin.hpp"

#include <cstdio>
#include <set>

namespace linkhub {

namespace fs = std::filesystem;

namespace {

// The count at which staging stops taking entries (StageLocalFiles).
constexpr std::size_t kStageLimit = 2000;

// Each line is flushed at once, so the report appears line by line even when standard output is a
// pipe or a file.
void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Any error, such as a file removed since it was seen, gives 0, which the upload line then shows
// as the archive's size.
std::uint64_t FileBytes(const std::string& path)
{
    std::error_code ec;
    const auto n = fs::file_size(PathFromUtf8(path), ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Walks Run's decisions in a run's order: the server, the local archive, then Build's staging,
// export and compression. gone_ gathers the names the clean-up would remove, and later steps treat
// those names as already absent.
class DryRun {
public:
    explicit DryRun(TMainW& w) : w_(w) {}

    // True when the run would go ahead without failing.
    bool Run()
    {
        if (w_.settingsRefused()) {
            Say("would not run: the settings were refused at start-up");
            return false;
        }
        // A running archiver counts as a run that goes ahead: doing nothing then is not a failure,
        // so true is returned.
        if (CollectArchiverState(PathFromUtf8(w_.root())).kind == ArchiverState::Kind::Running) {
            Say("would do nothing: the archiver is still running on the backup set");
            return true;
        }
        // The backup directories are required only when a working directory is known; without one,
        // Build reports that it stages nothing.
        if (!w_.workDir.empty())
            w_.RequireRealBackupDirectories();
        // The server is asked before any local decision. When it cannot tell, the run stops here
        // as a failure.
        const std::optional<bool> onServer = ArchiveOnServer();
        if (!onServer)
            return false;
        const std::string archive = w_.workDir + "/backup/" + w_.databaseName + ".r";
        const bool local = IsRegularFile(archive);
        bool uploadedBefore = false;
        if (local) {
            // A state file that cannot be read counts as no confirmed upload, so the archive is
            // then treated as one still to send.
            try {
                uploadedBefore = transfer::WasUploaded(w_.root() + "/upload.state", transfer::ArchiveIdentity(archive));
            } catch (const Error&) {
            }
        }
        // With the archive on the server, a confirmed local copy goes to bak and a new set is
        // built. An unconfirmed local copy makes the run wait, and with no local copy the run only
        // builds.
        if (*onServer) {
            Say("the archive " + w_.databaseName + ".r is on the server (the vendor has not taken it yet)");
            if (local && uploadedBefore) {
                Say("would keep the local archive (its upload was confirmed) in backup/bak and clean up the backup set");
                CleanedUp(archive);
                return Build();
            }
            // Returning without Build keeps the new archive from being compressed to the same
            // backup/<database>.r path that the unsent one holds.
            if (local) {
                Say("would wait: the local archive " + EscapeName(archive) + " is sent once the server's copy is gone");
                return true;
            }
            return Build();
        }
        Say("the archive " + w_.databaseName + ".r is not on the server");
        if (local && uploadedBefore) {
            Say("would keep the local archive (its upload was confirmed) in backup/bak and clean up the backup set");
            CleanedUp(archive);
        } else if (local) {
            const ArchiveConfig& a = w_.config().archive;
            std::string why;
            // The order matters. With a password, an archive that does not open with it is set
            // aside and its name joins gone_, so Build no longer counts it. With no password the
            // run fails, and only then are the upload hours and the upload considered.
            if (a.password && !a.password->empty() && !ArchiveOpensWithPassword(archive, *a.password, why)) {
                Say("would set the local archive aside, it is not one to upload (" + EscapeName(why) + ")");
                gone_.insert(Utf8FromPath(PathFromUtf8(archive).filename()));
            } else if (!a.password || a.password->empty()) {
                Say("the upload would fail: linkhub.conf gives no archive password ([archive] password)");
                return false;
            } else if (const UploadHours& hours = w_.config().ftp.uploadHours;
                       !hours.ContainsTime(w_.clock().NowSeconds())) {
                // As a run does: the archive stays, checked, and nothing is staged beside it.
                Say("would upload nothing now: uploads wait for " + hours.Text() + " ([ftp] upload_hours); " +
                    EscapeName(archive) + " waits for them");
                return true;
            } else {
                Say("would upload " + EscapeName(archive) + " (" + std::to_string(FileBytes(archive)) + " bytes) to " +
                    where_ + remoteDir_ + " as " + w_.databaseName + ".r.part, renamed to " + w_.databaseName +
                    ".r once complete");
                Say("would then keep a copy in backup/bak and remove the archived files from the backup set");
                CleanedUp(archive);
            }
        }
        return Build();
    }

private:
    // What the clean-up after the archive's upload would remove from the
    // backup set (CleanUpBackupSet): the agent's leftovers, and every file
    // the archive holds as it is now; the archive itself goes to bak.
    void CleanedUp(const std::string& archive)
    {
        const std::string backupDir = w_.workDir + "/backup/";
        gone_.insert(Utf8FromPath(PathFromUtf8(archive).filename()));
        std::string why;
        // An entry counts as removed when it is an agent temporary file, or a regular file the
        // archive lists with the same size and modification time. When the archive's entries
        // cannot be read, only temporary files and the archive itself are counted.
        const auto packed = ArchiveEntries(archive, why);
        std::vector<std::string> names;
        // A backup directory that cannot be listed leaves names empty, so only the archive's own
        // name is added.
        try {
            names = ListDirectory(backupDir);
        } catch (const Error&) {
        }
        for (const std::string& name : names) {
            const std::string path = backupDir + name;
            if (KindOf(path) != EntryKind::File)
                continue;
            if (IsAgentTempName(name)) {
                gone_.insert(name);
                continue;
            }
            // When packed is empty, the default iterator is never compared or used, since !packed
            // is tested first.
            const auto it = packed ? packed->find(name) : decltype(packed->end()){};
            if (!packed || it == packed->end())
                continue;
            const auto id = IdentityOfEntry(path);
            if (id && SameAsArchived(it->second, id->size, id->MtimeSeconds()))
                gone_.insert(name);
        }
        Say("then, with the backup set cleaned up:");
    }

    // Whether the archive is on the server; nothing when the server cannot tell.
    std::optional<bool> ArchiveOnServer()
    {
        const FtpConfig& cfg = w_.config().ftp;
        if (const std::string missing = transfer::MissingFtpSetting(cfg); !missing.empty()) {
            Say("the check of the server would fail: " + missing);
            return std::nullopt;
        }
        transfer::FtpClient ftp(LookOnlyFtpConfig(cfg, w_.root()));
        where_ = ftp.Where();
        std::string dir, why;
        if (transfer::OpenCustomerDir(ftp, "cust", "videruve", dir, {}, &why) != transfer::SessionStart::Ready) {
            Say("would stop: the server cannot be used: " + why);
            return std::nullopt;
        }
        remoteDir_ = dir;
        const std::string name = w_.databaseName + ".r";
        bool listed = false;
        // listed records whether the server sent any listing line at all, which decides whether
        // the second listing is tried.
        auto named = [&](std::string_view line) {
            listed = true;
            return transfer::ListingNames(line, name);
        };
        try {
            bool found = false;
            try {
                found = ftp.Scan("*.*", named);
            } catch (const transfer::FtpError& e) {
                // Limit and Deadline errors from the first listing go to the outer catch and end
                // the check. Any other FTP error only lets the bare listing below be tried.
                if (e.kind() == transfer::FtpError::Kind::Limit || e.kind() == transfer::FtpError::Kind::Deadline)
                    throw;
            }
            // The bare listing is tried only when "*.*" found nothing and sent no line. A listing
            // with lines but without the archive is taken as the answer.
            if (!found && !listed)
                found = ftp.Scan("", named);
            ftp.Quit();
            return found;
        } catch (const transfer::FtpError& e) {
            Say("would stop: cannot tell whether the archive is on the server: " + std::string(e.what()));
            return std::nullopt;
        }
    }

    bool BackupSetWaits(const std::string& backupDir)
    {
        std::error_code ec;
        // A directory that cannot be opened gives no entries and so nothing waiting;
        // symlink_status keeps a symbolic link from counting as a file.
        for (const auto& e : fs::directory_iterator(PathFromUtf8(backupDir), ec)) {
            const std::string name = Utf8FromPath(e.path().filename());
            if (gone_.count(name) == 0 && IsArchivedName(name) && !IsAgentTempName(name) &&
                e.symlink_status(ec).type() == fs::file_type::regular)
                return true;
        }
        return false;
    }

    // Staging, export and compression, as a run with no archive to send does them.
    bool Build()
    {
        if (w_.workDir.empty()) {
            Say("would stage nothing: the working directory is not known (no usable client/LocalUp.Dat)");
            return true;
        }
        const std::string backupDir = w_.workDir + "/backup/";
        if (!Room("staging", 0))
            return false;
        // Staging makes the backup directory before it lists the working
        // directory, where it is then one of the entries.
        const bool backupMissing = KindOf(w_.workDir + "/backup") == EntryKind::None;
        if (backupMissing)
            Say("would make " + EscapeName(w_.workDir + "/backup") + " and its bak directory");
        const std::vector<std::string> entries = ListFolder(w_, w_.workDir);
        const auto taken = [&](const std::string& c) {
            return gone_.count(c) == 0 && KindOf(backupDir + c) != EntryKind::None;
        };
        std::size_t moves = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string& name = entries[i];
            const std::string src = w_.workDir + "/" + name;
            // Entries from index kStageLimit - 1 on are reported as left. Of 2100 entries, the
            // first 1999 are weighed and the last 101 wait for the next run.
            if (i + 1 >= kStageLimit) {
                Say("would leave for the next run (more than " + std::to_string(kStageLimit - 1) +
                    " entries): " + EscapeName(src));
                continue;
            }
            const EntryKind kind = KindOf(src);
            if (kind == EntryKind::Directory)
                continue;
            if (kind == EntryKind::Special) {
                Say("would leave in place, not a file: " + EscapeName(src));
                continue;
            }
            std::string as = name;
            // A reserved name is always staged under a distinct one. taken treats names in gone_
            // as free, since the clean-up would have removed them by then.
            if (IsReservedName(name, w_.databaseName)) {
                as = DistinctName(name, w_.databaseName, taken);
            } else if (taken(name)) {
                // A file of the same archived name still waiting in the backup set keeps the
                // working copy in place; other clashes are staged under a distinct name.
                if (IsArchivedName(name) && KindOf(backupDir + name) == EntryKind::File && gone_.count(name) == 0) {
                    Say("would leave in place, " + EscapeName(name) +
                        " still waits in the backup set: " + EscapeName(src));
                    continue;
                }
                as = DistinctName(name, w_.databaseName, taken);
            }
            ++moves;
            Say("would stage " + EscapeName(src) + " into the backup set" +
                (as == name ? std::string() : " as " + EscapeName(as)));
        }
        // An existing backup directory listed alone gives 1. When backup is missing it is not yet
        // listed, so the added 1 stands for it: an empty working directory then also gives 1,
        // while one file gives 2 and a build.
        const bool waits = BackupSetWaits(backupDir);
        // A run builds when staging listed more than the backup directory
        // itself, or when files of an earlier run wait for their archive.
        if (entries.size() + (backupMissing ? 1 : 0) <= 1 && !waits) {
            Say("would stage nothing and build no archive: the working directory " + EscapeName(w_.workDir) +
                " holds nothing new");
            return true;
        }
        if (moves == 0 && waits)
            Say("the backup set still holds files of an earlier run");
        return Export(backupDir) && Compress(backupDir);
    }

    bool Export(const std::string& backupDir)
    {
        const Config& c = w_.config();
        const char* kind = w_.dbKind == 1 ? "oracle" : "mysql";
        db::Session s;
        db::ConfigureBranchSession(s, w_.dbKind, w_.databaseName, c.mysql, c.oracle);
        if (!s.Password) {
            Say(std::string("the export would fail: no ") + kind + " password in linkhub.conf");
            return false;
        }
        std::string counts;
        // Counting the two tables only reads the database. A count cell with no data leaves "?" in
        // the message, and the remaining rows are fetched to the end before the next query.
        try {
            for (const char* table : {"gnledger", "items"}) {
                auto rows = s.Open(std::string("select count(*) from ") + table);
                std::string n = "?";
                if (rows->Fetch()) {
                    const db::Cell cell = rows->At(0);
                    if (cell.data)
                        n.assign(cell.data, cell.size);
                }
                while (rows->Fetch()) {
                }
                counts += std::string(counts.empty() ? "" : ", ") + table + " " + n + " rows";
            }
        } catch (const std::exception& e) {
            Say(std::string("the export would fail: ") + e.what());
            return false;
        }
        // Disconnect is reached only after both counts. Any std::exception from a query or fetch
        // has already returned false.
        s.Disconnect();
        Say("would export gnledger and items of the " + std::string(kind) + " database " + w_.databaseName + " (" +
            counts + ") into " + EscapeName(backupDir + "gnledger.cds") + " and " +
            EscapeName(backupDir + "items.cds"));
        return true;
    }

    bool Compress(const std::string& backupDir)
    {
        const ArchiveConfig& a = w_.config().archive;
        const std::string archive = backupDir + w_.databaseName + ".r";
        // The password is checked here too, for a run that had no archive to handle. The command
        // shown masks it as five asterisks.
        if (!a.password || a.password->empty()) {
            Say("the compression would fail: linkhub.conf gives no archive password ([archive] password)");
            return false;
        }
        const auto program = FindProgram(a.program, w_.root());
        if (!program) {
            Say("the compression would fail: " + a.program + " is neither in " + w_.root() + " nor on PATH");
            return false;
        }
        Say("would start the archiver: " + *program + " a -p***** " + EscapeName(archive) + " " +
            EscapeName(backupDir + "*.cds") + " (the archive is sent by the next run)");
        return true;
    }

    bool Room(const std::string& step, std::uint64_t estimate)
    {
        std::string why;
        const auto free = FreeBytes(PathFromUtf8(w_.workDir), why);
        // need is min_free_mb in bytes plus the step's estimate, so the default 200 gives
        // 209715200. When free space cannot be found the step goes ahead, and the message rounds
        // free bytes down to whole MB.
        const std::uint64_t need = static_cast<std::uint64_t>(w_.config().archive.minFreeMb) * 1024 * 1024 + estimate;
        if (free && *free < need) {
            Say("would not start " + step + ": " + std::to_string(*free / (1024 * 1024)) + " MB free, min_free_mb is " +
                std::to_string(w_.config().archive.minFreeMb));
            return false;
        }
        return true;
    }

    TMainW& w_;
    std::string where_;
    std::string remoteDir_;
    std::set<std::string> gone_; // names in the backup set the clean-up would remove
};

} // namespace

int RunDryRun(const Options& options)
{
    // TMainW starts with a default Config and a front end that shows nothing. ReadAgentSettings
    // then reads the agent's settings, and anything it throws ends the dry run as a start-up
    // failure.
    RealClock clock(options.timeScale);
    NullFrontEnd ui;
    TMainW w(options.home, Config{}, clock, ui);
    Say("dry run: nothing is moved, written, sent or recorded");
    try {
        ReadAgentSettings(w, options);
    } catch (const std::exception& e) {
        Say(std::string("start-up would fail: ") + e.what());
        return kExitRunError;
    }
    Say("database " + w.databaseName + ", working directory " + w.workDir);
    // Run's false and any exception it lets through both give kExitRunError; only a run that would
    // go ahead exits with kExitOk.
    try {
        return DryRun(w).Run() ? kExitOk : kExitRunError;
    } catch (const std::exception& e) {
        Say(std::string("the run would stop: ") + e.what());
        return kExitRunError;
    }
}

} // namespace linkhub
