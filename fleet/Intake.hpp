#pragma once
// Taking the branches' archives off the FTP server without ever losing or
// duplicating one.
//
// One pass: finish every claim the journal holds (a crash or a cut
// connection leaves some at any stage), list the customer directory, claim
// each `<branch>.r` (the claim written before the rename into the fleet's
// intake directory), then for each claim: download into the spool (resumed,
// SHA-256 while it streams, size checked, synced), verify, store under
// store/<branch>/ (synced), commit, and only then delete the claimed file on
// the server. A bad archive is downloaded a second time: the same bytes are
// quarantined and deleted remotely; different bytes were a bad transfer, and
// nothing is deleted.
//
// A server that refuses the rename is worked in place: the file's size and
// modification time are recorded when it is taken, and both must still hold
// just before it is deleted.
#include "fleet/Catalog.hpp"
#include "transfer/FtpConfig.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace linkhub::transfer {
class FtpClient;
}

namespace linkhub::fleet {

// What the archive check found, as the intake needs it.
struct Verdict {
    bool ok = false;
    std::string reason; // why not, for a person
    std::optional<std::int64_t> gnledgerRows, itemsRows;
};
// Checks the whole archive at `archive` with `password`.
using Verifier = std::function<Verdict(const std::filesystem::path& archive, const std::string& password)>;

// The archive check done while an archive downloads (the real one is
// StreamVerify): fed every byte in order; Finish, after the last, gives the
// verdict on those bytes, or nothing when the file must be checked after all.
class StreamCheck {
public:
    virtual ~StreamCheck() = default;
    virtual void Feed(const char* data, std::size_t n) = 0;
    virtual std::optional<Verdict> Finish() = 0;
};
struct StreamVerifier {
    // How much of the archive's end the check needs before its first byte.
    std::size_t tailBytes = 0;
    // Made with the archive's size, its last bytes (up to tailBytes) and the password.
    std::function<std::unique_ptr<StreamCheck>(std::int64_t size, std::string tail, const std::string& password)> make;
};

struct IntakeSettings {
    FtpConfig ftp;
    // The customer directory, below the login directory unless it starts with "/".
    std::string directory = "public_html/cust/videruve";
    // The fleet's own directory: store/, spool/, quarantine/ (the catalog beside them).
    std::filesystem::path home;
    int workers = 1;
    // The archive password of a branch; nothing when none is set for it.
    std::function<std::optional<std::string>(const std::string& branch)> passwordOf;
    // When set, an archive larger than its tail is checked as it downloads;
    // a good verdict then spares the check of the file (a bad one is
    // confirmed on the file).
    StreamVerifier streamCheck;
};

struct PassReport {
    int stored = 0;
    int duplicates = 0;
    int quarantined = 0;
    int retried = 0; // two different downloads of a bad archive: left for the next pass
    int failed = 0;  // a step failed (server, disk): the claim waits at its stage
    int uploading = 0;
    int waiting = -1; // archives the listing showed in the customer directory (-1: no listing)
    std::vector<std::string> problems;
    // Everything listed was taken, and taken well.
    bool AllCollected() const { return quarantined == 0 && retried == 0 && failed == 0; }
};

// A download as it moves, for a progress line.
struct DownloadProgress {
    std::string branch;
    std::int64_t bytes = 0;
    std::int64_t total = 0;
    double seconds = 0;
    bool done = false;
};

// The real archive check (fleet/ArchiveVerify.hpp) with the ratio cap of the settings.
Verifier ArchiveCheck(std::uint64_t maxRatio);
// The same check as the archive downloads.
StreamVerifier ArchiveStreamCheck(std::uint64_t maxRatio);

class Intake {
public:
    using Log = std::function<void(const std::string& line)>;
    Intake(IntakeSettings settings, Catalog& catalog, Verifier verify, Log log, std::function<std::int64_t()> now = {});
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // Connects, finds the customer directory, makes the intake directory and
    // decides the mode (logged). Throws FtpError when the server or the
    // directory cannot be reached; the store's directories are made here too.
    void Start();
    // Rename mode (true) or in place (false), once Start has run.
    bool ClaimsByRename() const { return byRename_; }
    PassReport CollectOnce();

    void OnProgress(std::function<void(const DownloadProgress&)> onProgress) { onProgress_ = std::move(onProgress); }
    // Asks a running pass to stop between steps.
    void RequestStop() { stop_ = true; }
    // A pass also stops between steps once `flag` is set (a stop signal's flag).
    void StopWhen(const std::atomic<bool>& flag) { stopFlag_ = &flag; }

    const std::string& CustomerDir() const { return customerDir_; }
    const std::string& IntakeDir() const { return intakeDir_; }

private:
    struct Worker;
    void ClaimListed(PassReport& report);
    void Process(Worker& worker, JournalRow row, PassReport& report);
    void Advance(Worker& worker, JournalRow& row);
    std::unique_ptr<StreamCheck> StartStreamCheck(transfer::FtpClient& ftp, const JournalRow& row, std::int64_t offset);
    void Save(JournalRow& row);
    void Event(const std::string& branch, const std::string& kind, const std::string& text);
    // Commits `row` as a duplicate of the stored `known` (same bytes) and says so.
    void RecordDuplicate(JournalRow& row, const ArchiveRow& known);
    std::string StoredName(const JournalRow& row) const;

    IntakeSettings settings_;
    Catalog& catalog_;
    Verifier verify_;
    Log log_;
    std::function<std::int64_t()> now_;
    std::function<void(const DownloadProgress&)> onProgress_;
    bool Stopping() const { return stop_ || (stopFlag_ && *stopFlag_); }
    std::atomic<bool> stop_{false};
    const std::atomic<bool>* stopFlag_ = nullptr;
    std::atomic<bool> byRename_{true};
    std::string customerDir_;
    std::string intakeDir_;
    std::unique_ptr<Worker> main_;
    // Workers may hold the same bytes (two branches, or one branch twice):
    // the check for a stored copy and the commit go together.
    std::mutex commit_;
};

} // namespace linkhub::fleet
