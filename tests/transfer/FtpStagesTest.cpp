// CheckInternet and UploadArchive against real servers: the log, the waits,
// remoteState/uploadResult, and what the server holds afterwards.
#include "cycle/ArchiveContents.hpp"
#include "platform/CalendarTime.hpp"
#include "shell/RunRecord.hpp"
#include "shell/StatusCommand.hpp"
#include "shell/TMainW.hpp"
#include "support/FtpServers.hpp"
#include "support/TestSupport.hpp"
#include "transfer/FtpClient.hpp"
#include "transfer/PartOrigin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace linkhub {
namespace {

namespace fs = std::filesystem;
using test::FtpServer;
using test::ReadFile;
using test::TempDir;
using transfer::FtpError;
using Lines = std::vector<std::string>;

// Each byte is the low eight bits of one mt19937 draw, so a given length and seed always give the
// same string. Two archives made with the default seed 7 are therefore equal, while seed 8 gives
// the "part of another archive" used below.
std::string RandomBytes(std::size_t n, unsigned seed = 7)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// One agent with its run state, on the recording clock.
struct Agent {
    // Only the FTP settings are set in the config. Naming the database "sales" makes the archive
    // home/sales.r and the remote names sales.r and sales.r.part, which every expected log and
    // server path below relies on.
    explicit Agent(const FtpConfig& ftp)
    {
        Config config;
        config.ftp = ftp;
        w = std::make_unique<TMainW>(home.path(), config, clock, ui);
        w->databaseName = "sales";
        w->uploadPath = (home / "sales.r").string();
        // Log() starts at this count, so any lines the constructor already put in Memo1 are not
        // compared. Tests that run the same agent again reset logStart the same way.
        logStart = w->Memo1.Count();
    }
    void Archive(const std::string& bytes) { test::WriteFile(w->uploadPath, bytes); }
    // As the archiver replaces an archive: a new file renamed into place.
    void ReplaceArchive(const std::string& bytes)
    {
        // The same bytes end up at uploadPath, but as a new file renamed into place. A part origin
        // recorded before this call must then fail to match the archive.
        const std::string fresh = w->uploadPath + ".new";
        test::WriteFile(fresh, bytes);
        fs::rename(fresh, w->uploadPath);
    }
    // As an earlier, interrupted run of this agent leaves it: the part on the
    // server was started from the archive now in place.
    void RecordPartOrigin()
    {
        // This must come after Archive(), because it records the identity of whatever file is at
        // uploadPath at that moment. It must also come before any ReplaceArchive() that is meant
        // to make the record stale.
        transfer::RecordPartOrigin((home / "upload.state").string(), transfer::ArchiveIdentity(w->uploadPath));
    }
    // The lines this test's stages logged.
    Lines Log() const
    {
        const auto& all = w->Memo1.Lines();
        // This slices Memo1 from logStart to its end. If logStart were larger than the count, the
        // iterator would run past the end.
        return Lines(all.begin() + static_cast<std::ptrdiff_t>(logStart), all.end());
    }
    TempDir home;
    RecordingClock clock;
    NullFrontEnd ui;
    // w is declared after home, clock and ui, so it is constructed after them and destroyed before
    // them. The constructor body can pass them to TMainW.
    std::unique_ptr<TMainW> w;
    std::size_t logStart = 0;
};

// This is the whole log of an upload that finds neither the archive nor a part on the server.
// Tests insert resume or restart lines with end() - 2, that is before "ok done" and "ok closed ",
// and put "check internet " first when CheckInternet ran. The comparison is exact, spelling
// included.
const Lines kCompleteUpload = {"",
                               "now upload",
                               "connet to internet",
                               "cnnected",
                               "move to alpha",
                               "/public_html/cust/videruve/",
                               "/public_html/cust/videruve/sales.r",
                               "sales.r",
                               "check file exist",
                               "start upload",
                               "ok done",
                               "ok closed "};

// Only the server kind is chosen; every other server option keeps its default.
FtpServer::Options On(FtpServer::Kind kind)
{
    FtpServer::Options o;
    o.kind = kind;
    return o;
}

// ---- behaviour every server must show

class EveryServer : public ::testing::TestWithParam<FtpServer::Kind> {};

// Each TEST_P of EveryServer runs once for every kind that test::AllFtpServers() returns.
INSTANTIATE_TEST_SUITE_P(Ftp, EveryServer, ::testing::ValuesIn(test::AllFtpServers()), test::FtpServerParamName());

TEST_P(EveryServer, CheckFindsTheArchiveRecentOrOldAndOnlyByItsExactName)
{
    FtpServer server(On(GetParam()));
    server.PutFile("other.r", "x");
    server.PutFile("nodot", "x");
    struct Case {
        const char* what;
        const char* database;
        bool old;
        int state;
    };
    // 2 means the archive was found and 1 means it was not. "Sales" against sales.r shows that the
    // name must match exactly, case included. The back-dated case checks that an old file's
    // listing line still counts as the archive.
    for (const Case& c : {Case{"recent", "sales", false, 2}, Case{"older than six months", "sales", true, 2},
                          Case{"case differs", "Sales", false, 1}, Case{"absent", "missing", false, 1}}) {
        // Every case starts with sales.r on the server, next to other.r and nodot, which must
        // never be taken for it.
        server.PutFile("sales.r", "archive");
        if (c.old)
            fs::last_write_time(server.CustomerDir() / "sales.r",
                                fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
        Agent a(server.Settings());
        a.w->databaseName = c.database;
        a.w->CheckInternet();
        EXPECT_EQ(a.w->remoteState, c.state) << c.what;
        EXPECT_EQ(a.Log(), Lines{"check internet "}) << c.what;
        // The recording clock keeps each wait in milliseconds. A check that reached the server
        // waits 2000 whether or not the archive is there, while a check that could not reach it
        // waits 1000.
        EXPECT_EQ(a.clock.waits, std::vector<int>{2000}) << c.what;
        EXPECT_EQ(a.w->groupFolder, "cust");
        EXPECT_EQ(a.w->customerFolder, "videruve");
        // With other.r, nodot and sales.r on the server, the listing that CheckInternet keeps in
        // List has at least two lines in every case.
        EXPECT_GE(a.w->List.Count(), 2u) << c.what << ": the listing stays in List";
    }
}

TEST_P(EveryServer, CheckOfAnEmptyDirectoryGivesOne)
{
    FtpServer server(On(GetParam()));
    Agent a(server.Settings());
    // The stale line shows that List is cleared before the new listing is taken: an empty
    // directory leaves List empty, not holding old lines.
    a.w->List.Add("stale line");
    a.w->CheckInternet();
    EXPECT_EQ(a.w->remoteState, kRemoteNoArchive);
    EXPECT_TRUE(a.w->List.Empty());
    EXPECT_EQ(a.clock.waits, std::vector<int>{2000});
}

TEST_P(EveryServer, RefusedLoginOrMissingDirectoryLeavesRemoteStateZero)
{
    // The log shows only the verdict; the reason goes to standard error.
    FtpServer server(On(GetParam()));
    {
        auto settings = server.Settings();
        // A distinctive password makes it possible to prove below that it never reaches standard
        // error.
        settings.password = "wrong-pw-5518";
        Agent a(settings);
        ::testing::internal::CaptureStderr();
        a.w->CheckInternet();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.w->remoteState, kRemoteUnreachable);
        EXPECT_EQ(a.Log(), Lines{"check internet "});
        EXPECT_EQ(a.clock.waits, std::vector<int>{1000});
        EXPECT_NE(err.find("refused the account or password"), std::string::npos) << err;
        EXPECT_EQ(err.find("wrong-pw-5518"), std::string::npos) << err;
    }
    // The login still succeeds, but the customer directory is gone, so only the change of
    // directory fails.
    fs::remove_all(server.CustomerDir());
    Agent a(server.Settings());
    ::testing::internal::CaptureStderr();
    a.w->CheckInternet();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.w->remoteState, kRemoteUnreachable);
    // This is a fresh agent with its own clock, yet it shows two waits of 1000. A failed change of
    // directory waits twice, while a refused login waits once.
    EXPECT_EQ(a.clock.waits, (std::vector<int>{1000, 1000}));
    EXPECT_NE(err.find("FTP change into /public_html/cust/videruve/"), std::string::npos) << err;
}

