// The intake against a real FTP server: what it stores, what it deletes on
// the server (only what it stored or quarantined), and that a crash at any
// step is finished by the next pass. The archive check is a stand-in here
// (the file's first word says good or bad); the real one is tested on its own
// and with real archives in the collector's end-to-end tests.
#include "fleet/Catalog.hpp"
#include "fleet/Intake.hpp"
#include "fleet/Sha256.hpp"
#include "platform/Error.hpp"
#include "support/FtpServers.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <map>

namespace linkhub::fleet {
namespace {

namespace fs = std::filesystem;
using test::FtpServer;

// "GOOD <gnledger rows> ..." verifies; anything else does not.
Verdict CheckContent(const std::string& content, const std::string& password)
{
    // Example: "GOOD 3 sales" with "pw" gives ok, gnledgerRows 3 (stoll stops at the space) and
    // itemsRows 0. The password is judged first, so a wrong one fails even good content.
    Verdict v;
    if (password != "pw")
        v.reason = "wrong password";
    else if (content.rfind("GOOD ", 0) == 0) {
        v.ok = true;
        v.gnledgerRows = std::stoll(content.substr(5));
        v.itemsRows = 0;
    } else
        v.reason = "not an archive";
    return v;
}

// The after-download check: reads the whole downloaded file and applies the same rules.
Verdict Check(const fs::path& archive, const std::string& password)
{
    return CheckContent(test::ReadFile(archive), password);
}

// The stand-in check as an archive downloads: the same rules on the bytes
// fed, and no verdict unless they are as many as the size and end with the
// tail it was given. Counts what it was given.
struct StreamedChecks {
    // Guards tails and fed, since the two workers may finish their checks at once.
    std::mutex m;
    std::vector<std::string> tails;
    std::vector<std::string> fed;

