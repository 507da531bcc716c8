#pragma once
// What the collector knows and must not forget: the branches, every archive
// it took (good, bad or a duplicate), the intake journal that makes each step
// survive a crash, events, restore tests.
//
// The intake talks only to this interface, so another database (a shared one
// for several collectors) can take the SQLite file's place. Every method is a
// transaction of its own and durable when it returns: the intake deletes a
// remote file only after the commit that stored it has returned.
// Times are seconds since 1970, UTC.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace linkhub::fleet {

// Where one claimed file stands. Each stage is written before the step that
// follows it begins; a restart picks every unfinished row up where it stands.
enum class Stage {
    Claiming,   // the claim is written; the rename into the intake directory may or may not have happened
    Claimed,    // the file is in the intake directory (or, in place, its size and time recorded): download it
    Downloaded, // the spool file is complete, its SHA-256 recorded: verify it
    Verified,   // good; the name in the store is chosen: move it there and commit
    Stored,     // committed to the catalog (stored, duplicate or quarantined): delete the remote file
    Done,       // the remote file is gone: nothing left to do
    Retry,      // two downloads of a bad archive differed: nothing deleted, the next pass downloads again
    Gone,       // the remote file vanished before it was taken (nothing stored, nothing to delete)
};
const char* StageName(Stage stage);
std::optional<Stage> StageFromName(const std::string& name);

enum class Outcome { Good, Bad, Duplicate };
const char* OutcomeName(Outcome outcome);
std::optional<Outcome> OutcomeFromName(const std::string& name);

struct JournalRow {
    std::int64_t id = 0;
    std::string branch;
    std::string remotePath;  // where the branch put it: <customer dir>/<branch>.r
    std::string claimedPath; // where the fleet took it: in the intake directory, or remotePath in place
    bool inPlace = false;    // the server refused the rename: size and time are checked again before deleting
    Stage stage = Stage::Claiming;
    std::int64_t remoteSize = -1;  // the server's size (-1 until known)
    std::int64_t remoteMtime = -1; // the server's modification time (-1 when the server gives none)
    int attempt = 1;               // the download: 2 after a bad first one
    std::string sha256;            // of the current download
    std::string firstSha256;       // of a first download that was bad
    std::string reason;            // why it is bad (empty when good)
    Outcome outcome = Outcome::Good;
    std::string storedPath; // relative to the fleet's directory, once chosen
    std::optional<std::int64_t> gnledgerRows, itemsRows;
    std::int64_t archiveId = 0; // the archives row it became
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
};

struct ArchiveRow {
    std::int64_t id = 0;
    std::string branch;
    std::string path; // relative to the fleet's directory; empty for a duplicate
    std::int64_t receivedAt = 0;
    std::int64_t bytes = 0;
    std::string sha256;
    std::optional<std::int64_t> gnledgerRows, itemsRows;
    std::int64_t verifiedAt = 0;
    Outcome outcome = Outcome::Good;
    std::string reason; // why bad; for a duplicate, which archive it repeats
    std::optional<std::int64_t> prunedAt;
};

struct BranchSummary {
    std::string branch;
    std::optional<ArchiveRow> lastGood;
    std::optional<std::int64_t> lastFailureAt;
    std::string lastFailureReason;
    std::int64_t lastFailureArchive = 0;        // the archives row of the last failure
    std::int64_t versions = 0;                  // good archives kept
    std::optional<std::int64_t> uploadingSince; // a .part was seen, first at this time (by its age)
    std::int64_t uploadSeenAt = 0;              // when the .part was last seen
    std::optional<std::int64_t> partBytes;      // its size in the last listing, when the listing gives one
    std::int64_t partGrewAt = 0;                // when it was last seen growing (0: no .part)
    // When its newest archives came in, good, bad or repeated: newest first,
    // at most kRecentArchives.
    std::vector<std::int64_t> recentArchives;
    std::optional<std::int64_t> mutedUntil; // set by the vendor: no alerts until then
    std::string muteReason;
    // The newest restore test of any of its archives.
    std::optional<bool> lastRestoreOk;
    std::int64_t lastRestoreAt = 0;
    std::string lastRestoreDetail;
    std::optional<std::int64_t> lastRestoreMs; // how long it took (unknown for tests before that was kept)
    std::int64_t lastRestoreArchive = 0;
    // The state the alerts last told about (empty: none yet).
    std::string alertedState;
    // ok, failing or never collected: what its archives alone say (the full
    // state, with time and uploads, is fleet/BranchState.hpp's).
    std::string State() const;
};