TEST_P(EveryServer, CompleteUploadIsByteIdenticalUnderItsFinalName)
{
    FtpServer server(On(GetParam()));
    Agent a(server.Settings());
    // The three-MiB archive is compared below with == inside EXPECT_TRUE rather than with
    // EXPECT_EQ, so a mismatch does not print megabytes.
    const std::string archive = RandomBytes(3 * 1024 * 1024 + 17);
    a.Archive(archive);
    a.w->UploadArchive();
    EXPECT_EQ(a.Log(), kCompleteUpload);
    EXPECT_EQ(a.w->uploadResult, kUploadDone);
    EXPECT_EQ(a.clock.waits, std::vector<int>{2000});
    EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == archive);
    // The temporary .part name must be gone once the final rename has been made.
    EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r.part"));
    // A successful upload opens no message on the front end, unlike the "file exist" message
    // further down.
    EXPECT_TRUE(a.ui.messages.empty());

    // The check of the next run sees it.
    Agent b(server.Settings());
    // A second agent, with its own home and clock, checks the server the way the next run would.
    b.w->CheckInternet();
    EXPECT_EQ(b.w->remoteState, kRemoteHasArchive);
}

TEST_P(EveryServer, ExistingRemoteArchiveIsLeftUntouched)
{
    FtpServer server(On(GetParam()));
    // The server's copy differs from the local archive, so the byte comparison below proves that
    // nothing was overwritten or appended.
    server.PutFile("sales.r", "the server's own copy");
    Agent a(server.Settings());
    a.Archive("a different archive");
    a.w->UploadArchive();
    EXPECT_EQ(a.Log(),
              (Lines{"", "now upload", "connet to internet", "cnnected", "move to alpha", "/public_html/cust/videruve/",
                     "/public_html/cust/videruve/sales.r", "sales.r", "file exist before"}));
    // This case logs "file exist before" and also shows the front end the message "file exist".
    EXPECT_EQ(a.ui.messages, Lines{"file exist"});
    EXPECT_EQ(a.clock.waits, std::vector<int>{1000});
    EXPECT_EQ(a.w->uploadResult, kUploadNotSent);
    EXPECT_EQ(ReadFile(server.CustomerDir() / "sales.r"), "the server's own copy");
    EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r.part"));
}