    // Each download gets its own Fed through make, holding the size, tail and password it was
    // given. tailBytes says how many final bytes the intake supplies as the tail.
    StreamVerifier Verifier(std::size_t tailBytes)
    {
        class Fed : public StreamCheck {
        public:
            Fed(StreamedChecks& all, std::int64_t size, std::string tail, std::string password)
                : all_(all), size_(size), tail_(std::move(tail)), password_(std::move(password))
            {
            }
            void Feed(const char* data, std::size_t n) override { content_.append(data, n); }
            std::optional<Verdict> Finish() override
            {
                std::lock_guard lock(all_.m);
                all_.tails.push_back(tail_);
                all_.fed.push_back(content_);
                // Tail and content are recorded before judging, so every Finish is counted even
                // when it gives no verdict. Example: a stream fed 6 of 9 bytes returns nullopt.
                if (static_cast<std::int64_t>(content_.size()) != size_ || !content_.ends_with(tail_))
                    return std::nullopt;
                return CheckContent(content_, password_);
            }

        private:
            StreamedChecks& all_;
            std::int64_t size_;
            std::string tail_, password_, content_;
        };
        StreamVerifier v;
        v.tailBytes = tailBytes;
        // Captures this, so the StreamedChecks must outlive every intake given its verifier; each
        // test declares it before the intake.
        v.make = [this](std::int64_t size, std::string tail, const std::string& password) {
            return std::unique_ptr<StreamCheck>(std::make_unique<Fed>(*this, size, std::move(tail), password));
        };
        return v;
    }
};

// Regular files only, found recursively and sorted, so lists can be compared in order. A missing
// directory gives an empty list rather than throwing.
std::vector<fs::path> FilesUnder(const fs::path& dir)
{
    std::vector<fs::path> out;
    if (!fs::exists(dir))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

class IntakeOn : public ::testing::Test {
protected:
    // Takes options so a subclass can start the server with faults; the default is a plain server.
    explicit IntakeOn(FtpServer::Options options = {}) : server_(options) {}

    // Two workers, "pw" for every branch (the password CheckContent accepts) and a log gathered
    // into log_. The clock returns now_ and then increments it, so each call sees a later time.
    // The catalog is held by reference and must outlive the returned intake.
    std::unique_ptr<Intake> Make(Catalog& catalog, Verifier verify = Check, StreamVerifier stream = {})
    {
        IntakeSettings s;
        s.ftp = server_.Settings();
        s.home = home_.path();
        s.workers = 2;
        s.streamCheck = std::move(stream);
        s.passwordOf = [](const std::string&) { return std::optional<std::string>("pw"); };
        auto intake = std::make_unique<Intake>(
            s, catalog, std::move(verify), [this](const std::string& line) { log_ += line + "\n"; },
            [this] { return now_++; });
        intake->Start();
        return intake;
    }
    // Where claims are moved on the server: beside the customer directory, not inside it.
    fs::path IntakeDir() const { return server_.CustomerDir().parent_path() / "videruve-fleet-intake"; }
    // Always the same file in home_, so a catalog opened again sees what an earlier intake wrote.
    std::unique_ptr<Catalog> OpenCatalog() { return OpenSqliteCatalog(home_ / "catalog.sqlite"); }

    FtpServer server_;
    test::TempDir home_;
    std::string log_;
    std::int64_t now_ = 1800000000;
};

TEST_F(IntakeOn, StoresEachBranchsArchiveOnceAndDeletesOnlyWhatItStored)
{
    auto catalog = OpenCatalog();
    server_.PutFile("sales.r", "GOOD 3 sales");
    server_.PutFile("depot.r", "GOOD 5 depot");
    server_.PutFile("north.r.part", "still coming");
    server_.PutFile("notes.txt", "not an archive name");
    auto intake = Make(*catalog);
    EXPECT_TRUE(intake->ClaimsByRename());
    // sales and depot are stored. north.r.part counts as uploading. notes.txt does not have an
    // archive's name and is left out entirely.
    const auto report = intake->CollectOnce();
    EXPECT_TRUE(report.AllCollected()) << log_;
    EXPECT_EQ(report.stored, 2);
    EXPECT_EQ(report.uploading, 1);

    EXPECT_FALSE(fs::exists(server_.CustomerDir() / "sales.r"));
    EXPECT_FALSE(fs::exists(server_.CustomerDir() / "depot.r"));
    EXPECT_EQ(test::ReadFile(server_.CustomerDir() / "north.r.part"), "still coming") << "an upload is never touched";
    EXPECT_TRUE(fs::exists(server_.CustomerDir() / "notes.txt"));
    // After storing, neither the claimed copies on the server nor the local spool files remain.
    EXPECT_TRUE(FilesUnder(IntakeDir()).empty());
    EXPECT_TRUE(FilesUnder(home_ / "spool").empty());

    const auto stored = FilesUnder(home_ / "store" / "sales");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(test::ReadFile(stored[0]), "GOOD 3 sales");
    const std::string sha = Sha256OfFile(stored[0]);
    // Stored names end in a dash, the first 12 hex digits of the SHA-256 and ".r".
    EXPECT_TRUE(stored[0].filename().string().ends_with("-" + sha.substr(0, 12) + ".r")) << stored[0];

    const auto branches = catalog->Branches();
    // The .part upload makes north a branch; notes.txt makes none. The order seen is depot, north,
    // sales.
    ASSERT_EQ(branches.size(), 3u);
    EXPECT_EQ(branches[0].branch, "depot");
    EXPECT_EQ(branches[1].branch, "north");
    EXPECT_EQ(branches[1].State(), "never collected");
    EXPECT_TRUE(branches[1].uploadingSince) << "the .part's age is recorded";
    EXPECT_EQ(branches[2].State(), "ok");
    EXPECT_EQ(branches[2].lastGood->sha256, sha);
    EXPECT_EQ(branches[2].lastGood->gnledgerRows, std::optional<std::int64_t>(3));
    EXPECT_EQ(branches[2].lastGood->path, fs::relative(stored[0], home_.path()).string());

    // The same bytes again: recorded as a duplicate, deleted remotely, not stored twice.
    server_.PutFile("sales.r", "GOOD 3 sales");
    // Identical content a second time: it counts as a duplicate, is deleted from the server, and
    // the store keeps one file.
    const auto again = intake->CollectOnce();
    EXPECT_EQ(again.duplicates, 1);
    EXPECT_EQ(again.stored, 0);
    EXPECT_FALSE(fs::exists(server_.CustomerDir() / "sales.r"));
    EXPECT_EQ(FilesUnder(home_ / "store" / "sales").size(), 1u);
    const auto archives = catalog->ArchivesOf("sales");
    // Both arrivals are rows of sales; the second has outcome Duplicate.
    ASSERT_EQ(archives.size(), 2u);
    EXPECT_EQ(archives[1].outcome, Outcome::Duplicate);
}

TEST_F(IntakeOn, TheSameBytesTakenByTwoWorkersAtOnceAreStoredOnce)
{
    auto catalog = OpenCatalog();
    server_.PutFile("sales.r", "GOOD 3 same bytes");
    server_.PutFile("depot.r", "GOOD 3 same bytes");
    // Both workers finish their checks before either stores: neither saw the other's copy.
    std::mutex m;
    std::condition_variable cv;
    int checked = 0;
    // Each check blocks until both workers have entered one (or 10 s pass), so both copies pass
    // before either is stored. The outcome must still be one stored, one duplicate and no open
    // journal row.
    auto intake = Make(*catalog, [&](const fs::path& a, const std::string& p) {
        std::unique_lock lock(m);
        ++checked;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return checked >= 2; });
        return Check(a, p);
    });
    const auto report = intake->CollectOnce();
    EXPECT_EQ(report.failed, 0) << log_;
    EXPECT_EQ(report.stored, 1);
    EXPECT_EQ(report.duplicates, 1);
    EXPECT_TRUE(catalog->OpenJournal().empty());
    EXPECT_EQ(FilesUnder(home_ / "store").size(), 1u);
    EXPECT_TRUE(FilesUnder(home_ / "spool").empty());
    EXPECT_TRUE(FilesUnder(IntakeDir()).empty());
}

TEST_F(IntakeOn, ABadArchiveSentTwiceTheSameIsQuarantinedAndItsNameFreed)
{
    auto catalog = OpenCatalog();
    server_.PutFile("sales.r", "GOOD 1 first");
    auto intake = Make(*catalog);
    intake->CollectOnce();
    server_.PutFile("sales.r", "garbage");
    int checks = 0;
    // A second intake on the same catalog, so only its checks are counted.
    auto counting = Make(*catalog, [&checks](const fs::path& a, const std::string& p) {
        ++checks;
        return Check(a, p);
    });
    const auto report = counting->CollectOnce();
    EXPECT_EQ(report.quarantined, 1) << log_;
    EXPECT_FALSE(report.AllCollected());
    // A bad verdict leads to a second download and check; identical bad bytes twice are
    // quarantined.
    EXPECT_EQ(checks, 2) << "downloaded and checked a second time before judging";
    EXPECT_FALSE(fs::exists(server_.CustomerDir() / "sales.r")) << "the branch may send a new one";
    EXPECT_TRUE(FilesUnder(IntakeDir()).empty());
    const auto quarantined = FilesUnder(home_ / "quarantine" / "sales");
    ASSERT_EQ(quarantined.size(), 1u);
    EXPECT_EQ(test::ReadFile(quarantined[0]), "garbage");
    const auto branches = catalog->Branches();
    ASSERT_EQ(branches.size(), 1u);
    EXPECT_EQ(branches[0].State(), "failing");
    EXPECT_EQ(branches[0].lastFailureReason, "not an archive");
    EXPECT_EQ(branches[0].lastGood->gnledgerRows, std::optional<std::int64_t>(1)) << "the last good one stays";
}

TEST_F(IntakeOn, TwoDifferentDownloadsOfABadArchiveDeleteNothingAndTheNextPassRetries)
{
    auto catalog = OpenCatalog();
    server_.PutFile("sales.r", "GOOD 4 sales");
    int checks = 0;
    // The first download comes out damaged (as a cut transfer would leave it).
    auto intake = Make(*catalog, [&checks](const fs::path& a, const std::string& p) {
        // The first check overwrites the downloaded file before judging it, so only the first
        // verdict is bad; the second download is good and is stored without counting as a retry.
        if (++checks == 1) {
            test::WriteFile(a, "damaged in transit");
            return Check(a, p);
        }
        return Check(a, p);
    });
    const auto first = intake->CollectOnce();
    EXPECT_EQ(first.retried, 0);
    EXPECT_EQ(first.stored, 1) << "the second download is good: " << log_;

    server_.PutFile("sales.r", "GOOD 5 sales");
    checks = 0;
    // Both downloads fail the check, and their bytes differ (the server's copy changes in between).
    auto flaky = Make(*catalog, [&checks, this](const fs::path& a, const std::string& p) {
        ++checks;
        if (checks == 1) {
            const auto claimed = FilesUnder(IntakeDir());
            EXPECT_EQ(claimed.size(), 1u);
            for (const auto& f : claimed)
                test::WriteFile(f, "GOOD 5 sales, sent again");
        }
        if (checks <= 2)
            return Verdict{false, "damaged", {}, {}};
        return Check(a, p);
    });
    const auto second = flaky->CollectOnce();
    EXPECT_EQ(second.retried, 1) << log_;
    EXPECT_EQ(second.quarantined, 0);
    EXPECT_TRUE(FilesUnder(home_ / "quarantine").empty());
    EXPECT_EQ(FilesUnder(IntakeDir()).size(), 1u) << "nothing deleted on the server";
    // Its name was freed by the claim: the branch's next archive is taken beside the one waiting.
    server_.PutFile("sales.r", "GOOD 6 sales");
    // The claim still waiting ("GOOD 5 sales, sent again") and the new "GOOD 6 sales" are both
    // stored, giving sales three stored archives with the one from the first pass.
    const auto third = flaky->CollectOnce();
    EXPECT_EQ(third.stored, 2) << log_;
    EXPECT_TRUE(FilesUnder(IntakeDir()).empty());
    EXPECT_FALSE(fs::exists(server_.CustomerDir() / "sales.r"));
    EXPECT_EQ(FilesUnder(home_ / "store" / "sales").size(), 3u);
}

TEST_F(IntakeOn, AnArchiveCheckedAsItDownloadsIsNotCheckedAgainUnlessBad)
{
    auto catalog = OpenCatalog();
    const std::string good = "GOOD 3 " + std::string(100, 's');
    const std::string bad = "garbage " + std::string(100, 'g');
    server_.PutFile("sales.r", good);
    server_.PutFile("depot.r", bad);
    // 6 bytes against an 8-byte tail.
    server_.PutFile("tiny.r", "GOOD 1"); // no larger than the tail: checked as a file
    std::mutex m;
    std::vector<std::string> checkedFiles;
    StreamedChecks streamed;
    auto intake = Make(
        *catalog,
        [&](const fs::path& a, const std::string& p) {
            std::lock_guard lock(m);
            checkedFiles.push_back(test::ReadFile(a));
            return Check(a, p);
        },
        streamed.Verifier(8));
    const auto report = intake->CollectOnce();
    EXPECT_EQ(report.stored, 2) << log_;
    EXPECT_EQ(report.quarantined, 1);
    std::sort(checkedFiles.begin(), checkedFiles.end());
    // good (107 bytes) got a good verdict while streaming and is never read back. bad was
    // downloaded twice and checked on the file each time. Sorting puts 'G' before 'g'.
    EXPECT_EQ(checkedFiles, (std::vector<std::string>{"GOOD 1", bad, bad}))
        << "a good verdict as it downloaded stands; a bad one is confirmed on the file, each time";
    std::sort(streamed.fed.begin(), streamed.fed.end());
    EXPECT_EQ(streamed.fed, (std::vector<std::string>{good, bad, bad}));
    for (const auto& tail : streamed.tails)
        EXPECT_EQ(tail, std::string(8, tail == std::string(8, 's') ? 's' : 'g')) << "the archive's last 8 bytes";
    const auto stored = FilesUnder(home_ / "store" / "sales");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(test::ReadFile(stored[0]), good);
    EXPECT_EQ(catalog->ArchivesOf("sales")[0].gnledgerRows, std::optional<std::int64_t>(3));
    EXPECT_EQ(FilesUnder(home_ / "quarantine" / "depot").size(), 1u);
}

TEST_F(IntakeOn, ADirectoryUnderAnArchivesNameIsRecordedBadAndTakenAway)
{
    auto catalog = OpenCatalog();
    // A directory where an archive is expected: it is quarantined, removed from the server, and
    // the branch fails with a reason naming a directory.
    fs::create_directories(server_.CustomerDir() / "sales.r");
    auto intake = Make(*catalog);
    const auto report = intake->CollectOnce();
    EXPECT_EQ(report.quarantined, 1) << log_;
    EXPECT_FALSE(fs::exists(server_.CustomerDir() / "sales.r"));
    const auto branches = catalog->Branches();
    ASSERT_EQ(branches.size(), 1u);
    EXPECT_EQ(branches[0].State(), "failing");
    EXPECT_NE(branches[0].lastFailureReason.find("directory"), std::string::npos);
}

// A catalog whose writes fail when a claim reaches one stage: just before the
// write (the step was done, its record lost) or just after it (the record
// made, the next step never started) — what a crash there leaves.
struct Crash : std::runtime_error {
    Crash() : std::runtime_error("crash") {}
};
// Passes every call to real_ except at the chosen stage, where it throws Crash before or after the
// real write. After that, every call throws through Alive, so nothing more is recorded. crashed is
// public so the test can confirm the stage was reached.
class CrashingCatalog final : public Catalog {
public:
    CrashingCatalog(Catalog& real, Stage at, bool before) : real_(real), at_(at), before_(before) {}
    bool crashed = false;

