/*
 * Implements Catalog on one SQLite file. It holds the intake journal, stored archives, branch
 * state, events, restore tests and named facts. Db owns the connection, Stmt wraps one prepared
 * statement, and Transaction holds a write transaction that rolls back unless committed.
 * SqliteCatalog runs the numbered schema migrations when it opens, then serialises every public
 * method on one mutex around the single connection. Writes that must land together share one
 * transaction, and HoldAfter can pause just after a journal commit. Branches() answers from a
 * cache until the file changes. Stage and outcome names map to their enums by position in two
 * string arrays.
 */
#include "fleet/Catalog.hpp"

#include "fleet/Report.hpp"

#include "platform/Error.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace linkhub::fleet {

namespace {

// The crash test aims kill -9 at the step that follows a stage: with
// LINKHUB_FLEET_HOLD_AFTER=<stage> the catalog waits a moment after it
// committed a claim at that stage, so the kill lands there and not only
// where the timing happens to fall. Unset, nothing waits.
void HoldAfter(Stage stage)
{
    // The variable is read only on the first call; changing it later in the process has no effect.
    static const char* const held = std::getenv("LINKHUB_FLEET_HOLD_AFTER");
    if (held && std::strcmp(held, StageName(stage)) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

} // namespace

namespace {

// StageName and StageFromName convert by position in this array, so entry i is the name of the
// Stage whose value is i.
const char* const kStageNames[] = {"claiming", "claimed", "downloaded", "verified", "stored", "done", "retry", "gone"};
// OutcomeName and OutcomeFromName index this array the same way, and the names must match the
// CHECK on archives.outcome.
const char* const kOutcomeNames[] = {"good", "bad", "duplicate"};

// Each entry takes the schema from the version before it to its own index + 1.
// Never edit one that has shipped: add the next.
const char* const kMigrations[] = {
    R"(
CREATE TABLE branches (
    name TEXT PRIMARY KEY,
    first_seen INTEGER NOT NULL,
    last_good_archive INTEGER REFERENCES archives(id),
    last_failure_at INTEGER,
    last_failure_reason TEXT,
    last_failure_archive INTEGER,
    upload_since INTEGER,
    upload_seen_at INTEGER
);
CREATE TABLE archives (
    id INTEGER PRIMARY KEY,
    branch TEXT NOT NULL REFERENCES branches(name),
    path TEXT NOT NULL,
    received_at INTEGER NOT NULL,
    bytes INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    rows_gnledger INTEGER,
    rows_items INTEGER,
    verified_at INTEGER NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN ('good', 'bad', 'duplicate')),
    reason TEXT NOT NULL DEFAULT '',
    pruned_at INTEGER
);
-- One stored copy of any content, whatever happens.
CREATE UNIQUE INDEX archives_good_sha ON archives(sha256) WHERE outcome = 'good';
CREATE INDEX archives_branch ON archives(branch, received_at);
-- The versions a branch keeps, counted for every branch by `branches`.
CREATE INDEX archives_kept ON archives(branch) WHERE outcome = 'good' AND pruned_at IS NULL;
CREATE TABLE intake (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    branch TEXT NOT NULL,
    remote_path TEXT NOT NULL,
    claimed_path TEXT NOT NULL,
    in_place INTEGER NOT NULL,
    stage TEXT NOT NULL,
    remote_size INTEGER NOT NULL,
    remote_mtime INTEGER NOT NULL,
    attempt INTEGER NOT NULL,
    sha256 TEXT NOT NULL DEFAULT '',
    first_sha256 TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL DEFAULT '',
    outcome TEXT NOT NULL DEFAULT 'good',
    stored_path TEXT NOT NULL DEFAULT '',
    rows_gnledger INTEGER,
    rows_items INTEGER,
    archive_id INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX intake_open ON intake(stage) WHERE stage NOT IN ('done', 'gone');
CREATE TABLE events (
    id INTEGER PRIMARY KEY,
    at INTEGER NOT NULL,
    branch TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL,
    text TEXT NOT NULL
);
CREATE TABLE restore_tests (
    id INTEGER PRIMARY KEY,
    branch TEXT NOT NULL,
    archive_id INTEGER NOT NULL REFERENCES archives(id),
    at INTEGER NOT NULL,
    ok INTEGER NOT NULL,
    detail TEXT NOT NULL DEFAULT ''
);
)",
    // Branch states: how a .part grows, the vendor's mute, the state the
    // alerts last told (a branch already known starts where its archives
    // put it, so an upgrade does not alert every branch at once).
    R"(
ALTER TABLE branches ADD COLUMN part_bytes INTEGER;
ALTER TABLE branches ADD COLUMN part_grew_at INTEGER;
ALTER TABLE branches ADD COLUMN muted_until INTEGER;
ALTER TABLE branches ADD COLUMN mute_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE branches ADD COLUMN alerted_state TEXT NOT NULL DEFAULT '';
UPDATE branches SET alerted_state = CASE
    WHEN last_failure_archive IS NOT NULL AND (last_good_archive IS NULL OR last_failure_archive > last_good_archive)
        THEN 'failing'
    WHEN last_good_archive IS NULL THEN 'never collected'
    ELSE 'ok' END;
CREATE INDEX restore_tests_branch ON restore_tests(branch, id);
CREATE TABLE facts (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)",
    // Scheduled restore tests: how long each one took (the older rows do
    // not know).
    R"(
ALTER TABLE restore_tests ADD COLUMN duration_ms INTEGER;
)",
};

// The schema version is the number of migrations, 3 here, so a fresh file runs all three and ends
// at version 3.
constexpr int kVersion = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);