TEST_P(EveryServer, UploadFailuresBeforeTheTransferFollowTheirRows)
{
    FtpServer server(On(GetParam()));
    {
        auto settings = server.Settings();
        // A refused login ends the upload right after "connet to internet", logging "bad
        // connection" and waiting once.
        settings.password = "wrong";
        Agent a(settings);
        a.Archive("x");
        a.w->UploadArchive();
        EXPECT_EQ(a.Log(), (Lines{"", "now upload", "connet to internet", "bad connection"}));
        EXPECT_EQ(a.clock.waits, std::vector<int>{1000});
        EXPECT_EQ(a.w->uploadResult, kUploadNotSent);
    }
    // This removes the group folder "cust" as well. The login succeeds, but the upload stops after
    // printing the directory and logs "directory not exist", without the "move to alpha" line.
    fs::remove_all(server.CustomerDir().parent_path());
    Agent a(server.Settings());
    a.Archive("x");
    a.w->UploadArchive();
    EXPECT_EQ(a.Log(), (Lines{"", "now upload", "connet to internet", "cnnected", "/public_html/cust/videruve/",
                              "directory not exist"}));
    // The waits match a failed change of directory during the check: two waits of 1000 on this
    // agent's clock.
    EXPECT_EQ(a.clock.waits, (std::vector<int>{1000, 1000}));
    EXPECT_EQ(a.w->uploadResult, kUploadNotSent);
}

TEST_P(EveryServer, LoginDirectoryWithoutTrailingSlashIsJoinedWithOne)
{
    auto options = On(GetParam());
    // Without chroot, the login directory is an absolute path on the host rather than "/". The
    // remote paths must then be built on it with exactly one slash.
    options.chroot = false;
    FtpServer server(options);
    const std::string dir = server.LoginDir() + "/public_html/cust/videruve/";
    Agent a(server.Settings());
    const std::string archive = RandomBytes(1000);
    a.Archive(archive);
    a.w->CheckInternet();
    EXPECT_EQ(a.w->remoteState, kRemoteNoArchive);
    a.w->UploadArchive();
    const Lines log = a.Log();
    ASSERT_GE(log.size(), 8u);
    // Because CheckInternet ran first, the log is kCompleteUpload shifted by one. Index 6 is the
    // directory line and index 7 is the archive path, which are indexes 5 and 6 of
    // kCompleteUpload.
    EXPECT_EQ(log[6], dir);
    EXPECT_EQ(log[7], server.LoginDir() + "/public_html/cust/videruve/sales.r");
    EXPECT_EQ(a.w->uploadResult, kUploadDone);
    EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == archive);
}

TEST_P(EveryServer, InterruptedPartIsResumedOrRestarted)
{
    FtpServer server(On(GetParam()));
    const std::string archive = RandomBytes(200000);
    // proftpd never appends (451 to APPE onto an existing file): there the
    // short part is sent again whole, and the log says why.
    const bool appends = GetParam() != FtpServer::Kind::Proftpd;
    struct Case {
        const char* what;
        std::string part;
        bool ofThisArchive;         // an earlier run started the part from this archive
        Lines lines;                // between "start upload" and "ok done"
        bool replacedSince = false; // then the archiver wrote the same bytes anew
    };
    // The resume offset in each log line is the size of the part on the server: 65536 bytes of a
    // 200000-byte archive. For the complete part it is 200000 of 200000, so no data is sent and
    // only the rename is left.
    const Case cases[] = {
        {"shorter part resumes", archive.substr(0, 65536), true,
         appends
             ? Lines{"resume upload at byte 65536 of 200000"}
             : Lines{"resume upload at byte 65536 of 200000", "restart upload: the server refuses to append (451)"}},
        {"longer part restarts", archive + "junk", true, {"restart upload: the server holds more than the archive"}},
        {"complete part is only renamed", archive, true, {"resume upload at byte 200000 of 200000"}},
        // A late archiver replaced the local archive after the part was started:
        // appending the new bytes to the old part would give a file of the
        // right size and the wrong content.
        {"part of another archive restarts",
         RandomBytes(65536, 8),
         false,
         {"restart upload: the part on the server is not of this archive"}},
        // Equal bytes do not make the same archive: the part's origin is the
        // file it was started from, and a rewritten archive is another file.
        {"part of an equal, rewritten archive restarts",
         archive.substr(0, 65536),
         true,
         {"restart upload: the part on the server is not of this archive"},
         true}};
    for (const Case& c : cases) {
        // A previous case leaves the delivered sales.r behind. If it stayed, the next upload would
        // stop at "file exist before" and never reach the part.
        fs::remove(server.CustomerDir() / "sales.r");
        server.PutFile("sales.r.part", c.part);
        // Each case gets a fresh agent with its own home, so no part origin survives from one case
        // to the next. Cases with ofThisArchive false have no record at all.
        Agent a(server.Settings());
        a.Archive(archive);
        if (c.ofThisArchive)
            a.RecordPartOrigin();
        if (c.replacedSince)
            a.ReplaceArchive(archive);
        a.w->UploadArchive();
        Lines expected = kCompleteUpload;
        // The case's lines go just before the last two lines, "ok done" and "ok closed ".
        expected.insert(expected.end() - 2, c.lines.begin(), c.lines.end());
        EXPECT_EQ(a.Log(), expected) << c.what;
        EXPECT_EQ(a.w->uploadResult, kUploadDone) << c.what;
        EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == archive) << c.what;
        EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r.part")) << c.what;
    }
}