    // Any BeginClaim counts as the Claiming stage, whatever the row's stage holds.
    std::int64_t BeginClaim(JournalRow row) override
    {
        Alive();
        if (at_ == Stage::Claiming && before_)
            Fire();
        const auto id = real_.BeginClaim(row);
        if (at_ == Stage::Claiming && !before_)
            Fire();
        return id;
    }
    // Stages other than Claiming are matched on the stage of the row being written.
    void UpdateJournal(const JournalRow& row) override
    {
        Alive();
        if (row.stage == at_ && before_)
            Fire();
        real_.UpdateJournal(row);
        if (row.stage == at_ && !before_)
            Fire();
    }
    std::int64_t CommitArchive(ArchiveRow a, JournalRow j) override
    {
        Alive();
        if (j.stage == at_ && before_)
            Fire();
        const auto id = real_.CommitArchive(a, j);
        if (j.stage == at_ && !before_)
            Fire();
        return id;
    }
    // Each call goes through Alive, so after the crash even reads throw.
    std::vector<JournalRow> OpenJournal() override { return Alive().OpenJournal(); }
    std::optional<JournalRow> JournalEntry(std::int64_t id) override { return Alive().JournalEntry(id); }
    std::optional<ArchiveRow> GoodArchiveBySha(const std::string& s) override { return Alive().GoodArchiveBySha(s); }
    std::vector<ArchiveRow> ArchivesOf(const std::string& b) override { return Alive().ArchivesOf(b); }
    std::optional<ArchiveRow> Archive(std::int64_t id) override { return Alive().Archive(id); }
    void RecordVerification(std::int64_t id, std::int64_t at, bool ok, const std::string& r) override
    {
        Alive().RecordVerification(id, at, ok, r);
    }
    void MarkPruned(std::int64_t id, std::int64_t at) override { Alive().MarkPruned(id, at); }
    void RecordUploads(const std::vector<UploadSeen>& a, std::int64_t now) override { Alive().RecordUploads(a, now); }
    bool Mute(const std::string& b, std::int64_t until, const std::string& r, std::int64_t now) override
    {
        return Alive().Mute(b, until, r, now);
    }
    bool Unmute(const std::string& b, std::int64_t now) override { return Alive().Unmute(b, now); }
    void RecordAlertedStates(const std::vector<std::pair<std::string, std::string>>& s) override
    {
        Alive().RecordAlertedStates(s);
    }
    std::optional<std::string> Fact(const std::string& n) override { return Alive().Fact(n); }
    void SetFact(const std::string& n, const std::string& v) override { Alive().SetFact(n, v); }
    void EnsureBranch(const std::string& b, std::int64_t now) override { Alive().EnsureBranch(b, now); }
    std::vector<BranchSummary> Branches() override { return Alive().Branches(); }
    void RecordEvent(const EventRow& e) override { Alive().RecordEvent(e); }
    std::vector<EventRow> Events(std::size_t n) override { return Alive().Events(n); }
    std::vector<EventRow> EventsOf(const std::string& b, std::size_t n) override { return Alive().EventsOf(b, n); }
    std::vector<RestoreTestRow> RestoreTestsOf(const std::string& b, std::size_t n) override
    {
        return Alive().RestoreTestsOf(b, n);
    }
    void RecordRestoreTest(const std::string& b, const RestoreTestRow& t) override { Alive().RecordRestoreTest(b, t); }

private:
    // After the crash the process is gone: nothing more reaches the catalog.
    Catalog& Alive()
    {
        if (crashed)
            throw Crash();
        return real_;
    }
    void Fire()
    {
        if (crashed)
            return;
        crashed = true;
        throw Crash();
    }
    Catalog& real_;
    Stage at_;
    bool before_;
};

TEST_F(IntakeOn, ACrashAtAnyStepIsFinishedByTheNextStartExactlyOnce)
{
    struct Case {
        Stage at;
        bool before;
        bool good;
    };
    // 17 cases: 12 good ones, one before and one after each of six stages, and 5 bad ones. Run
    // twice, that is 34 runs, each under its own branch name b0 to b33, so runs sharing the server
    // and the catalog file do not collide.
    const std::vector<Case> cases = {
        {Stage::Claiming, true, true},     {Stage::Claiming, false, true},  {Stage::Claimed, true, true},
        {Stage::Claimed, false, true},     {Stage::Downloaded, true, true}, {Stage::Downloaded, false, true},
        {Stage::Verified, true, true},     {Stage::Verified, false, true},  {Stage::Stored, true, true},
        {Stage::Stored, false, true},      {Stage::Done, true, true},       {Stage::Done, false, true},
        {Stage::Stored, true, false},      {Stage::Stored, false, false},   {Stage::Claimed, true, false},
        {Stage::Downloaded, false, false}, {Stage::Done, true, false},
    };
    int n = 0;
    // Checked after each download, and as each downloads.
    for (const bool asItDownloads : {false, true})
        for (const auto& c : cases) {
            const std::string branch = "b" + std::to_string(n++);
            const std::string what = std::string(StageName(c.at)) + (c.before ? " before" : " after") +
                                     (c.good ? " (good)" : " (bad)") +
                                     (asItDownloads ? ", checked as it downloads" : "");
            SCOPED_TRACE(what);
            StreamedChecks streamed;
            // Content such as "GOOD 2 b0" (9 bytes) or "bad b0" (6 bytes) is longer than the
            // 4-byte tail, so streaming applies.
            const StreamVerifier stream = asItDownloads ? streamed.Verifier(4) : StreamVerifier{};
            const std::string content = c.good ? "GOOD 2 " + branch : "bad " + branch;
            server_.PutFile(branch + ".r", content);
            auto real = OpenCatalog();
            {
                // Declared before the intake so the intake, which holds it by reference, is
                // destroyed first at the end of the block.
                CrashingCatalog crashing(*real, c.at, c.before);
                auto intake = Make(crashing, Check, stream);
                try {
                    // The Crash may surface here or be swallowed inside the intake; either way
                    // crashed must be set.
                    intake->CollectOnce();
                } catch (const Crash&) {
                }
                ASSERT_TRUE(crashing.crashed) << "the case never reached its stage: " << log_;
            }
            // The next start, with a catalog opened afresh.
            real.reset();
            auto catalog = OpenCatalog();
            // One pass of a fresh intake must finish the open journal row. Afterwards nothing is
            // left on the server or in the spool, and there is exactly one archive row and one
            // kept file, whose path is relative to home_.
            Make(*catalog, Check, stream)->CollectOnce();

            EXPECT_TRUE(catalog->OpenJournal().empty()) << log_;
            EXPECT_FALSE(fs::exists(server_.CustomerDir() / (branch + ".r")));
            EXPECT_TRUE(FilesUnder(IntakeDir()).empty());
            EXPECT_TRUE(FilesUnder(home_ / "spool").empty());
            const auto archives = catalog->ArchivesOf(branch);
            ASSERT_EQ(archives.size(), 1u) << "recorded exactly once";
            EXPECT_EQ(archives[0].outcome, c.good ? Outcome::Good : Outcome::Bad);
            const auto kept = FilesUnder(home_ / (c.good ? "store" : "quarantine") / branch);
            ASSERT_EQ(kept.size(), 1u) << "kept exactly once";
            EXPECT_EQ(test::ReadFile(kept[0]), content);
            EXPECT_EQ(archives[0].path, fs::relative(kept[0], home_.path()).string());
        }
}

TEST_F(IntakeOn, ACutDownloadResumesWhereTheSpoolEndsAndHashesTheWhole)
{
    std::string content = "GOOD 9 ";
    // Text starting "GOOD 9 " followed by comma-separated numbers until it reaches 3 MiB, so the
    // check reads 9 rows.
    for (int i = 0; content.size() < 3 * 1024 * 1024; ++i)
        content += std::to_string(static_cast<std::int64_t>(i) * 7919) + ",";
    server_.PutFile("sales.r", content);
    auto real = OpenCatalog();
    {
        // Crashing after the Claimed write leaves one open journal row with nothing downloaded
        // yet.
        CrashingCatalog crashing(*real, Stage::Claimed, false);
        try {
            Make(crashing)->CollectOnce();
        } catch (const Crash&) {
        }
        ASSERT_TRUE(crashing.crashed);
    }
    // What a cut transfer leaves: the first part of the file in the spool.
    const auto open = real->OpenJournal();
    ASSERT_EQ(open.size(), 1u);
    // The spool file is named after the journal row's id. Writing its first 1,234,567 bytes there
    // leaves what a cut transfer would, and the next pass resumes from that length.
    const fs::path spool = home_ / "spool" / (std::to_string(open[0].id) + ".r");
    test::WriteFile(spool, content.substr(0, 1234567));
    Make(*real)->CollectOnce();
    const auto stored = FilesUnder(home_ / "store" / "sales");
    ASSERT_EQ(stored.size(), 1u) << log_;
    EXPECT_EQ(test::ReadFile(stored[0]), content);
    const auto archives = real->ArchivesOf("sales");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].sha256, Sha256OfFile(stored[0])) << "the hash covers the resumed prefix too";
    EXPECT_EQ(archives[0].bytes, static_cast<std::int64_t>(content.size()));
}