class Db {
public:
    // FULLMUTEX makes SQLite serialise use of the handle as well. On a failed open SQLite may
    // still hand back a handle, so the message is taken from it when present, and the handle is
    // closed before throwing because the destructor will not run.
    explicit Db(const std::filesystem::path& file) : file_(file.string())
    {
        const int rc = sqlite3_open_v2(file_.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            throw Error("cannot open the catalog " + file_ + ": " + why);
        }
        // Another process holding the write lock makes statements wait up to 30 seconds before
        // they fail as busy.
        sqlite3_busy_timeout(db_, 30000);
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // sqlite3_exec runs every statement in the string, which lets one migration hold several.
    void Exec(const std::string& sql)
    {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            const std::string why = msg ? msg : sqlite3_errmsg(db_);
            sqlite3_free(msg);
            throw Error("catalog " + file_ + ": " + why);
        }
    }
    [[noreturn]] void Fail(const std::string& what) const
    {
        // Adds SQLite's latest message on this connection to the text, so this must be called
        // right after the failing call.
        throw Error("catalog " + file_ + ": " + what + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* get() const { return db_; }

private:
    std::string file_;
    sqlite3* db_ = nullptr;
};

class Stmt {
public:
    Stmt(Db& db, const char* sql) : db_(db)
    {
        // A prepare error throws through Fail, so a constructed Stmt always holds a statement.
        if (sqlite3_prepare_v2(db.get(), sql, -1, &st_, nullptr) != SQLITE_OK)
            db.Fail("cannot prepare a statement");
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& Bind(int i, std::int64_t v)
    {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& Bind(int i, const std::string& v)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as
        // std::string(StageName(...)) may be destroyed before the statement steps.
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& Bind(int i, const std::optional<std::int64_t>& v)
    {
        // An empty optional is stored as NULL, which OptInt reads back as nullopt.
        if (v)
            sqlite3_bind_int64(st_, i, *v);
        else
            sqlite3_bind_null(st_, i);
        return *this;
    }
    // True while there is a row.
    bool Step()
    {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW)
            return true;
        // Any result other than a row or done throws, and that includes constraint failures such
        // as a second good archive with the same sha256.
        if (rc != SQLITE_DONE)
            db_.Fail("a statement failed");
        return false;
    }
    void Run()
    {
        while (Step()) {
        }
    }
    // Ready to run again with new values.
    void Reset()
    {
        sqlite3_reset(st_);
        // Clearing the bindings means a parameter not bound again before the next run is NULL
        // rather than the previous value.
        sqlite3_clear_bindings(st_);
    }
    std::int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
    std::optional<std::int64_t> OptInt(int col) const
    {
        // This checks for NULL before reading, because a plain Int would return 0 for NULL.
        if (sqlite3_column_type(st_, col) == SQLITE_NULL)
            return std::nullopt;
        return sqlite3_column_int64(st_, col);
    }
    std::string Text(int col) const
    {
        // A NULL column gives an empty string. The length comes from the column's byte count, not
        // from a terminator.
        const auto* p = sqlite3_column_text(st_, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
                 : std::string();
    }

private:
    Db& db_;
    sqlite3_stmt* st_ = nullptr;
};

// Rolls back unless committed.
class Transaction {
public:
    // BEGIN IMMEDIATE takes the write lock at the start, so a conflict with another writer waits
    // out the busy timeout here instead of failing partway through.
    explicit Transaction(Db& db) : db_(db) { db_.Exec("BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        // A rollback runs when an exception unwinds or a method returns early, as Mute and Unmute
        // do when no branch matched. Its own result is ignored.
        if (!done_)
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void Commit()
    {
        db_.Exec("COMMIT");
        done_ = true;
    }

private:
    Db& db_;
    bool done_ = false;
};

// ReadJournal reads these by position, so the column order here and the indexes there must change
// together.
constexpr const char* kJournalColumns =
    "id, branch, remote_path, claimed_path, in_place, stage, remote_size, remote_mtime, attempt, sha256, "
    "first_sha256, reason, outcome, stored_path, rows_gnledger, rows_items, archive_id, created_at, updated_at";

JournalRow ReadJournal(const Stmt& s)
{
    JournalRow r;
    r.id = s.Int(0);
    r.branch = s.Text(1);
    r.remotePath = s.Text(2);
    r.claimedPath = s.Text(3);
    r.inPlace = s.Int(4) != 0;
    r.stage = StageFromName(s.Text(5)).value_or(Stage::Claiming);
    r.remoteSize = s.Int(6);
    r.remoteMtime = s.Int(7);
    r.attempt = static_cast<int>(s.Int(8));
    r.sha256 = s.Text(9);
    r.firstSha256 = s.Text(10);
    r.reason = s.Text(11);
    r.outcome = OutcomeFromName(s.Text(12)).value_or(Outcome::Good);
    r.storedPath = s.Text(13);
    r.gnledgerRows = s.OptInt(14);
    r.itemsRows = s.OptInt(15);
    r.archiveId = s.Int(16);
    r.createdAt = s.Int(17);
    r.updatedAt = s.Int(18);
    return r;
}

constexpr const char* kArchiveColumns =
    "id, branch, path, received_at, bytes, sha256, rows_gnledger, rows_items, "
    "verified_at, outcome, reason, pruned_at";

// `first` is the offset of the id column. Branches() passes 7 because its joined row carries the
// archive columns in positions 7 to 18.
ArchiveRow ReadArchive(const Stmt& s, int first = 0)
{
    ArchiveRow a;
    a.id = s.Int(first + 0);
    a.branch = s.Text(first + 1);
    a.path = s.Text(first + 2);
    a.receivedAt = s.Int(first + 3);
    a.bytes = s.Int(first + 4);
    a.sha256 = s.Text(first + 5);
    a.gnledgerRows = s.OptInt(first + 6);
    a.itemsRows = s.OptInt(first + 7);
    a.verifiedAt = s.Int(first + 8);
    // An unknown outcome name reads as Bad here, unlike the journal, where it reads as Good.
    a.outcome = OutcomeFromName(s.Text(first + 9)).value_or(Outcome::Bad);
    a.reason = s.Text(first + 10);
    a.prunedAt = s.OptInt(first + 11);
    return a;
}

class SqliteCatalog final : public Catalog {
public:
    explicit SqliteCatalog(const std::filesystem::path& file) : db_(file)
    {
        // WAL lets readers in other processes keep reading while this one writes.
        db_.Exec("PRAGMA journal_mode=WAL");
        // A remote file is deleted once a commit returns: it must be on disk by then.
        db_.Exec("PRAGMA synchronous=FULL");
        // Foreign keys are enforced per connection. With them on, an archive row needs its branch
        // row to exist first, which is why the writers call EnsureBranchLocked.
        db_.Exec("PRAGMA foreign_keys=ON");
        Migrate();
    }

    // Creates the branch row if needed and inserts the journal row in one commit. The stage is
    // always Claiming, whatever `row` carries, and the new intake id is returned.
    std::int64_t BeginClaim(JournalRow row) override
    {
        std::lock_guard lock(mutex_);
        Transaction t(db_);
        EnsureBranchLocked(row.branch, row.createdAt);
        row.stage = Stage::Claiming;
        Stmt s(db_,
               "INSERT INTO intake (branch, remote_path, claimed_path, in_place, stage, remote_size, "
               "remote_mtime, attempt, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?)");
        s.Bind(1, row.branch).Bind(2, row.remotePath).Bind(3, row.claimedPath).Bind(4, std::int64_t{row.inPlace});
        s.Bind(5, std::string(StageName(row.stage))).Bind(6, row.remoteSize).Bind(7, row.remoteMtime);
        s.Bind(8, std::int64_t{row.attempt}).Bind(9, row.createdAt).Bind(10, row.createdAt);
        s.Run();
        const std::int64_t id = sqlite3_last_insert_rowid(db_.get());
        t.Commit();
        // The pause comes after the commit, so a kill during it finds the claim already on disk.
        HoldAfter(row.stage);
        return id;
    }

    // Throws, and so rolls back, when no intake row has `row.id`.
    void UpdateJournal(const JournalRow& row) override
    {
        std::lock_guard lock(mutex_);
        Transaction t(db_);
        UpdateJournalLocked(row);
        t.Commit();
        HoldAfter(row.stage);
    }

    std::vector<JournalRow> OpenJournal() override
    {
        std::lock_guard lock(mutex_);
        // Only unfinished rows are returned, oldest first. The filter matches the partial index
        // intake_open.
        Stmt s(db_, (std::string("SELECT ") + kJournalColumns +
                     " FROM intake WHERE stage NOT IN ('done', 'gone') ORDER BY id")
                        .c_str());
        std::vector<JournalRow> rows;
        while (s.Step())
            rows.push_back(ReadJournal(s));
        return rows;
    }

    std::optional<JournalRow> JournalEntry(std::int64_t id) override
    {
        std::lock_guard lock(mutex_);
        Stmt s(db_, (std::string("SELECT ") + kJournalColumns + " FROM intake WHERE id = ?").c_str());
        s.Bind(1, id);
        if (!s.Step())
            return std::nullopt;
        return ReadJournal(s);
    }

    std::optional<ArchiveRow> GoodArchiveBySha(const std::string& sha256) override
    {
        std::lock_guard lock(mutex_);
        // The partial unique index allows at most one good row per sha256, so a single step is
        // enough.
        Stmt s(db_, (std::string("SELECT ") + kArchiveColumns + " FROM archives WHERE sha256 = ? AND outcome = 'good'")
                        .c_str());
        s.Bind(1, sha256);
        if (!s.Step())
            return std::nullopt;
        return ReadArchive(s);
    }

    // The archive row, the branch's last-good or last-failure pointer, and the journal row with
    // its new archiveId commit together or not at all. A duplicate outcome leaves the branch
    // pointers as they were. Inserting a second good row with the same sha256 throws, which rolls
    // the whole step back.
    std::int64_t CommitArchive(ArchiveRow a, JournalRow journal) override
    {
        std::lock_guard lock(mutex_);
        Transaction t(db_);
        EnsureBranchLocked(a.branch, a.receivedAt);
        Stmt s(db_,
               "INSERT INTO archives (branch, path, received_at, bytes, sha256, rows_gnledger, rows_items, "
               "verified_at, outcome, reason) VALUES (?,?,?,?,?,?,?,?,?,?)");
        s.Bind(1, a.branch).Bind(2, a.path).Bind(3, a.receivedAt).Bind(4, a.bytes).Bind(5, a.sha256);
        s.Bind(6, a.gnledgerRows).Bind(7, a.itemsRows).Bind(8, a.verifiedAt);
        s.Bind(9, std::string(OutcomeName(a.outcome))).Bind(10, a.reason);
        s.Run();
        const std::int64_t id = sqlite3_last_insert_rowid(db_.get());
        if (a.outcome == Outcome::Good) {
            Stmt b(db_, "UPDATE branches SET last_good_archive = ? WHERE name = ?");
            b.Bind(1, id).Bind(2, a.branch);
            b.Run();
        } else if (a.outcome == Outcome::Bad) {
            Stmt b(db_,
                   "UPDATE branches SET last_failure_at = ?, last_failure_reason = ?, last_failure_archive = ? "
                   "WHERE name = ?");
            b.Bind(1, a.receivedAt).Bind(2, a.reason).Bind(3, id).Bind(4, a.branch);
            b.Run();
        }
        // The journal is written with the new archive id, so a restart that finds this row can
        // tell the archive was already recorded.
        journal.archiveId = id;
        UpdateJournalLocked(journal);
        t.Commit();
        HoldAfter(journal.stage);
        return id;
    }

    std::vector<ArchiveRow> ArchivesOf(const std::string& branch) override
    {
        std::lock_guard lock(mutex_);
        // All outcomes are returned, pruned rows included, oldest received first. Callers filter
        // for themselves.
        Stmt s(db_,
               (std::string("SELECT ") + kArchiveColumns + " FROM archives WHERE branch = ? ORDER BY received_at, id")
                   .c_str());
        s.Bind(1, branch);
        std::vector<ArchiveRow> rows;
        while (s.Step())
            rows.push_back(ReadArchive(s));
        return rows;
    }

    std::optional<ArchiveRow> Archive(std::int64_t id) override
    {
        std::lock_guard lock(mutex_);
        Stmt s(db_, (std::string("SELECT ") + kArchiveColumns + " FROM archives WHERE id = ?").c_str());
        s.Bind(1, id);
        if (!s.Step())
            return std::nullopt;
        return ReadArchive(s);
    }

    void RecordVerification(std::int64_t archiveId, std::int64_t at, bool ok, const std::string& reason) override
    {
        std::lock_guard lock(mutex_);
        Transaction t(db_);
        // verified_at moves to `at` whether the check passed or not.
        Stmt s(db_, "UPDATE archives SET verified_at = ? WHERE id = ?");
        s.Bind(1, at).Bind(2, archiveId);
        s.Run();
        if (!ok) {
            // The event takes its branch from the archive row itself. If no archive has this id,
            // the UPDATE and this INSERT both touch nothing.
            Stmt e(db_,
                   "INSERT INTO events (at, branch, kind, text) "
                   "SELECT ?, branch, 'verify-failed', ? FROM archives WHERE id = ?");
            e.Bind(1, at).Bind(2, "stored archive " + std::to_string(archiveId) + " no longer verifies: " + reason);
            e.Bind(3, archiveId);
            e.Run();
        }
        t.Commit();
    }

    void MarkPruned(std::int64_t archiveId, std::int64_t at) override
    {
        std::lock_guard lock(mutex_);
        // A single statement without a Transaction, so it commits on its own.
        Stmt s(db_, "UPDATE archives SET pruned_at = ? WHERE id = ?");
        s.Bind(1, at).Bind(2, archiveId);
        s.Run();
    }

    // Replaces the whole set of uploads in progress: every branch marked before is cleared, and
    // then only the listed branches are marked. The previous part size and growth time are read
    // first, so growth can be judged against them. For example, with 1000 bytes before and a
    // growth time of 500, seeing 1000 bytes again keeps 500, while seeing 1200 sets growth to now.
    void RecordUploads(const std::vector<UploadSeen>& uploads, std::int64_t now) override
    {
        std::lock_guard lock(mutex_);
        Transaction t(db_);
        struct Before {
            std::optional<std::int64_t> bytes, grewAt;
        };
        std::map<std::string, Before> before;
        {
            Stmt s(db_, "SELECT name, part_bytes, part_grew_at FROM branches WHERE upload_seen_at IS NOT NULL");
            while (s.Step())
                before[s.Text(0)] = {s.OptInt(1), s.OptInt(2)};
        }
        db_.Exec(
            "UPDATE branches SET upload_since = NULL, upload_seen_at = NULL, part_bytes = NULL, "
            "part_grew_at = NULL WHERE upload_seen_at IS NOT NULL");
        Stmt s(db_,
               "UPDATE branches SET upload_since = ?, upload_seen_at = ?, part_bytes = ?, part_grew_at = ? "
               "WHERE name = ?");
        for (const auto& u : uploads) {
            EnsureBranchLocked(u.branch, now);
            // The default comes from the server's age of the file. It is used when the branch had
            // no earlier mark or either size is unknown.
            std::int64_t grewAt = now - u.ageSeconds;
            if (const auto it = before.find(u.branch); it != before.end() && u.bytes && it->second.bytes) {
                // The size tells, whatever the server's clock says.
                if (*u.bytes != *it->second.bytes)
                    grewAt = now;
                else if (it->second.grewAt)
                    grewAt = *it->second.grewAt;
            }
            // The one prepared UPDATE is reused for each upload, so it is reset and rebound every
            // time.
            s.Reset();
            s.Bind(1, now - u.ageSeconds).Bind(2, now).Bind(3, u.bytes).Bind(4, grewAt).Bind(5, u.branch);
            s.Run();
        }
        t.Commit();
    }

    void EnsureBranch(const std::string& branch, std::int64_t now) override
    {
        std::lock_guard lock(mutex_);
        EnsureBranchLocked(branch, now);
    }

    // Returns a copy of the cached vector whenever the change mark is unchanged. Reads in this
    // method do not move the mark, so repeated calls stay cached.
    std::vector<BranchSummary> Branches() override
    {
        std::lock_guard lock(mutex_);
        // The page, the metrics and the alerts ask for every branch again and
        // again between polls: the answer is kept until a commit, by this
        // connection or any other, changes the file.
        const ChangeMark mark = CurrentChangeMark();
        if (branchesMark_ && *branchesMark_ == mark)
            return branchesCache_;
        // One row per branch in name order. It carries the branch columns, the count of kept good
        // versions, the last good archive at columns 7 to 18 (NULL when there is none), and the
        // newest restore test by highest id.
        Stmt s(db_,
               "SELECT b.name, b.last_failure_at, b.last_failure_reason, b.upload_since, b.upload_seen_at, "
               "b.last_failure_archive, "
               "(SELECT COUNT(*) FROM archives k WHERE k.branch = b.name AND k.outcome = 'good' "
               "AND k.pruned_at IS NULL), a.id, a.branch, a.path, a.received_at, a.bytes, a.sha256, "
               "a.rows_gnledger, a.rows_items, a.verified_at, a.outcome, a.reason, a.pruned_at, "
               "b.part_bytes, b.part_grew_at, b.muted_until, b.mute_reason, b.alerted_state, "
               "r.ok, r.at, r.detail, r.duration_ms, r.archive_id "
               "FROM branches b LEFT JOIN archives a ON a.id = b.last_good_archive "
               "LEFT JOIN restore_tests r ON r.id = (SELECT MAX(id) FROM restore_tests t WHERE t.branch = b.name) "
               "ORDER BY b.name");
        Stmt recent(db_,
                    "SELECT received_at FROM archives WHERE branch = ? ORDER BY received_at DESC, id DESC LIMIT ?");
        std::vector<BranchSummary> out;
        while (s.Step()) {
            BranchSummary b;
            b.branch = s.Text(0);
            b.lastFailureAt = s.OptInt(1);
            b.lastFailureReason = s.Text(2);
            b.uploadingSince = s.OptInt(3);
            b.uploadSeenAt = s.OptInt(4).value_or(0);
            // A NULL last_failure_archive reads as 0, which State() then compares against the last
            // good id.
            b.lastFailureArchive = s.Int(5);
            b.versions = s.Int(6);
            if (s.OptInt(7))
                b.lastGood = ReadArchive(s, 7);
            b.partBytes = s.OptInt(19);
            b.partGrewAt = s.OptInt(20).value_or(0);
            b.mutedUntil = s.OptInt(21);
            b.muteReason = s.Text(22);
            b.alertedState = s.Text(23);
            if (const auto ok = s.OptInt(24)) {
                b.lastRestoreOk = *ok != 0;
                b.lastRestoreAt = s.Int(25);
                b.lastRestoreDetail = s.Text(26);
                b.lastRestoreMs = s.OptInt(27);
                b.lastRestoreArchive = s.Int(28);
            }
            // For each branch this fetches the receipt times of up to kRecentArchives latest
            // archives of any outcome, newest first.
            recent.Reset();
            recent.Bind(1, b.branch).Bind(2, static_cast<std::int64_t>(kRecentArchives));
            while (recent.Step())
                b.recentArchives.push_back(recent.Int(0));
            out.push_back(std::move(b));
        }
        branchesCache_ = out;
        branchesMark_ = mark;
        return out;
    }

    // Returns false and writes nothing when no branch has that name. The early return leaves the
    // transaction to roll back.
    bool Mute(const std::string& branch, std::int64_t until, const std::string& reason, std::int64_t now) override
    {
        std::lock_guard lock(mutex_);
        Transaction t(db_);
        // `until` is also rendered through IsoUtc for the event text.
        Stmt s(db_, "UPDATE branches SET muted_until = ?, mute_reason = ? WHERE name = ?");
        s.Bind(1, until).Bind(2, reason).Bind(3, branch);
        s.Run();
        if (sqlite3_changes(db_.get()) != 1)
            return false;
        Stmt e(db_, "INSERT INTO events (at, branch, kind, text) VALUES (?, ?, 'muted', ?)");
        e.Bind(1, now).Bind(2, branch).Bind(3, "muted until " + IsoUtc(until) + ": " + reason);
        e.Run();
        t.Commit();
        return true;
    }

    bool Unmute(const std::string& branch, std::int64_t now) override
    {
        std::lock_guard lock(mutex_);
        Transaction t(db_);
        Stmt s(db_, "UPDATE branches SET muted_until = NULL, mute_reason = '' WHERE name = ?");
        s.Bind(1, branch);
        s.Run();
        if (sqlite3_changes(db_.get()) != 1)
            return false;
        Stmt e(db_, "INSERT INTO events (at, branch, kind, text) VALUES (?, ?, 'unmuted', 'no longer muted')");
        e.Bind(1, now).Bind(2, branch);
        e.Run();
        t.Commit();
        return true;
    }

    // States for unknown branch names update no row and are passed over silently.
    void RecordAlertedStates(const std::vector<std::pair<std::string, std::string>>& states) override
    {
        std::lock_guard lock(mutex_);
        Transaction t(db_);
        Stmt s(db_, "UPDATE branches SET alerted_state = ? WHERE name = ?");
        for (const auto& [branch, state] : states) {
            s.Reset();
            s.Bind(1, state).Bind(2, branch);
            s.Run();
        }
        t.Commit();
    }

    std::optional<std::string> Fact(const std::string& name) override
    {
        std::lock_guard lock(mutex_);
        Stmt s(db_, "SELECT value FROM facts WHERE name = ?");
        s.Bind(1, name);
        if (!s.Step())
            return std::nullopt;
        return s.Text(0);
    }

    void SetFact(const std::string& name, const std::string& value) override
    {
        std::lock_guard lock(mutex_);
        // An upsert: an existing fact's value is replaced, and a new name is inserted.
        Stmt s(db_,
               "INSERT INTO facts (name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value");
        s.Bind(1, name).Bind(2, value);
        s.Run();
    }

    void RecordEvent(const EventRow& event) override
    {
        std::lock_guard lock(mutex_);
        Stmt s(db_, "INSERT INTO events (at, branch, kind, text) VALUES (?,?,?,?)");
        s.Bind(1, event.at).Bind(2, event.branch).Bind(3, event.kind).Bind(4, event.text);
        s.Run();
    }

    std::vector<EventRow> Events(std::size_t newest) override
    {
        std::lock_guard lock(mutex_);
        // Newest first by insertion order, not by `at`. A `newest` of 0 returns nothing.
        Stmt s(db_, "SELECT at, branch, kind, text FROM events ORDER BY id DESC LIMIT ?");
        s.Bind(1, static_cast<std::int64_t>(newest));
        std::vector<EventRow> out;
        while (s.Step())
            out.push_back({s.Int(0), s.Text(1), s.Text(2), s.Text(3)});
        return out;
    }

    std::vector<EventRow> EventsOf(const std::string& branch, std::size_t newest) override
    {
        std::lock_guard lock(mutex_);
        Stmt s(db_, "SELECT at, branch, kind, text FROM events WHERE branch = ? ORDER BY id DESC LIMIT ?");
        s.Bind(1, branch).Bind(2, static_cast<std::int64_t>(newest));
        std::vector<EventRow> out;
        while (s.Step())
            out.push_back({s.Int(0), s.Text(1), s.Text(2), s.Text(3)});
        return out;
    }

    std::vector<RestoreTestRow> RestoreTestsOf(const std::string& branch, std::size_t newest) override
    {
        std::lock_guard lock(mutex_);
        // Newest first by id. duration_ms is NULL for rows recorded before migration 3.
        Stmt s(db_,
               "SELECT archive_id, at, ok, detail, duration_ms FROM restore_tests WHERE branch = ? "
               "ORDER BY id DESC LIMIT ?");
        s.Bind(1, branch).Bind(2, static_cast<std::int64_t>(newest));
        std::vector<RestoreTestRow> out;
        while (s.Step())
            out.push_back({s.Int(0), s.Int(1), s.Int(2) != 0, s.Text(3), s.OptInt(4)});
        return out;
    }

    void RecordRestoreTest(const std::string& branch, const RestoreTestRow& t) override
    {
        std::lock_guard lock(mutex_);
        Stmt s(db_, "INSERT INTO restore_tests (branch, archive_id, at, ok, detail, duration_ms) VALUES (?,?,?,?,?,?)");
        s.Bind(1, branch).Bind(2, t.archiveId).Bind(3, t.at).Bind(4, std::int64_t{t.ok}).Bind(5, t.detail);
        s.Bind(6, t.durationMs);
        s.Run();
    }

private:
    // Returns -1 when the version table or its row is missing, which never equals kVersion and so
    // sends Migrate down the full path.
    int StoredVersion()
    {
        Stmt exists(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
        if (!exists.Step())
            return -1;
        Stmt s(db_, "SELECT version FROM schema_version");
        return s.Step() ? static_cast<int>(s.Int(0)) : -1;
    }

    void Migrate()
    {
        // Readers (branches, status) beside a running collector write nothing.
        if (StoredVersion() == kVersion)
            return;
        Transaction t(db_);
        db_.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        // The version is read again inside the write transaction, because another process may have
        // migrated the file since the first check.
        int version = 0;
        {
            Stmt s(db_, "SELECT version FROM schema_version");
            if (s.Step())
                version = static_cast<int>(s.Int(0));
            else
                db_.Exec("INSERT INTO schema_version (version) VALUES (0)");
        }
        // Fails rather than running against a schema this build does not know.
        if (version > kVersion)
            throw Error("the catalog's schema is version " + std::to_string(version) + ", newer than this program's " +
                        std::to_string(kVersion) + ": use the newer program");
        // Applies only the missing steps. A stored version of 1 runs kMigrations[1] and
        // kMigrations[2], then records 3.
        for (int v = version; v < kVersion; ++v)
            db_.Exec(kMigrations[v]);
        Stmt u(db_, "UPDATE schema_version SET version = ?");
        u.Bind(1, std::int64_t{kVersion});
        u.Run();
        t.Commit();
    }

    void EnsureBranchLocked(const std::string& branch, std::int64_t now)
    {
        // An existing branch keeps its original first_seen.
        Stmt s(db_, "INSERT OR IGNORE INTO branches (name, first_seen) VALUES (?, ?)");
        s.Bind(1, branch).Bind(2, now);
        s.Run();
    }

    void UpdateJournalLocked(const JournalRow& r)
    {
        Stmt s(db_,
               "UPDATE intake SET claimed_path = ?, in_place = ?, stage = ?, remote_size = ?, remote_mtime = ?, "
               "attempt = ?, sha256 = ?, first_sha256 = ?, reason = ?, outcome = ?, stored_path = ?, "
               "rows_gnledger = ?, rows_items = ?, archive_id = ?, updated_at = ? WHERE id = ?");
        s.Bind(1, r.claimedPath).Bind(2, std::int64_t{r.inPlace}).Bind(3, std::string(StageName(r.stage)));
        s.Bind(4, r.remoteSize).Bind(5, r.remoteMtime).Bind(6, std::int64_t{r.attempt}).Bind(7, r.sha256);
        s.Bind(8, r.firstSha256).Bind(9, r.reason).Bind(10, std::string(OutcomeName(r.outcome)));
        s.Bind(11, r.storedPath).Bind(12, r.gnledgerRows).Bind(13, r.itemsRows).Bind(14, r.archiveId);
        s.Bind(15, r.updatedAt).Bind(16, r.id);
        s.Run();
        // Exactly one row must change; otherwise the caller's transaction is unwound by the throw.
        if (sqlite3_changes(db_.get()) != 1)
            throw Error("catalog: no intake row " + std::to_string(r.id));
    }

    // PRAGMA data_version moves with other connections' commits, the count
    // of changed rows with this one's.
    using ChangeMark = std::pair<std::int64_t, std::int64_t>;
    // A commit by this connection, such as RecordEvent, raises the total change count, so the next
    // Branches() call reloads.
    ChangeMark CurrentChangeMark()
    {
        Stmt s(db_, "PRAGMA data_version");
        s.Step();
        return {s.Int(0), static_cast<std::int64_t>(sqlite3_total_changes64(db_.get()))};
    }

    // Every public method takes this lock. The *Locked helpers and Migrate expect it to be held
    // already, or to run during construction.
    std::mutex mutex_;
    Db db_;
    // Empty until the first Branches() call, so the first call always queries.
    std::optional<ChangeMark> branchesMark_;
    std::vector<BranchSummary> branchesCache_;
};

} // namespace

// Indexes without a bounds check, so the value must be one of the eight stages.
const char* StageName(Stage stage) { return kStageNames[static_cast<int>(stage)]; }

std::optional<Stage> StageFromName(const std::string& name)
{
    for (int i = 0; i < static_cast<int>(sizeof kStageNames / sizeof kStageNames[0]); ++i)
        if (name == kStageNames[i])
            return static_cast<Stage>(i);
    return std::nullopt;
}

const char* OutcomeName(Outcome outcome) { return kOutcomeNames[static_cast<int>(outcome)]; }

std::optional<Outcome> OutcomeFromName(const std::string& name)
{
    // 3 is the length of kOutcomeNames.
    for (int i = 0; i < 3; ++i)
        if (name == kOutcomeNames[i])
            return static_cast<Outcome>(i);
    return std::nullopt;
}

std::string BranchSummary::State() const
{
    // By the order archives came in: two in the same second are still told apart.
    if (lastFailureAt && (!lastGood || lastFailureArchive > lastGood->id))
        return "failing";
    if (lastGood)
        return "ok";
    return "never collected";
}

std::unique_ptr<Catalog> OpenSqliteCatalog(const std::filesystem::path& file)
{
    // Opening the catalog runs its migrations, and any open or migration failure is thrown from
    // here.
    return std::make_unique<SqliteCatalog>(file);
}

int CatalogSchemaVersion() { return kVersion; }

} // namespace linkhub::fleet