// [ftp] upload_hours: a whole run outside the hours checks the server and
// keeps the archive waiting (the log, the state and --status say why); the
// next run inside them sends it.
TEST(FtpStages, AnArchiveWaitsForTheUploadHoursAndGoesInsideThem)
{
    FtpServer server;
    TempDir home;
    Config config;
    config.ftp = server.Settings();
    // ParseUploadHours returns an empty string on success. The window 20-06 crosses midnight and
    // is shown as 20:00-06:00.
    ASSERT_EQ(ParseUploadHours("upload_hours", "20-06", config.ftp.uploadHours), "");
    RecordingClock clock;
    const std::tm local = LocalCalendar(clock.now);
    // This is local midnight of the clock's day. For a local time of 14:25:10, it is now minus
    // (14*3600 + 25*60 + 10) = now - 51910. Noon is then midnight + 43200, which is outside the
    // window, and 21:00 is inside it.
    const std::int64_t midnight = clock.now - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    NullFrontEnd ui;
    TMainW w(home.path(), config, clock, ui);
    w.databaseName = "sales";
    w.workDir = (home / "salesmysql").string();
    w.uploadPath = w.workDir + "/backup/sales.r";
    fs::create_directories(home / "salesmysql" / "backup" / "bak");
    const std::string archive = RandomBytes(5000);
    test::WriteFile(w.uploadPath, archive);
    test::WriteFile(home / "zfilnm.txt", "sales_2026_12_13_0830\r\n"); // as staging left it

    clock.now = midnight + 12 * 3600; // noon
    // Added() counts every line ever added. The run's lines are taken as the last Added() -
    // logStart lines of Memo1, counted from its end.
    std::size_t logStart = w.Memo1.Added();
    w.RunOnce();
    Lines log(w.Memo1.Lines().end() - static_cast<std::ptrdiff_t>(w.Memo1.Added() - logStart), w.Memo1.Lines().end());
    EXPECT_NE(std::find(log.begin(), log.end(), "uploads wait for 20:00-06:00 ([ftp] upload_hours)"), log.end())
        << ::testing::PrintToString(log);
    // Outside the hours the server is still checked, but "now upload" must never appear.
    EXPECT_EQ(std::find(log.begin(), log.end(), "now upload"), log.end()) << "no upload starts outside the hours";
    EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r"));
    EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r.part"));
    EXPECT_EQ(ReadFile(w.uploadPath), archive) << "the archive waits untouched";
    RunState s = ReadStateFile(home / "linkhub.state").value();
    EXPECT_EQ(s.outcome, "upload waits");
    EXPECT_EQ(s.detail, "uploads wait for 20:00-06:00 ([ftp] upload_hours)");
    // A waiting upload is judged Ok, not as a failed run.
    EXPECT_EQ(Judge(s, clock.now, 48).level, Judgement::Ok);
    // The state records when the archive began to wait, here the noon run's time.
    EXPECT_EQ(s.waitingSince, clock.now);
    {
        // The status command reads the same home and state file and prints the waiting reason as
        // text.
        StatusRequest request;
        request.home = home.path();
        request.configFile = home / "linkhub.conf";
        request.text = true;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(PrintStatus(request, clock.now), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("upload waits: uploads wait for 20:00-06:00"), std::string::npos) << out;
    }

    clock.now = midnight + 21 * 3600; // the evening
    logStart = w.Memo1.Added();
    w.RunOnce();
    // The evening run is inside 20:00-06:00, so the same waiting archive now goes out.
    log.assign(w.Memo1.Lines().end() - static_cast<std::ptrdiff_t>(w.Memo1.Added() - logStart), w.Memo1.Lines().end());
    EXPECT_NE(std::find(log.begin(), log.end(), "ok done"), log.end()) << ::testing::PrintToString(log);
    EXPECT_EQ(ReadFile(server.CustomerDir() / "sales.r"), archive);
    s = ReadStateFile(home / "linkhub.state").value();
    EXPECT_EQ(s.outcome, "uploaded");
    // Once the archive is uploaded, the waiting reason is cleared from the state.
    EXPECT_EQ(s.detail, "");
}

TEST(FtpStages, UnreachableServerAndMissingSettings)
{
    FtpConfig closed;
    closed.host = "127.0.0.1";
    {
        // The probe server lives only inside this block. Once it is gone, its port is free again
        // and nothing listens there, so the connection is refused.
        FtpServer probe; // a port that was just free again
        closed.port = probe.Port();
    }
    closed.password = "x";
    // The connect timeout bounds the attempt in case the port does not refuse at once.
    closed.connectTimeout = 2;
    Agent a(closed);
    a.Archive("x");
    a.w->CheckInternet();
    EXPECT_EQ(a.w->remoteState, kRemoteUnreachable);
    a.w->UploadArchive();
    // A check that cannot connect logs only "check internet ". The upload that follows logs "bad
    // connection", and each of the two stages waits once.
    EXPECT_EQ(a.Log(), (Lines{"check internet ", "", "now upload", "connet to internet", "bad connection"}));
    EXPECT_EQ(a.clock.waits, (std::vector<int>{1000, 1000}));

    FtpConfig none;
    // An empty FtpConfig has no host. Both stages stop before any network call.
    Agent b(none);
    b.w->CheckInternet();
    b.w->UploadArchive();
    const Lines log = b.Log();
    // The hint to set host and password is the second of the six lines.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[1], "no FTP server set: put host (and password) in the [ftp] section of linkhub.conf");
    EXPECT_EQ(b.w->remoteState, kRemoteUnreachable);
    EXPECT_EQ(b.w->uploadResult, kUploadNotSent);
    // Missing settings never wait, unlike a server that cannot be reached.
    EXPECT_TRUE(b.clock.waits.empty());
}

