/*
 * Moves branch archives from an FTP customer directory into a local store through a journal kept
 * in the catalog. Start, which must run before CollectOnce, picks the customer and intake
 * directories and decides between claiming by rename and taking files in place. Each pass settles
 * interrupted Claiming rows, lists and claims new archives, then drives every open journal row
 * through Advance on one or more workers, each with its own FTP session. Every stage change is
 * saved before the next step, so a restart resumes from the saved stage: Claiming, Claimed,
 * Downloaded, Verified, Stored, Done, with Gone, Retry, duplicate and quarantine as side exits.
 */
#include "fleet/Intake.hpp"

#include "fleet/ArchiveVerify.hpp"
#include "fleet/Names.hpp"
#include "fleet/Sha256.hpp"
#include "platform/Durable.hpp"
#include "platform/Error.hpp"
#include "transfer/FtpClient.hpp"
#include "transfer/ListingParser.hpp"

#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace linkhub::fleet {

namespace fs = std::filesystem;
using transfer::FtpClient;
using transfer::FtpError;

namespace {

// 20261213T153800Z: sorts by time, readable, no characters an FTP server or a
// file system minds.
std::string UtcStamp(std::int64_t seconds)
{
    // gmtime_r fills the local tm rather than a shared static one, so workers on several threads
    // can stamp names at once; the result is UTC whatever the host's zone.
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string RandomHex(int digits)
{
    // One generator, seeded once, serves every thread; the mutex serializes draws because
    // mt19937_64 keeps state between calls. Each digit takes the low 4 bits of its own draw, so 8
    // digits cost 8 draws.
    static std::mutex mutex;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(mutex);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits; ++i)
        out += hex[rng() & 15];
    return out;
}

std::string WithoutTrailingSlash(std::string dir)
{
    // Keeps a lone "/" intact: "/a/b//" becomes "/a/b" and "/" stays "/". Callers append their own
    // "/" where a directory is meant.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

void RemoveQuietly(const fs::path& file)
{
    // The error_code overload turns a missing file or a failed removal into nothing rather than an
    // exception.
    std::error_code ec;
    fs::remove(file, ec);
}

// Makes `dir` (and its parents) and syncs the parent, so the new entry stays.
void MakeDurableDir(const fs::path& dir)
{
    // An existing directory returns at once without a sync; only a newly made one syncs its
    // parent.
    if (fs::is_directory(dir))
        return;
    fs::create_directories(dir);
    SyncDirectory(dir.parent_path());
}

// Whether `path` is a directory the session can enter; the session is back in `home` afterwards.
bool IsRemoteDir(FtpClient& ftp, const std::string& path, const std::string& home)
{
    // The trailing "/" asks the server for a directory. Only a Directory-kind error means "not a
    // directory"; any other failure, such as a lost connection, propagates to the caller.
    try {
        ftp.ChangeDir(path + "/");
    } catch (const FtpError& e) {
        if (e.kind() != FtpError::Kind::Directory)
            throw;
        return false;
    }
    // Returning to `home` leaves the caller's working directory as it was before the probe.
    ftp.ChangeDir(home + "/");
    return true;
}

} // namespace

// The closure verifies a whole file on disk under the given ratio limit and maps the outcome's
// fields one to one onto a Verdict.
Verifier ArchiveCheck(std::uint64_t maxRatio)
{
    return [maxRatio](const fs::path& archive, const std::string& password) {
        VerifyLimits limits;
        limits.maxRatio = maxRatio;
        const VerifyOutcome o = VerifyArchive(archive, password, limits);
        return Verdict{o.ok, o.reason, o.gnledgerRows, o.itemsRows};
    };
}

// tailBytes tells Intake how much of the file's end to fetch before downloading; make wraps a
// StreamVerify in the StreamCheck interface that Advance feeds chunk by chunk.
StreamVerifier ArchiveStreamCheck(std::uint64_t maxRatio)
{
    class Check : public StreamCheck {
    public:
        Check(std::int64_t size, std::string tail, const std::string& password, const VerifyLimits& limits)
            : verify_(static_cast<std::uint64_t>(size), std::move(tail), password, limits)
        {
        }
        void Feed(const char* data, std::size_t n) override { verify_.Feed(data, n); }
        std::optional<Verdict> Finish() override
        {
            // No outcome means the streamed check could not decide; Advance then verifies the
            // finished spool file instead.
            const auto o = verify_.Finish();
            if (!o)
                return std::nullopt;
            return Verdict{o->ok, o->reason, o->gnledgerRows, o->itemsRows};
        }

    private:
        StreamVerify verify_;
    };
    StreamVerifier s;
    s.tailBytes = StreamVerify::kTailBytes;
    s.make = [maxRatio](std::int64_t size, std::string tail, const std::string& password) {
        VerifyLimits limits;
        limits.maxRatio = maxRatio;
        return std::unique_ptr<StreamCheck>(std::make_unique<Check>(size, std::move(tail), password, limits));
    };
    return s;
}

// One FTP session plus the streamed verdict of its latest download; Ftp() connects lazily, so
// after a Disconnect the next use reconnects.
struct Intake::Worker {
    explicit Worker(const FtpConfig& config) : ftp(config) {}
    FtpClient& Ftp()
    {
        if (!ftp.Connected())
            ftp.Connect();
        return ftp;
    }
    FtpClient ftp;
    // The verdict of the check made while a claim downloaded, for the bytes of that hash.
    struct Streamed {
        std::int64_t claim = 0;
        std::string sha256;
        Verdict verdict;
    };
    // Reset when a download starts and swapped out when Downloaded is handled; claim id and hash
    // together keep one claim's verdict from ever standing for other bytes.
    std::optional<Streamed> streamed;
};

// Without a clock, wall-clock seconds are used; a worker count below 1 is raised to 1. main_ does
// not connect until its Ftp() is first called.
Intake::Intake(IntakeSettings settings, Catalog& catalog, Verifier verify, Log log, std::function<std::int64_t()> now)
    : settings_(std::move(settings)), catalog_(catalog), verify_(std::move(verify)), log_(std::move(log)),
      now_(std::move(now))
{
    if (!now_)
        now_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    if (settings_.workers < 1)
        settings_.workers = 1;
    main_ = std::make_unique<Worker>(settings_.ftp);
}

Intake::~Intake() = default;

void Intake::Start()
{
    for (const char* dir : {"store", "spool", "quarantine"})
        MakeDurableDir(settings_.home / dir);
    FtpClient& ftp = main_->Ftp();
    const std::string login = ftp.CurrentDir();
    customerDir_ = WithoutTrailingSlash(
        settings_.directory.starts_with("/") ? settings_.directory : transfer::JoinRemote(login, settings_.directory));
    ftp.ChangeDir(customerDir_ + "/");
    // The intake directory is a sibling of the customer directory, e.g. "/home/u/cust" gives
    // "/home/u/cust-fleet-intake".
    intakeDir_ = customerDir_ + "-fleet-intake";
    ftp.MakeDir(intakeDir_);
    // Whether the intake directory can be entered afterwards decides the mode; a Directory-kind
    // failure means renaming is off, any other error aborts Start.
    try {
        ftp.ChangeDir(intakeDir_ + "/");
        byRename_ = true;
    } catch (const FtpError& e) {
        if (e.kind() != FtpError::Kind::Directory)
            throw;
        byRename_ = false;
    }
    // Every later step expects the session to sit in the customer directory.
    ftp.ChangeDir(customerDir_ + "/");
    if (byRename_)
        log_("intake: claiming archives by renaming them from " + customerDir_ + " into " + intakeDir_);
    else
        log_("intake: the server allows no directory " + intakeDir_ + "; taking archives in place from " +
             customerDir_ + ", their size and modification time checked again before each is deleted");
}

void Intake::Save(JournalRow& row)
{
    // Every stage change goes through here, so updatedAt always reflects the last persisted step.
    row.updatedAt = now_();
    catalog_.UpdateJournal(row);
}

void Intake::Event(const std::string& branch, const std::string& kind, const std::string& text)
{
    catalog_.RecordEvent({now_(), branch, kind, text});
    // An empty branch, as for mode changes, logs the text without a "branch: " prefix.
    log_((branch.empty() ? std::string() : branch + ": ") + text);
}

std::string Intake::StoredName(const JournalRow& row) const
{
    // Uses the current time, not the receive time: a digest starting "abcdef012345…" at 15:38:00
    // UTC on 13 Dec 2026 gives "20261213T153800Z-abcdef012345.r".
    return UtcStamp(now_()) + "-" + row.sha256.substr(0, 12) + ".r";
}

void Intake::RecordDuplicate(JournalRow& row, const ArchiveRow& known)
{
    // A duplicate stores no file, so its path stays empty; row counts come from the known archive.
    // The row moves to Stored so the next step still deletes the remote copy.
    ArchiveRow dup;
    dup.branch = row.branch;
    dup.receivedAt = dup.verifiedAt = now_();
    dup.bytes = row.remoteSize;
    dup.sha256 = row.sha256;
    dup.gnledgerRows = known.gnledgerRows;
    dup.itemsRows = known.itemsRows;
    dup.outcome = Outcome::Duplicate;
    dup.reason = "the same bytes as archive " + std::to_string(known.id) + " (" + known.path + ")";
    row.outcome = Outcome::Duplicate;
    row.stage = Stage::Stored;
    row.updatedAt = now_();
    catalog_.CommitArchive(dup, row);
    Event(row.branch, "duplicate", "duplicate: " + dup.reason);
}

void Intake::ClaimListed(PassReport& report)
{
    FtpClient& ftp = main_->Ftp();
    ftp.ChangeDir(customerDir_ + "/");
    // Only names BranchOfArchive or BranchOfUpload accept are kept; every other listing entry is
    // ignored.
    std::vector<std::string> archives;
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> uploads;
    ftp.Scan("", [&](std::string_view line) {
        const auto name = transfer::ListedName(line);
        if (!name)
            return false;
        if (BranchOfArchive(*name))
            archives.push_back(*name);
        else if (BranchOfUpload(*name))
            uploads.emplace_back(*name, transfer::ListedSize(line));
        return false;
    });
    // Counts every listed archive, including ones already taken in place and still awaiting
    // deletion.
    report.waiting = static_cast<int>(archives.size());

    // Uploads in progress are never touched; how long each has run, and
    // whether it still grows, is kept.
    std::vector<UploadSeen> seen;
    // Age comes from the remote modification time: mtime 400 at now 1000 gives 600 seconds; an
    // unknown mtime or a clock ahead of ours gives 0.
    for (const auto& [name, bytes] : uploads) {
        const auto mtime = main_->Ftp().ModificationTime(customerDir_ + "/" + name);
        const std::int64_t now = now_();
        seen.push_back({*BranchOfUpload(name), mtime ? std::max<std::int64_t>(0, now - *mtime) : 0, bytes});
    }
    catalog_.RecordUploads(seen, now_());
    report.uploading = static_cast<int>(seen.size());

    // In place, a file already claimed is still listed until it is deleted. (A
    // renamed claim left its name free: a file there now is the branch's next one.)
    std::set<std::string> open;
    for (const auto& row : catalog_.OpenJournal())
        if (row.inPlace)
            open.insert(row.remotePath);

    for (const auto& name : archives) {
        // Stopping between files leaves every claim made so far saved and the rest for a later
        // pass.
        if (Stopping())
            return;
        const std::string remote = customerDir_ + "/" + name;
        if (open.count(remote))
            continue;
        JournalRow row;
        row.branch = *BranchOfArchive(name);
        row.remotePath = remote;
        row.createdAt = row.updatedAt = now_();
        FtpClient& f = main_->Ftp();
        if (byRename_) {
            // The stamp and 8 random hex digits keep two claims of the same file name apart inside
            // the intake directory.
            row.claimedPath = intakeDir_ + "/" + UtcStamp(row.createdAt) + "-" + RandomHex(8) + "-" + name;
            // The journal row exists before the rename, so a crash between the two leaves a row
            // that the Claiming case settles at the start of the next pass.
            row.id = catalog_.BeginClaim(row);
            try {
                f.Rename(remote, row.claimedPath);
                row.stage = Stage::Claimed;
                Save(row);
                log_(row.branch + ": claimed " + name);
                continue;
            } catch (const FtpError& e) {
                if (e.kind() != FtpError::Kind::Rename)
                    throw;
                // The source having neither a size nor being a directory means it vanished;
                // otherwise the server refuses renames, and byRename_ stays false for this and
                // every later file of this Intake.
                if (!f.Size(remote) && !IsRemoteDir(f, remote, customerDir_)) {
                    // Gone between the listing and the rename.
                    row.stage = Stage::Gone;
                    Save(row);
                    continue;
                }
                byRename_ = false;
                Event("", "mode",
                      "intake: the server refused to rename " + remote + " (" + e.what() +
                          "); taking archives in place from now on, their size and modification "
                          "time checked again before each is deleted");
            }
        }
        // In place: what the file is now, to be checked again before deleting it.
        const auto size = f.Size(remote);
        row.inPlace = true;
        row.claimedPath = remote;
        // -1 records an unknown size or mtime; Stored compares the same way, so a file whose
        // values were unknown then and now still matches.
        row.remoteSize = size.value_or(-1);
        row.remoteMtime = f.ModificationTime(remote).value_or(-1);
        // A row already begun before a refused rename keeps its id; only a fresh in-place claim is
        // begun here.
        if (row.id == 0)
            row.id = catalog_.BeginClaim(row);
        row.stage = Stage::Claimed;
        Save(row);
        log_(row.branch + ": taking " + name + " in place");
    }
}

void Intake::Advance(Worker& worker, JournalRow& row)
{
    // The spool file is named by journal id, e.g. id 42 gives spool/42.r, so a partial download
    // survives a restart and resumes.
    const fs::path spool = settings_.home / "spool" / (std::to_string(row.id) + ".r");
    switch (row.stage) {
    case Stage::Claiming: {
        // The rename may or may not have happened before the crash.
        FtpClient& ftp = worker.Ftp();
        // For a renamed claim, a file at claimedPath proves the rename happened; otherwise a file
        // still at remotePath is renamed now. In place both paths are the same, so only the second
        // test applies.
        if (!row.inPlace && ftp.Size(row.claimedPath)) {
            row.stage = Stage::Claimed;
        } else if (ftp.Size(row.remotePath)) {
            if (!row.inPlace)
                ftp.Rename(row.remotePath, row.claimedPath);
            row.stage = Stage::Claimed;
        } else {
            row.stage = Stage::Gone;
        }
        Save(row);
        return;
    }
    case Stage::Retry:
        // Restarts at attempt 1 and forgets the first hash, so two fresh downloads are compared
        // again.
        row.stage = Stage::Claimed;
        row.attempt = 1;
        row.firstSha256.clear();
        Save(row);
        return;
    case Stage::Claimed: {
        FtpClient& ftp = worker.Ftp();
        const auto size = ftp.Size(row.claimedPath);
        if (!size) {
            if (!IsRemoteDir(ftp, row.claimedPath, customerDir_)) {
                Event(row.branch, "gone", "the claimed " + row.claimedPath + " is no longer on the server");
                row.stage = Stage::Gone;
                Save(row);
                return;
            }
            // Nothing to download or delete: a directory is no archive.
            ArchiveRow bad;
            bad.branch = row.branch;
            bad.receivedAt = bad.verifiedAt = now_();
            bad.outcome = Outcome::Bad;
            bad.reason = "the server holds a directory under the archive's name, not a file";
            row.outcome = Outcome::Bad;
            row.reason = bad.reason;
            row.stage = Stage::Done;
            row.updatedAt = now_();
            catalog_.CommitArchive(bad, row);
            Event(row.branch, "bad", "quarantined: " + bad.reason + " (" + row.claimedPath + ")");
            return;
        }
        row.remoteSize = *size;
        std::int64_t offset = 0;
        std::error_code ec;
        // Resume point is the spool's size capped at the remote size; e.g. 300 MB spooled of 1 GB
        // resumes at 300 MB, the hash first rehashing those 300 MB from disk.
        if (fs::exists(spool, ec))
            offset = std::min<std::int64_t>(static_cast<std::int64_t>(fs::file_size(spool)), *size);
        Sha256 sha;
        if (offset > 0)
            sha.UpdateFromFile(spool, static_cast<std::uint64_t>(offset));
        // Cleared before any new bytes arrive, so a verdict from an earlier claim cannot survive a
        // failed download.
        worker.streamed.reset();
        std::unique_ptr<StreamCheck> check = StartStreamCheck(ftp, row, offset);
        DownloadProgress progress{row.branch, offset, *size, 0, false};
        const auto started = std::chrono::steady_clock::now();
        auto lastShown = started;
        ftp.Download(
            row.claimedPath, spool, offset,
            [&](const char* data, std::size_t n) {
                sha.Update(data, n);
                if (check)
                    check->Feed(data, n);
                progress.bytes += static_cast<std::int64_t>(n);
                const auto now = std::chrono::steady_clock::now();
                // Progress reports at most every 500 ms during the transfer, then once more with
                // done set.
                if (onProgress_ && now - lastShown >= std::chrono::milliseconds(500)) {
                    lastShown = now;
                    progress.seconds = std::chrono::duration<double>(now - started).count();
                    onProgress_(progress);
                }
            },
            *size);
        // Both syncs precede saving Downloaded, so that stage is never recorded for bytes not yet
        // on disk.
        SyncFile(spool);
        SyncDirectory(spool.parent_path());
        if (onProgress_) {
            progress.done = true;
            progress.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            onProgress_(progress);
        }
        row.sha256 = sha.HexDigest();
        if (check)
            if (auto verdict = check->Finish())
                worker.streamed = Worker::Streamed{row.id, row.sha256, std::move(*verdict)};
        row.stage = Stage::Downloaded;
        Save(row);
        return;
    }
    case Stage::Downloaded: {
        if (!fs::exists(spool)) {
            // A missing spool with a Bad outcome and an existing quarantine file means the move
            // finished but the commit did not; control falls through to commit it. Otherwise the
            // file is downloaded again.
            if (row.outcome == Outcome::Bad && !row.storedPath.empty() && fs::exists(settings_.home / row.storedPath)) {
                // Moved to quarantine; the commit did not happen.
            } else {
                row.stage = Stage::Claimed;
                Save(row);
                return;
            }
        } else if (const auto known = catalog_.GoodArchiveBySha(row.sha256)) {
            RecordDuplicate(row, *known);
            RemoveQuietly(spool);
            return;
        } else {
            // Throwing leaves the row at Downloaded and the spool file in place; Process logs it
            // and counts a failure.
            const auto password = settings_.passwordOf ? settings_.passwordOf(row.branch) : std::nullopt;
            if (!password)
                throw Error("no archive password is set for branch " + row.branch +
                            " ([archive] password or passwords_file); its archive waits in the spool");
            // The check made during the download stands for exactly the
            // bytes of this hash; a bad verdict is confirmed on the file.
            std::optional<Worker::Streamed> streamed;
            streamed.swap(worker.streamed);
            // Only an ok streamed verdict for this claim and hash is reused; a missing or failing
            // one sends the spool file through verify_, so every Bad verdict comes from the full
            // file check.
            const Verdict verdict = streamed && streamed->claim == row.id && streamed->sha256 == row.sha256 &&
                                            streamed->verdict.ok
                                        ? std::move(streamed->verdict)
                                        : verify_(spool, *password);
            if (verdict.ok) {
                row.outcome = Outcome::Good;
                row.reason.clear();
                row.gnledgerRows = verdict.gnledgerRows;
                row.itemsRows = verdict.itemsRows;
                // storedPath is relative to the home directory and fixed before the Verified step
                // moves the file there.
                row.storedPath = (fs::path("store") / row.branch / StoredName(row)).string();
                row.stage = Stage::Verified;
                Save(row);
                return;
            }
            if (row.attempt < 2) {
                // A bad transfer and a bad archive look alike: a second download tells.
                log_(row.branch + ": the archive does not verify (" + verdict.reason + "); downloading it again");
                row.firstSha256 = row.sha256;
                row.reason = verdict.reason;
                row.attempt = 2;
                row.sha256.clear();
                RemoveQuietly(spool);
                row.stage = Stage::Claimed;
                Save(row);
                return;
            }
            // Equal hashes on both downloads mean the branch really sent these bytes; different
            // ones point at the transfer, and the row waits as Retry.
            if (row.sha256 != row.firstSha256) {
                Event(row.branch, "retry",
                      "two downloads of a bad archive differ: a transfer failed; nothing deleted, the next pass "
                      "tries again (" +
                          verdict.reason + ")");
                RemoveQuietly(spool);
                row.reason = verdict.reason;
                row.stage = Stage::Retry;
                Save(row);
                return;
            }
            // The branch sent these bytes: keep them aside and free its name.
            row.outcome = Outcome::Bad;
            row.reason = verdict.reason;
            row.storedPath = (fs::path("quarantine") / row.branch / StoredName(row)).string();
            // Saving the Bad outcome and quarantine path before the move lets the Downloaded case
            // recognise a quarantined file after a crash.
            Save(row);
            MakeDurableDir((settings_.home / row.storedPath).parent_path());
            MoveDurably(spool, settings_.home / row.storedPath);
        }
        ArchiveRow bad;
        bad.branch = row.branch;
        bad.path = row.storedPath;
        bad.receivedAt = bad.verifiedAt = now_();
        bad.bytes = row.remoteSize;
        bad.sha256 = row.sha256;
        bad.outcome = Outcome::Bad;
        bad.reason = row.reason;
        // Stored makes the next step delete the remote file, freeing the branch's name.
        row.stage = Stage::Stored;
        row.updatedAt = now_();
        catalog_.CommitArchive(bad, row);
        Event(row.branch, "bad", "quarantined as " + row.storedPath + ": " + row.reason);
        return;
    }
    case Stage::Verified: {
        const fs::path target = settings_.home / row.storedPath;
        // commit_ makes the hash check and the commit one step across workers, so two claims of
        // the same bytes cannot both be stored as Good.
        std::lock_guard commit(commit_);
        if (const auto known = catalog_.GoodArchiveBySha(row.sha256)) {
            // Another claim stored these bytes since the download was checked.
            if (fs::exists(spool))
                RemoveQuietly(spool);
            else if (known->path != row.storedPath)
                RemoveQuietly(target);
            RecordDuplicate(row, *known);
            return;
        }
        // A spool file is moved into place; a target already present means a crash came after the
        // move; with neither, the row downloads again from attempt 1.
        if (fs::exists(spool)) {
            MakeDurableDir(target.parent_path());
            MoveDurably(spool, target);
        } else if (!fs::exists(target)) {
            Event(row.branch, "lost",
                  "the verified download of " + row.claimedPath + " is missing from the spool; downloading it again");
            row.stage = Stage::Claimed;
            row.attempt = 1;
            Save(row);
            return;
        }
        ArchiveRow good;
        good.branch = row.branch;
        good.path = row.storedPath;
        good.receivedAt = good.verifiedAt = now_();
        good.bytes = row.remoteSize;
        good.sha256 = row.sha256;
        good.gnledgerRows = row.gnledgerRows;
        good.itemsRows = row.itemsRows;
        good.outcome = Outcome::Good;
        row.stage = Stage::Stored;
        row.updatedAt = now_();
        catalog_.CommitArchive(good, row);
        log_(row.branch + ": stored " + row.storedPath + " (" + std::to_string(row.remoteSize) + " bytes, gnledger " +
             (row.gnledgerRows ? std::to_string(*row.gnledgerRows) : "-") + " rows, items " +
             (row.itemsRows ? std::to_string(*row.itemsRows) : "-") + " rows)");
        return;
    }
    case Stage::Stored: {
        FtpClient& ftp = worker.Ftp();
        // In place, the file is deleted only if its size and mtime still match what was taken; a
        // changed file is left and, no longer open in the journal, is claimed anew on the next
        // listing.
        if (row.inPlace) {
            const auto size = ftp.Size(row.claimedPath);
            const auto mtime = ftp.ModificationTime(row.claimedPath);
            if (size && (*size != row.remoteSize || mtime.value_or(-1) != row.remoteMtime)) {
                Event(row.branch, "changed",
                      row.claimedPath + " changed on the server since it was taken; left there, taken anew next pass");
            } else if (size) {
                ftp.Delete(row.claimedPath);
            }
        } else {
            try {
                ftp.Delete(row.claimedPath);
            } catch (const FtpError& e) {
                // NotFound is tolerated because a crash after the delete and before the save
                // replays this step.
                if (!e.NotFound())
                    throw;
            }
        }
        RemoveQuietly(spool);
        row.stage = Stage::Done;
        Save(row);
        return;
    }
    case Stage::Done:
    case Stage::Gone: return;
    }
}

std::unique_ptr<StreamCheck> Intake::StartStreamCheck(FtpClient& ftp, const JournalRow& row, std::int64_t offset)
{
    // The streamed check needs the file's last tailBytes up front: e.g. remoteSize 10000 and
    // tailBytes 4096 fetch from 5904.
    const StreamVerifier& s = settings_.streamCheck;
    // A resumed download's first part is in the file already: that one is checked after.
    if (!s.make || offset > 0 || row.remoteSize <= static_cast<std::int64_t>(s.tailBytes))
        return nullptr;
    const auto password = settings_.passwordOf ? settings_.passwordOf(row.branch) : std::nullopt;
    if (!password)
        return nullptr;
    const std::int64_t from = row.remoteSize - static_cast<std::int64_t>(s.tailBytes);
    std::string tail;
    tail.reserve(s.tailBytes);
    try {
        ftp.Fetch(
            row.claimedPath, from,
            [&](const char* data, std::size_t n) {
                // More than asked for is no tail of this file.
                if (tail.size() + n <= s.tailBytes)
                    tail.append(data, n);
            },
            row.remoteSize);
    } catch (const FtpError& e) {
        // A lost connection is rethrown so Process disconnects the session; any other failure only
        // skips the streamed check.
        if (e.kind() == FtpError::Kind::Lost)
            throw;
        log_(row.branch + ": the end of " + row.claimedPath + " could not be read first (" + e.what() +
             "); the archive is checked after its download");
        return nullptr;
    }
    // A chunk that would overflow the tail was dropped, so a short tail here means no streamed
    // check.
    if (tail.size() != s.tailBytes)
        return nullptr;
    return s.make(row.remoteSize, std::move(tail), *password);
}

void Intake::Process(Worker& worker, JournalRow row, PassReport& report)
{
    // One mutex, shared by every worker thread, guards the pass report.
    static std::mutex reportMutex;
    try {
        // The loop below stops at Retry, so a row saved as Retry gets one step first to move it
        // back to Claimed.
        if (row.stage == Stage::Retry)
            Advance(worker, row);
        while (!Stopping() && row.stage != Stage::Done && row.stage != Stage::Gone && row.stage != Stage::Retry)
            Advance(worker, row);
    } catch (const std::exception& e) {
        // After a lost connection the session is dropped so the worker's next Ftp() reconnects;
        // the row keeps its last saved stage for the next pass.
        if (const auto* f = dynamic_cast<const FtpError*>(&e); f && f->kind() == FtpError::Kind::Lost)
            worker.ftp.Disconnect();
        const std::string line = row.branch + ": " + e.what() + " (the claim waits at stage " + StageName(row.stage) +
                                 ")";
        log_(line);
        std::lock_guard lock(reportMutex);
        ++report.failed;
        report.problems.push_back(line);
        return;
    }
    std::lock_guard lock(reportMutex);
    // Rows left at Claimed or earlier because of Stopping count in no tally.
    if (row.stage == Stage::Retry) {
        ++report.retried;
        report.problems.push_back(row.branch + ": " + row.reason);
    } else if (row.stage == Stage::Done) {
        if (row.outcome == Outcome::Good)
            ++report.stored;
        else if (row.outcome == Outcome::Duplicate)
            ++report.duplicates;
        else {
            ++report.quarantined;
            report.problems.push_back(row.branch + ": " + row.reason);
        }
    }
}

PassReport Intake::CollectOnce()
{
    PassReport report;
    // Claims cut short before the rename first: the listing would show their files again.
    for (auto& row : catalog_.OpenJournal())
        if (row.stage == Stage::Claiming)
            Process(*main_, row, report);
    try {
        ClaimListed(report);
    } catch (const std::exception& e) {
        // A failed listing does not end the pass: it is counted, the main session is dropped, and
        // open journal rows are still processed.
        const std::string line = std::string("listing ") + customerDir_ + ": " + e.what();
        log_(line);
        ++report.failed;
        report.problems.push_back(line);
        main_->ftp.Disconnect();
    }
    // Re-read after claiming so new claims join; threads = min(workers, rows), e.g. 4 workers and
    // 2 rows give 2 threads, and one thread runs inline on the main worker.
    const auto rows = catalog_.OpenJournal();
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(settings_.workers), rows.size());
    if (threads <= 1) {
        for (const auto& row : rows)
            if (!Stopping())
                Process(*main_, row, report);
    } else {
        // The atomic index hands each row to exactly one thread; thread 0 reuses the already
        // connected main worker, the others open their own session and quit it when done.
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                std::unique_ptr<Worker> own;
                Worker* worker = main_.get();
                if (t != 0) {
                    own = std::make_unique<Worker>(settings_.ftp);
                    worker = own.get();
                }
                for (std::size_t i = next++; i < rows.size() && !Stopping(); i = next++)
                    Process(*worker, rows[i], report);
                if (own)
                    own->ftp.Quit();
            });
        for (auto& thread : pool)
            thread.join();
    }
    return report;
}

} // namespace linkhub::fleet