// Archives looked at to learn a branch's rhythm: 7 gaps.
inline constexpr std::size_t kRecentArchives = 8;

// A .part in the customer directory, as one listing showed it.
struct UploadSeen {
    std::string branch;
    std::int64_t ageSeconds = 0;       // by its modification time (0 when the server gives none)
    std::optional<std::int64_t> bytes; // the listing's size, when it gives one
};

struct EventRow {
    std::int64_t at = 0;
    std::string branch; // empty: the fleet as a whole
    std::string kind;
    std::string text;
};

struct RestoreTestRow {
    std::int64_t archiveId = 0;
    std::int64_t at = 0;
    bool ok = false;
    std::string detail;
    std::optional<std::int64_t> durationMs; // nothing for tests recorded before durations were kept
};

class Catalog {
public:
    virtual ~Catalog() = default;

    // Writes a claim in stage Claiming and returns its id.
    virtual std::int64_t BeginClaim(JournalRow row) = 0;
    // Writes the row's stage and fields as they are now.
    virtual void UpdateJournal(const JournalRow& row) = 0;
    // Every row not yet Done or Gone, oldest first.
    virtual std::vector<JournalRow> OpenJournal() = 0;
    virtual std::optional<JournalRow> JournalEntry(std::int64_t id) = 0;

    // A good archive of that hash already stored (pruned ones count too: the
    // branch sent the same bytes again).
    virtual std::optional<ArchiveRow> GoodArchiveBySha(const std::string& sha256) = 0;
    // In one transaction: the archives row, the journal row (its archiveId
    // set from the new row), the branch's last good or last failure.
    // Returns the new archive's id.
    virtual std::int64_t CommitArchive(ArchiveRow archive, JournalRow journal) = 0;
    virtual std::vector<ArchiveRow> ArchivesOf(const std::string& branch) = 0;
    virtual std::optional<ArchiveRow> Archive(std::int64_t id) = 0;
    // A re-check of a stored archive.
    virtual void RecordVerification(std::int64_t archiveId, std::int64_t at, bool ok, const std::string& reason) = 0;
    virtual void MarkPruned(std::int64_t archiveId, std::int64_t at) = 0;

    // The branches whose .part the listing showed; every other branch has no
    // upload running. A .part whose size changed since the last listing grew
    // now; one seen for the first time (or without a size) last grew at its
    // modification time.
    virtual void RecordUploads(const std::vector<UploadSeen>& uploads, std::int64_t now) = 0;
    virtual void EnsureBranch(const std::string& branch, std::int64_t now) = 0;
    virtual std::vector<BranchSummary> Branches() = 0;

    // Mutes a branch until `until` (false: no such branch), or ends that.
    virtual bool Mute(const std::string& branch, std::int64_t until, const std::string& reason, std::int64_t now) = 0;
    virtual bool Unmute(const std::string& branch, std::int64_t now) = 0;
    // The states the alerts have told about, branch by branch.
    virtual void RecordAlertedStates(const std::vector<std::pair<std::string, std::string>>& states) = 0;
    // Small facts of the collector itself (the day of the last digest, ...).
    virtual std::optional<std::string> Fact(const std::string& name) = 0;
    virtual void SetFact(const std::string& name, const std::string& value) = 0;

    virtual void RecordEvent(const EventRow& event) = 0;
    virtual std::vector<EventRow> Events(std::size_t newest) = 0;
    // A branch's own events and restore tests, newest first.
    virtual std::vector<EventRow> EventsOf(const std::string& branch, std::size_t newest) = 0;
    virtual std::vector<RestoreTestRow> RestoreTestsOf(const std::string& branch, std::size_t newest) = 0;
    virtual void RecordRestoreTest(const std::string& branch, const RestoreTestRow& test) = 0;
};

// The SQLite catalog: one file, WAL, synchronous writes, one writer per
// process (calls are serialised). Creates the file and migrates its schema
// to the current version on open; refuses a file of a newer version.
std::unique_ptr<Catalog> OpenSqliteCatalog(const std::filesystem::path& file);
// The schema version this program writes.
int CatalogSchemaVersion();

} // namespace linkhub::fleet