TEST(FtpStages, PasswordStaysOutOfLogAndErrorsAndTheTranscriptMasksIt)
{
    // LINKHUB_FTP_DEBUG makes the client write a transcript of the session to standard error. The
    // variable is unset again below so that later tests run without it.
    FtpServer server;
    ::setenv("LINKHUB_FTP_DEBUG", "1", 1);
    ::testing::internal::CaptureStderr();
    Agent a(server.Settings());
    a.Archive("x");
    a.w->CheckInternet();
    a.w->UploadArchive();
    ::unsetenv("LINKHUB_FTP_DEBUG");
    const std::string transcript = ::testing::internal::GetCapturedStderr();
    // The PASS command appears in the transcript with its argument replaced by asterisks.
    EXPECT_NE(transcript.find("> PASS ****"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find(server.Password()), std::string::npos);
    for (const auto& line : a.w->Memo1.Lines())
        EXPECT_EQ(line.find(server.Password()), std::string::npos) << line;

    auto wrong = server.Settings();
    wrong.password = "not-" + server.Password();
    // A bare FtpClient with a wrong password checks the error object itself: its kind, its reply
    // code 530, and a message that does not contain the password.
    transfer::FtpClient ftp(wrong);
    try {
        ftp.Connect();
        FAIL() << "a wrong password was taken";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.kind(), FtpError::Kind::Login);
        EXPECT_EQ(e.reply(), 530);
        EXPECT_EQ(std::string(e.what()).find(*wrong.password), std::string::npos) << e.what();
    }
}

// ---- faults a normal server will not show (pyftpdlib with injected faults)

FtpServer::Options Faulty(std::vector<std::string> faults)
{
    // The faults are a list of flag and value strings, such as "--reply" followed by "STOR=451".
    // The server kind keeps its default.
    FtpServer::Options o;
    o.faults = std::move(faults);
    return o;
}
// An upload that ends before its first byte (here the server refuses the
// STOR; a kill -9 at that moment is the same) leaves the part of another
// archive on the server: the next run must not take it for this archive's.
TEST(FtpFaults, APartOfAnotherArchiveIsNeverResumedAfterARefusedRestart)
{
    // Every STOR is refused with 451. The restart of the whole archive therefore fails before a
    // single byte is written.
    FtpServer server(Faulty({"--reply", "STOR=451"}));
    server.PutFile("sales.r.part", RandomBytes(65536, 8));
    const std::string archive = RandomBytes(200000);
    Agent a(server.Settings());
    a.Archive(archive);
    EXPECT_THROW(a.w->UploadArchive(), FtpError);
    // The run judged the existing part foreign and tried to restart, and that restart is what
    // failed.
    EXPECT_EQ(a.Log().back(), "restart upload: the part on the server is not of this archive");

    server.Restart();
    // The restarted server may listen on another port, so the settings are taken again. Resetting
    // logStart limits Log() to the second run.
    a.w->config().ftp = server.Settings();
    a.logStart = a.w->Memo1.Count();
    a.w->UploadArchive();
    EXPECT_EQ(a.w->uploadResult, kUploadDone);
    EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == archive)
        << "the final name holds another archive's bytes";
    const Lines log = a.Log();
    // The part still holds the other archive's bytes. The second run must judge it foreign again
    // rather than resume onto it.
    EXPECT_NE(std::find(log.begin(), log.end(), "restart upload: the part on the server is not of this archive"),
              log.end());
}