class IntakeWithoutRename : public IntakeOn {
protected:
    static FtpServer::Options NoRename()
    {
        FtpServer::Options o;
        // The server answers RNFR with 502, so claiming by rename is unavailable and the intake
        // reports taking in place.
        o.faults = {"--reply", "RNFR=502"};
        return o;
    }
    IntakeWithoutRename() : IntakeOn(NoRename()) {}
};

TEST_F(IntakeWithoutRename, TakesInPlaceAndDeletesOnlyAFileThatDidNotChange)
{
    auto catalog = OpenCatalog();
    server_.PutFile("sales.r", "GOOD 3 sales");
    server_.PutFile("depot.r", "GOOD 4 depot");
    // The depot's file changes after it was taken and before it is deleted.
    auto intake = Make(*catalog, [this](const fs::path& a, const std::string& p) {
        if (test::ReadFile(a) == "GOOD 4 depot")
            server_.PutFile("depot.r", "GOOD 4 depot, rewritten");
        return Check(a, p);
    });
    const auto report = intake->CollectOnce();
    EXPECT_FALSE(intake->ClaimsByRename());
    EXPECT_NE(log_.find("in place"), std::string::npos) << log_;
    EXPECT_EQ(report.stored, 2) << log_;
    EXPECT_FALSE(fs::exists(server_.CustomerDir() / "sales.r"));
    EXPECT_EQ(test::ReadFile(server_.CustomerDir() / "depot.r"), "GOOD 4 depot, rewritten")
        << "a file that changed after it was taken is left alone";
    // The next pass takes the new file.
    const auto next = intake->CollectOnce();
    // The rewritten depot file is a new archive: stored, deleted, and depot's second row.
    EXPECT_EQ(next.stored, 1) << log_;
    EXPECT_FALSE(fs::exists(server_.CustomerDir() / "depot.r"));
    EXPECT_EQ(catalog->ArchivesOf("depot").size(), 2u);
}

} // namespace
} // namespace linkhub::fleet