// A real archive of the archiver, password "secret": one incompressible
// dataset file, so the middle of the archive is encrypted data.
std::string PackedArchive(const fs::path& dir)
{
    test::WriteFile(dir / "big.cds", RandomBytes(300000, 3));
    test::WriteFile(dir / "small.cds", "small");
    const fs::path archive = dir / "packed.r";
    const auto r = test::Run({LINKHUB_PACK_PROGRAM, "a", "-psecret", archive.string(), (dir / "*.cds").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The bytes are returned and the packed file is deleted, so each case can write the archive
    // under the agent's own name.
    std::string bytes = ReadFile(archive);
    fs::remove(archive);
    return bytes;
}

// The entries' codes are checked on the bytes as they go out: an archive
// altered after packing (its password verifiers still right, so it passes the
// check before the upload) never takes its final name on the server and is
// kept, aside; a sound one, sent whole or resumed, is delivered.
TEST(FtpUploadCheck, AnAlteredArchiveKeepsItsTemporaryNameAndIsSetAsideNotDeleted)
{
    TempDir packing;
    const std::string good = PackedArchive(packing.path());
    std::string altered = good;
    // The flipped byte sits in the encrypted data of the big entry. The password verifiers stay
    // intact, so the check before the upload still passes, as the ASSERT below shows.
    altered[altered.size() / 2] ^= 0x20;
    struct Case {
        const char* what;
        // The references point to good and altered, which outlive the cases array.
        const std::string& archive;
        std::size_t partOnServer; // bytes of an earlier run's part; 0: none
        bool delivered;
    };
    // The resume points place the altered middle byte either inside the part already on the server
    // (3/4 of the size) or inside the bytes still to be sent (1/4 of the size). Both must be
    // caught.
    const Case cases[] = {
        {"sound, sent whole", good, 0, true},
        {"sound, resumed", good, good.size() / 3, true},
        {"altered, sent whole", altered, 0, false},
        {"altered before the resume point", altered, altered.size() * 3 / 4, false},
        {"altered after the resume point", altered, altered.size() / 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FtpServer server(On(FtpServer::Kind::Vsftpd)); // appends, so the resume is real
        Agent a(server.Settings());
        a.w->config().archive.password = "secret";
        a.Archive(c.archive);
        std::string why;
        ASSERT_TRUE(ArchiveOpensWithPassword(a.w->uploadPath, "secret", why)) << why;
        if (c.partOnServer > 0) {
            server.PutFile("sales.r.part", c.archive.substr(0, c.partOnServer));
            // The part is recorded as coming from this archive, so the upload resumes instead of
            // restarting.
            a.RecordPartOrigin();
        }
        a.w->UploadArchive();
        const Lines log = a.Log();
        if (c.partOnServer > 0) {
            EXPECT_NE(std::find(log.begin(), log.end(),
                                "resume upload at byte " + std::to_string(c.partOnServer) + " of " +
                                    std::to_string(c.archive.size())),
                      log.end());
        }
        if (c.delivered) {
            EXPECT_EQ(a.w->uploadResult, kUploadDone);
            EXPECT_EQ(log.back(), "ok closed ");
            EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == c.archive);
            EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r.part"));
            EXPECT_TRUE(ReadFile(a.w->uploadPath) == c.archive);
            continue;
        }
        EXPECT_NE(a.w->uploadResult, kUploadDone);
        EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r"));
        EXPECT_TRUE(fs::exists(server.CustomerDir() / "sales.r.part"));
        // Nothing deleted: the archive is there, byte for byte, under another name.
        const fs::path aside = a.home / "sales (2).r";
        EXPECT_FALSE(fs::exists(a.w->uploadPath));
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_TRUE(ReadFile(aside) == c.archive);
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("the authentication code does not match"), std::string::npos) << log.back();
        EXPECT_NE(log.back().find("set aside as " + aside.string()), std::string::npos) << log.back();
        EXPECT_TRUE(a.w->report.failed);
        EXPECT_NE(a.w->report.detail.find("set aside as " + aside.string()), std::string::npos) << a.w->report.detail;
    }
}

FtpConfig Quick(FtpConfig c)
{
    // Two seconds for a reply and for a stalled transfer let the fault tests end quickly. The
    // tests allow 20 seconds in all.
    c.replyTimeout = 2;
    c.stallTimeout = 2;
    return c;
}

TEST(FtpFaults, DropDuringTransferLeavesNoFinalNameAndTheNextRunCompletesIt)
{
    // The server cuts the connection after 1000000 bytes of data, so exactly that many bytes are
    // left in the part.
    FtpServer server(Faulty({"--drop-after", "1000000"}));
    const std::string archive = RandomBytes(3000000);
    Agent a(server.Settings());
    a.Archive(archive);
    try {
        a.w->UploadArchive();
        FAIL() << "the cut connection went unnoticed";
    } catch (const FtpError& e) {
        EXPECT_NE(std::string(e.what()).find("sales.r.part"), std::string::npos) << e.what();
    }
    EXPECT_EQ(a.Log().back(), "start upload");
    // The result is Started, not NotSent: a part is on the server, and no final name exists.
    EXPECT_EQ(a.w->uploadResult, kUploadStarted);
    EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r"));
    EXPECT_EQ(fs::file_size(server.CustomerDir() / "sales.r.part"), 1000000u);

    server.Restart();
    // The same agent runs again: its record of which archive the part holds survives.
    Agent& b = a;
    b.w->config().ftp = server.Settings(); // the restarted server may listen on another port
    b.logStart = b.w->Memo1.Count();
    b.w->CheckInternet();
    EXPECT_EQ(b.w->remoteState, kRemoteNoArchive);
    b.w->UploadArchive();
    Lines expected = kCompleteUpload;
    expected.insert(expected.begin(), "check internet ");
    // The resume starts at the size of the part the cut left: 1000000 of 3000000 bytes.
    expected.insert(expected.end() - 2, "resume upload at byte 1000000 of 3000000");
    EXPECT_EQ(b.Log(), expected);
    EXPECT_EQ(b.w->uploadResult, kUploadDone);
    EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == archive);
}

TEST(FtpFaults, TransferThatFailsAfterItStartedEscapesAndLeavesNoFinalName)
{
    struct Case {
        const char* what;
        std::vector<std::string> faults;
    };
    const Case cases[] = {
        {"426 after start", {"--abort-after", "300000", "--abort-code", "426"}},
        {"552 after start", {"--abort-after", "300000", "--abort-code", "552"}},
        {"no final reply", {"--no-final-reply"}},
        {"data stalls", {"--stall-data-after", "300000"}},
    };
    for (const Case& c : cases) {
        FtpServer server(Faulty(c.faults));
        // Quick timeouts make the stalling cases ("no final reply", "data stalls") end within the
        // 20 seconds allowed below.
        Agent a(Quick(server.Settings()));
        a.Archive(RandomBytes(4000000));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(a.w->UploadArchive(), FtpError) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
        // Each fault happens after the transfer started, so no line follows "start upload" and no
        // final name appears.
        EXPECT_EQ(a.Log().back(), "start upload") << c.what;
        EXPECT_EQ(a.w->uploadResult, kUploadStarted) << c.what;
        EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r")) << c.what;
    }
}

TEST(FtpFaults, MissingFileAnsweredWith450Or550CountsAsAbsent)
{
    // pyftpdlib itself answers LIST of a missing file with 550; proftpd opens
    // the listing (150) and ends it with 450, and the session must stay usable.
    for (const auto& faults : {std::vector<std::string>{}, std::vector<std::string>{"--reply", "LIST=450"},
                               std::vector<std::string>{"--list-missing", "450"}}) {
        // The three fault sets give the same outcome: a LIST refused with 550, a LIST refused with
        // 450, and a listing opened and then ended with 450. In each case the archive counts as
        // absent and the upload is logged exactly like kCompleteUpload.
        FtpServer server(Faulty(faults));
        Agent a(server.Settings());
        const std::string archive = RandomBytes(5000);
        a.Archive(archive);
        a.w->UploadArchive();
        EXPECT_EQ(a.Log(), kCompleteUpload);
        EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == archive);
    }
}

TEST(FtpFaults, RefusedAppendSendsTheWholeArchiveAgainButALostSessionDoesNot)
{
    const std::string archive = RandomBytes(200000);
    struct Case {
        const char* fault;
        bool restarted;
    };
    // 451 and 550 refuse the append, so the whole archive is sent again. 421 ends the session, so
    // the run stops and leaves the 1000-byte part as it was.
    for (const Case& c : {Case{"APPE=451", true}, Case{"APPE=550", true}, Case{"APPE=421", false}}) {
        FtpServer server(Faulty({"--reply", c.fault}));
        server.PutFile("sales.r.part", archive.substr(0, 1000));
        Agent a(Quick(server.Settings()));
        a.Archive(archive);
        a.RecordPartOrigin();
        if (!c.restarted) {
            EXPECT_THROW(a.w->UploadArchive(), FtpError) << c.fault;
            EXPECT_EQ(a.Log().back(), "resume upload at byte 1000 of 200000") << c.fault;
            EXPECT_EQ(a.w->uploadResult, kUploadStarted) << c.fault;
            EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r")) << c.fault;
            EXPECT_EQ(fs::file_size(server.CustomerDir() / "sales.r.part"), 1000u) << c.fault;
            continue;
        }
        a.w->UploadArchive();
        Lines expected = kCompleteUpload;
        expected.insert(expected.end() - 2, {"resume upload at byte 1000 of 200000",
                                             std::string("restart upload: the server refuses to append (") +
                                                 std::string(c.fault).substr(5) + ")"});
        EXPECT_EQ(a.Log(), expected) << c.fault;
        EXPECT_EQ(a.w->uploadResult, kUploadDone) << c.fault;
        EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == archive) << c.fault;
        EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r.part")) << c.fault;
    }
}

TEST(FtpFaults, UploadKeepsOneLoginThroughRefusedSizes)
{
    // SIZE of the absent archive and of the absent .part are refused (550); a
    // server that allows one login a session must still take the whole upload.
    FtpServer server(Faulty({"--max-logins", "1"}));
    Agent a(server.Settings());
    const std::string archive = RandomBytes(5000);
    a.Archive(archive);
    a.w->UploadArchive();
    EXPECT_EQ(a.Log(), kCompleteUpload);
    EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == archive);
}

TEST(FtpFaults, UnclearExistenceEndsTheUploadWithoutWriting)
{
    // (500, 502 and 504 say the server knows no SIZE: its listing tells then.)
    for (const char* fault : {"SIZE=421", "SIZE=451"}) {
        FtpServer server(Faulty({"--reply", fault}));
        Agent a(Quick(server.Settings()));
        a.Archive("x");
        a.w->UploadArchive();
        const Lines log = a.Log();
        // The log stops after the line "sales.r". The ninth line begins with the reason, which
        // rfind(..., 0) == 0 checks as a prefix.
        ASSERT_EQ(log.size(), 9u) << fault;
        EXPECT_EQ(log[7], "sales.r");
        EXPECT_EQ(log[8].rfind("cannot tell whether the archive is on the server: ", 0), 0u) << log[8];
        EXPECT_EQ(a.clock.waits, std::vector<int>{1000});
        EXPECT_EQ(a.w->uploadResult, kUploadNotSent);
        EXPECT_TRUE(a.ui.messages.empty());
        // The server is left exactly as it was: nothing was written while existence was unclear.
        EXPECT_TRUE(fs::is_empty(server.CustomerDir())) << fault;
    }
}

TEST(FtpFaults, CheckSurvivesRefusedListingsAndBrokenDataConnections)
{
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        int state;
    };
    // A refused, garbled or unanswered listing still counts as reachable, with state 1 and a wait
    // of 2000. With a 227 reply naming another address, the listing still works (state 2), because
    // the data connection goes to the control connection's peer.
    const Case cases[] = {
        {"LIST answered 421", {"--reply", "LIST=421"}, 1},
        {"passive mode refused", {"--reply", "EPSV=502", "--reply", "PASV=502"}, 1},
        {"LIST reply garbled", {"--garble", "LIST"}, 1},
        {"LIST never answered", {"--stall", "LIST"}, 1},
        {"227 names another loopback address", {"--reply", "EPSV=502", "--pasv-address", "127.0.0.2"}, 2},
    };
    for (const Case& c : cases) {
        FtpServer server(Faulty(c.faults));
        server.PutFile("sales.r", "x");
        Agent a(Quick(server.Settings()));
        a.w->CheckInternet();
        EXPECT_EQ(a.w->remoteState, c.state) << c.what;
        EXPECT_EQ(a.Log(), Lines{"check internet "}) << c.what;
        EXPECT_EQ(a.clock.waits, std::vector<int>{2000}) << c.what;
    }
}

TEST(FtpFaults, StalledDirectoryChangeEndsByTimeOut)
{
    FtpServer server(Faulty({"--stall", "CWD"}));
    Agent a(Quick(server.Settings()));
    const auto start = std::chrono::steady_clock::now();
    a.w->CheckInternet();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // A change of directory that never answers ends by the reply timeout. It is treated like a
    // missing directory: unreachable, with two waits.
    EXPECT_EQ(a.w->remoteState, kRemoteUnreachable);
    EXPECT_EQ(a.clock.waits, (std::vector<int>{1000, 1000}));
}

TEST(FtpFaults, PassiveReplyNamingAnotherAddressIsNotFollowed)
{
    // The data connection goes to the control connection's peer, never to
    // the address in the 227 reply (which here has no listener).
    FtpServer server(Faulty({"--reply", "EPSV=502", "--pasv-address", "127.0.0.2"}));
    Agent a(server.Settings());
    const std::string archive = RandomBytes(100000);
    a.Archive(archive);
    a.w->UploadArchive();
    EXPECT_EQ(a.Log(), kCompleteUpload);
    EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == archive);
}

// ---- TLS (vsftpd and proftpd: curl's TLS data connection does not work with pyftpdlib)

FtpServer::Options Tls(FtpServer::Kind kind)
{
    FtpServer::Options o;
    o.kind = kind;
    o.tls = true;
    return o;
}

class FtpTlsOn : public ::testing::TestWithParam<FtpServer::Kind> {};

// Only the kinds from TlsFtpServers take part, since the section heading excludes pyftpdlib.
INSTANTIATE_TEST_SUITE_P(Ftp, FtpTlsOn, ::testing::ValuesIn(test::TlsFtpServers()), test::FtpServerParamName());

TEST_P(FtpTlsOn, UploadOverVerifiedTls)
{
    FtpServer server(Tls(GetParam()));
    for (TlsMode mode : {TlsMode::Require, TlsMode::Try}) {
        // The first mode's upload leaves sales.r on the server. Removing it keeps the second
        // upload from stopping at "file exist before".
        fs::remove(server.CustomerDir() / "sales.r");
        auto settings = server.Settings();
        settings.tls = mode;
        Agent a(settings);
        const std::string archive = RandomBytes(2000000);
        a.Archive(archive);
        a.w->CheckInternet();
        EXPECT_EQ(a.w->remoteState, kRemoteNoArchive);
        a.w->UploadArchive();
        Lines expected = kCompleteUpload;
        expected.insert(expected.begin(), "check internet ");
        EXPECT_EQ(a.Log(), expected);
        EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == archive);
    }
}

TEST_P(FtpTlsOn, UntrustedCertificateOrMissingTlsFailsCleanly)
{
    FtpServer tls(Tls(GetParam()));
    auto untrusted = tls.Settings();
    // With no CA file, the server's certificate cannot be verified. Even in Try mode this must
    // fail rather than continue.
    untrusted.caFile.clear();
    untrusted.tls = TlsMode::Try;
    FtpServer plain(On(GetParam()));
    auto required = plain.Settings();
    // Require against a server without TLS must also fail rather than send in the clear.
    required.tls = TlsMode::Require;
    for (const FtpConfig& settings : {untrusted, required}) {
        Agent a(settings);
        a.Archive("x");
        a.w->CheckInternet();
        EXPECT_EQ(a.w->remoteState, kRemoteUnreachable);
        a.w->UploadArchive();
        EXPECT_EQ(a.Log(), (Lines{"check internet ", "", "now upload", "connet to internet", "bad connection"}));
        EXPECT_EQ(a.clock.waits, (std::vector<int>{1000, 1000}));
    }
    // Neither server received any file.
    EXPECT_TRUE(fs::is_empty(tls.CustomerDir()));
    EXPECT_TRUE(fs::is_empty(plain.CustomerDir()));
}

TEST(FtpTls, DropInTheMiddleOfATlsUploadThenResume)
{
    FtpServer server(Tls(FtpServer::Kind::Vsftpd)); // vsftpd appends, so the resume is seen
    // A 48-MiB archive takes long enough that the cutter thread can kill the server partway
    // through.
    const std::string archive = RandomBytes(48 * 1024 * 1024);
    Agent a(server.Settings());
    a.Archive(archive);
    std::atomic<bool> done{false};
    std::thread cutter([&] {
        const fs::path part = server.CustomerDir() / "sales.r.part";
        std::error_code ec;
        // While the part does not exist yet, file_size sets ec, and that also counts as not yet
        // big enough. The thread polls every 200 microseconds until the part reaches 4 MiB or the
        // upload has ended.
        while (!done && (fs::file_size(part, ec) < 4 * 1024 * 1024 || ec))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!done)
            server.Kill();
    });
    EXPECT_THROW(a.w->UploadArchive(), FtpError);
    // The flag stops the cutter if the upload ended before the part reached 4 MiB. join() then
    // returns without killing the server.
    done = true;
    cutter.join();
    EXPECT_EQ(a.w->uploadResult, kUploadStarted);
    EXPECT_FALSE(fs::exists(server.CustomerDir() / "sales.r"));
    const auto cut = fs::file_size(server.CustomerDir() / "sales.r.part");
    // The kill must have left a part shorter than the archive, or there would be nothing to
    // resume.
    EXPECT_LT(cut, archive.size());

    server.Restart();
    // The same agent runs again: its record of which archive the part holds survives.
    Agent& b = a;
    b.w->config().ftp = server.Settings(); // the restarted server may listen on another port
    b.logStart = b.w->Memo1.Count();
    b.w->UploadArchive();
    EXPECT_EQ(b.w->uploadResult, kUploadDone);
    EXPECT_TRUE(ReadFile(server.CustomerDir() / "sales.r") == archive);
    const Lines log = b.Log();
    // The resume line sits third from the end, just before "ok done" and "ok closed ". It names
    // the exact size the kill left behind.
    EXPECT_EQ(log[log.size() - 3],
              "resume upload at byte " + std::to_string(cut) + " of " + std::to_string(archive.size()));
}

} // namespace
} // namespace linkhub
