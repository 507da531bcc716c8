/*
 * Checks how the agent records each run and reports on it. Judge turns a RunState into a level and
 * a reason. WriteStateFile and ReadStateFile carry that state through linkhub.state, and
 * MetricsText, TrayTooltip, NotificationJson and PrintStatus render it. Most tests build a
 * RunState by hand around the fixed instant kNow and pass an overdue limit of 48 hours, so the
 * results never depend on the real clock. The RecordedRun fixture drives a TMainW through RunOnce
 * or Timer1Timer with runBackupCycleHook in place of the backup cycle, then reads back
 * linkhub.state and the tray; LogFile and Config parsing are checked alongside.
 */
#include "platform/Error.hpp"
#include "shell/Config.hpp"
#include "shell/LogFile.hpp"
#include "shell/RunRecord.hpp"
#include "shell/StatusCommand.hpp"
#include "shell/TMainW.hpp"

#include "support/TestSupport.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>

using namespace linkhub;
using linkhub::test::ReadFile;
using linkhub::test::TempDir;
using linkhub::test::WriteFile;
using ::testing::HasSubstr;

namespace {

// Fixed instant used throughout; in UTC it is 2027-01-15T08:00:00, as IsoTimes asserts.
constexpr std::int64_t kNow = 1'800'000'000;

// A run that started 10 s before kNow and ended at kNow with the given outcome, other fields left
// at their defaults.
RunState Ran(const std::string& outcome)
{
    RunState s;
    s.started = kNow - 10;
    s.ended = kNow;
    s.outcome = outcome;
    return s;
}

TEST(Judge, EachRecordedStateGetsItsLevelAndReason)
{
    struct Case {
        const char* name;
        RunState state;
        Judgement::Level level;
        const char* reason;
    };
    // A failed run's reason is its stage and detail joined by ": ".
    RunState failed = Ran("failed");
    failed.stage = "export";
    failed.detail = "cannot connect";
    RunState noConnection = Ran("no connection");
    noConnection.detail = "connection refused";
    RunState archiver = Ran("archive built");
    archiver.archiverFailure = ArchiverFailure{kNow, "the archiver failed: exit status 2"};
    RunState leftBehind = Ran("archive built");
    leftBehind.warnings = {"gnledger row 7 column posted: zero date 0000-00-00 stored as null"};
    // 150 MB free against a minimum of 200 warns, while diskFine, at exactly 200, is Ok: a figure
    // equal to the minimum does not warn.
    RunState diskLow = Ran("nothing to do");
    diskLow.freeMb = 150;
    diskLow.minFreeMb = 200;
    RunState diskFine = diskLow;
    diskFine.freeMb = 200;
    // With the limit of 48 passed to Judge, 49 hours of waiting warns and 47 hours does not.
    RunState overdue = Ran("already on the server");
    overdue.waitingSince = kNow - 49 * 3600;
    RunState waiting = Ran("already on the server");
    waiting.waitingSince = kNow - 47 * 3600;

    const Case cases[] = {
        {"uploaded", Ran("uploaded"), Judgement::Ok, ""},
        {"nothing to do", Ran("nothing to do"), Judgement::Ok, ""},
        {"failed", failed, Judgement::Failing, "export: cannot connect"},
        {"no connection", noConnection, Judgement::Failing, "connection refused"},
        {"archiver failed", archiver, Judgement::Failing, "the archiver failed: exit status 2"},
        {"left something behind", leftBehind, Judgement::Warning, "gnledger row 7 column posted: zero date"},
        {"disk low", diskLow, Judgement::Warning, "disk low: 150 MB free"},
        {"disk at the limit", diskFine, Judgement::Ok, ""},
        {"overdue", overdue, Judgement::Warning, "no upload for 49 hours while an archive waits"},
        {"waiting, not overdue", waiting, Judgement::Ok, ""},
    };
    for (const Case& c : cases) {
        const Judgement j = Judge(c.state, kNow, 48);
        EXPECT_EQ(j.level, c.level) << c.name;
        EXPECT_THAT(j.reason, HasSubstr(c.reason)) << c.name;
        // Every Ok case expects "", which HasSubstr accepts for any text; this line is what holds
        // their reasons empty and every other reason non-empty.
        EXPECT_EQ(j.reason.empty(), c.level == Judgement::Ok) << c.name;
    }
}

TEST(RunStateFile, RoundTripsEveryFieldAndRefusesDamage)
{
    TempDir dir;
    // Every field is set away from its default, so a field dropped by the writer or the reader
    // changes the StateJson comparison below.
    RunState s = Ran("uploaded");
    s.stage = "";
    s.archiveStarted = true;
    s.warnings = {"one", "two"};
    s.lastUpload = UploadRecord{kNow - 5, "ACC.r", 3'100'000};
    s.lastArchive = ArchiveRecord{kNow - 400, 3'100'000, 4};
    s.archiverStartedAt = kNow - 1;
    s.waitingSince = kNow - 2;
    s.nextRunAt = kNow + 150;
    s.runsTotal = 7;
    s.failuresTotal = 3;
    s.freeMb = 1234;
    s.minFreeMb = 200;
    s.exportBytes = 99;
    WriteStateFile(dir / "linkhub.state", s, Judge(s, kNow, 48));

    const std::optional<RunState> back = ReadStateFile(dir / "linkhub.state");
    ASSERT_TRUE(back);
    EXPECT_EQ(StateJson(*back, Judge(*back, kNow, 48)), StateJson(s, Judge(s, kNow, 48)));
    EXPECT_EQ(back->lastUpload->bytes, 3'100'000u);
    EXPECT_EQ(back->nextRunAt, kNow + 150);

    // A missing file reads as no state; a truncated one throws Error.
    EXPECT_FALSE(ReadStateFile(dir / "absent.state"));
    WriteFile(dir / "damaged.state", "{\"last_run\": ");
    EXPECT_THROW(ReadStateFile(dir / "damaged.state"), Error);
}

TEST(RunStateFile, OneFarLargerThanTheAgentWritesIsRefusedUnread)
{
    // Well-formed, but grown far past what the agent writes: parsing it would
    // take several times its size. `--status` says the state is unknown.
    TempDir dir;
    struct Case {
        const char* what;
        std::size_t warningBytes;
        bool refused;
    };
    // 1u << 20 is 1,048,576 warning bytes, which puts the file just over 1 MiB once the rest of
    // the JSON surrounds them, and it is refused; 20 × 500 = 10,000 bytes is read back.
    for (const Case& c : {Case{"8 MB of warnings", 8u << 20, true}, Case{"just past 1 MiB", 1u << 20, true},
                          Case{"20 warnings of 500 bytes", 0, false}}) {
        RunState s = Ran("failed");
        if (c.warningBytes > 0)
            s.warnings = {std::string(c.warningBytes, 'w')};
        else
            s.warnings.assign(20, std::string(500, 'w'));
        WriteStateFile(dir / "linkhub.state", s, Judge(s, kNow, 48));
        // Each case takes exactly one branch: a read that returns fails a case marked refused, and
        // a throw fails one that is not.
        try {
            const std::optional<RunState> back = ReadStateFile(dir / "linkhub.state");
            EXPECT_FALSE(c.refused) << c.what;
            ASSERT_TRUE(back) << c.what;
            EXPECT_EQ(back->warnings, s.warnings) << c.what;
        } catch (const Error& e) {
            EXPECT_TRUE(c.refused) << c.what << ": " << e.what();
            // The refusal names the path and the file's exact size in bytes, and says that the
            // file was not read.
            EXPECT_THAT(e.what(),
                        HasSubstr((dir / "linkhub.state").string() + ": " +
                                  std::to_string(std::filesystem::file_size(dir / "linkhub.state")) + " bytes"));
            EXPECT_THAT(e.what(), HasSubstr("not read"));
        }
        if (c.refused) {
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            StatusRequest request;
            request.home = dir.path();
            request.configFile = dir / "linkhub.conf";
            request.text = true;
            // PrintStatus reads the same oversized file from home and must answer 3, with UNKNOWN
            // on standard output and the reason on standard error as well.
            const int status = PrintStatus(request, kNow);
            const std::string out = ::testing::internal::GetCapturedStdout();
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(status, 3) << c.what;
            EXPECT_THAT(out, HasSubstr("UNKNOWN: the state file " + (dir / "linkhub.state").string())) << c.what;
            EXPECT_THAT(out, HasSubstr("not read")) << c.what;
            EXPECT_THAT(err, HasSubstr("not read")) << c.what;
        }
    }
}

TEST(IsoTimes, CarryTheOffsetAndReadBack)
{
    // Read back in three zones, one of them with a half-hour offset.
    for (const char* tz : {"UTC0", "EST5EDT", "Asia/Kolkata"}) {
        ::setenv("TZ", tz, 1);
        ::tzset();
        const std::string text = IsoTime(kNow);
        EXPECT_EQ(ParseIsoTime(text), kNow) << tz << " " << text;
        // 25 characters: 19 for the date and time plus 6 for the offset, such as +00:00.
        EXPECT_EQ(text.size(), 25u) << text;
    }
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(IsoTime(kNow), "2027-01-15T08:00:00+00:00");
    // 11:30 at +03:30 is 08:00 UTC, which is kNow.
    EXPECT_EQ(ParseIsoTime("2027-01-15T11:30:00+03:30"), kNow);
    EXPECT_EQ(ParseIsoTime("2027-01-15T08:00:00Z"), kNow); // as archiver.result holds its times
    // Refused: no time, no offset, trailing text, and a lower-case z.
    for (const char* bad : {"", "2027-01-15", "2027-01-15T08:00:00", "2027-01-15T08:00:00Zx", "2027-01-15T08:00:00z",
                            "2027-01-15T08:00:00+00:00x"})
        EXPECT_FALSE(ParseIsoTime(bad)) << bad;
    ::unsetenv("TZ");
    ::tzset();
}

// Prometheus-style text: one metric per line, with each counter announced by a # TYPE line.
TEST(Metrics, TextFormatWithTheCounters)
{
    RunState s = Ran("failed");
    s.lastUpload = UploadRecord{kNow - 100, "ACC.r", 4096};
    s.runsTotal = 5;
    s.failuresTotal = 2;
    const std::string text = MetricsText(s, Judge(s, kNow, 48));
    EXPECT_THAT(text, HasSubstr("# TYPE linkhub_run_failures_total counter\nlinkhub_run_failures_total 2\n"));
    EXPECT_THAT(text, HasSubstr("\nlinkhub_last_run_timestamp_seconds 1800000000\n"));
    // The last success comes from lastUpload at kNow - 100, not from this failed run, whose end at
    // kNow gives the last run time.
    EXPECT_THAT(text, HasSubstr("\nlinkhub_last_success_timestamp_seconds 1799999900\n"));
    EXPECT_THAT(text, HasSubstr("\nlinkhub_last_upload_bytes 4096\n"));
    EXPECT_THAT(text, HasSubstr("\nlinkhub_last_run_success 0\n"));
    EXPECT_THAT(text, HasSubstr("\nlinkhub_state 2\n"));
}

TEST(TrayText, LastUploadAndNextRunOrTheReasonInTheWindowsLanguage)
{
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    RunState s = Ran("uploaded");
    s.lastUpload = UploadRecord{kNow - 60 * 58, "ACC.r", 3'100'000}; // 07:02
    // 110 s ahead shows as 2 minutes; 30 s ahead, below, shows as less than a minute.
    s.nextRunAt = kNow + 110;
    EXPECT_EQ(TrayTooltip(s, Judge(s, kNow, 48), kNow),
              "آخر رفع 07:02 (3.1 ميغابايت) \u2014 التشغيل التالي بعد 2 دقيقة");
    // 1,019 bytes show as 1.0 kilobytes: sizes are divided by 1000, not 1024.
    s.lastUpload->bytes = 1'019;
    s.nextRunAt = kNow + 30;
    EXPECT_EQ(TrayTooltip(s, Judge(s, kNow, 48), kNow),
              "آخر رفع 07:02 (1.0 كيلوبايت) \u2014 التشغيل التالي بعد أقل من دقيقة");
    // With no upload and no next run, only the not-yet-uploaded text is shown.
    s.lastUpload.reset();
    s.nextRunAt = 0;
    EXPECT_EQ(TrayTooltip(s, Judge(s, kNow, 48), kNow), "لم يتم الرفع بعد");
    RunState f = Ran("failed");
    f.stage = "compression";
    f.detail = "the archiver failed: exit status 2";
    // A failing run shows the last-run-failed heading, a newline, then stage and detail; a warning
    // shows its own heading and then the warning text.
    EXPECT_EQ(TrayTooltip(f, Judge(f, kNow, 48), kNow),
              "فشل آخر تشغيل\ncompression: the archiver failed: exit status 2");
    RunState w = Ran("uploaded");
    w.warnings = {"could not move old.cds"};
    EXPECT_EQ(TrayTooltip(w, Judge(w, kNow, 48), kNow), "تنبيه\ncould not move old.cds");
    ::unsetenv("TZ");
    ::tzset();
}

// Below a megabyte in kilobytes, so that a small archive never reads "0.0 MB".
TEST(TrayText, SizesBelowAMegabyteInKilobytes)
{
    // 999,949 bytes is 999.949 KB, shown as 999.9; 999,950 would round to 1000.0 KB, so from there
    // it is shown as 1.0 MB. Megabytes are the largest unit, so 12,345,678,901 bytes is 12345.7
    // MB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0.0 كيلوبايت"},
        {1'019, "1.0 كيلوبايت"},
        {51'200, "51.2 كيلوبايت"},
        {999'949, "999.9 كيلوبايت"},
        {999'950, "1.0 ميغابايت"},
        {3'100'000, "3.1 ميغابايت"},
        {12'345'678'901, "12345.7 ميغابايت"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(TraySize(bytes), text) << bytes;
}

TEST(LogFileRotation, KeepsFiveFilesOfBoundedSize)
{
    TempDir dir;
    LogFile log(dir / "agent.log", 200);
    for (int i = 0; i < 100; ++i)
        log.Append("line " + std::to_string(i), kNow);
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        names.insert(e.path().filename().string());
        EXPECT_LE(std::filesystem::file_size(e.path()), 200u) << e.path();
    }
    // Five names: the current file and four older ones; anything older was dropped.
    EXPECT_EQ(names, (std::set<std::string>{"agent.log", "agent.log.1", "agent.log.2", "agent.log.3", "agent.log.4"}));
    const std::string newest = ReadFile(dir / "agent.log");
    EXPECT_THAT(newest, HasSubstr(" line 99\n"));
    // Each line starts with the ISO time and a space.
    EXPECT_EQ(newest.substr(0, IsoTime(kNow).size() + 1), IsoTime(kNow) + " ");
    // The newest line is only in the current file, not repeated in the rotated one.
    EXPECT_THAT(ReadFile(dir / "agent.log.1"), ::testing::Not(HasSubstr(" line 99\n")));
}

TEST(LogFileLinks, ALinkUnderTheLogsNameIsNeverWrittenThrough)
{
    // Whoever may write the log's directory plants a name there leading to a
    // file of the agent's (its settings): the agent must not append to that.
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& log, const std::filesystem::path& victim)> plant;
    };
    // The dangling link points at a name that does not exist yet, so the check below also sees
    // that nothing was created through it; the hard link shares the settings file's contents, so
    // writing through it would change them.
    const Case cases[] = {
        {"symbolic link", [](const auto& log, const auto& victim) { std::filesystem::create_symlink(victim, log); }},
        {"dangling symbolic link",
         [](const auto& log, const auto& victim) { std::filesystem::create_symlink(victim.string() + ".new", log); }},
        {"second hard link",
         [](const auto& log, const auto& victim) { std::filesystem::create_hard_link(victim, log); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto victim = dir / "linkhub.conf";
        const std::string settings = "[ftp]\nhost = h\n";
        WriteFile(victim, settings);
        c.plant(dir / "agent.log", victim);
        // A 1 MiB limit, so rotation plays no part.
        LogFile log(dir / "agent.log", 1 << 20);
        ::testing::internal::CaptureStderr();
        log.Append("run failed", kNow);
        // Two appends, yet exactly one newline on standard error: the refusal is reported once.
        log.Append("run failed again", kNow);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ReadFile(victim), settings) << c.what;
        EXPECT_FALSE(std::filesystem::exists(victim.string() + ".new")) << c.what;
        // Said once, naming the log file.
        EXPECT_THAT(err, HasSubstr("cannot write the log file")) << c.what;
        EXPECT_THAT(err, HasSubstr((dir / "agent.log").string())) << c.what;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
    }
    // A plain file is appended to as always.
    TempDir dir;
    WriteFile(dir / "agent.log", "earlier\n");
    LogFile log(dir / "agent.log", 1 << 20);
    log.Append("next", kNow);
    // Appends after the earlier content, with the time prefix.
    EXPECT_EQ(ReadFile(dir / "agent.log"), "earlier\n" + IsoTime(kNow) + " next\n");
}

TEST(NotifySettings, AreReadAndCheckedWithTheirDefaults)
{
    // Empty text gives every default checked below.
    const Config d = Config::Parse("", "t.conf");
    EXPECT_EQ(d.notify.overdueHours, 48);
    EXPECT_EQ(d.archive.keepCopies, 30);
    EXPECT_EQ(d.archive.minFreeMb, 200);
    EXPECT_EQ(d.log.maxKb, 1024);
    EXPECT_FALSE(d.notify.post);

    const Config c = Config::Parse(
        "[notify]\nstart_url = http://127.0.0.1/s\nmethod = post\noverdue_hours = 5\n"
        "command = /bin/true -x\n[status]\nmetrics_file = m.prom\n[archive]\n"
        "keep_copies = 0\nmin_free_mb = 10\n[log]\nfile = a.log\nmax_kb = 64\n",
        "t.conf");
    EXPECT_EQ(c.notify.startUrl, "http://127.0.0.1/s");
    EXPECT_TRUE(c.notify.post);
    EXPECT_EQ(c.notify.overdueHours, 5);
    EXPECT_EQ(c.notify.command, "/bin/true -x");
    EXPECT_EQ(c.status.metricsFile, "m.prom");
    EXPECT_EQ(c.archive.keepCopies, 0);
    EXPECT_EQ(c.archive.minFreeMb, 10);
    EXPECT_EQ(c.log.file, "a.log");
    EXPECT_EQ(c.log.maxKb, 64);

    // Refused: an unknown method, a negative copy count, a zero log size and an unknown key.
    for (const char* bad : {"[notify]\nmethod = put\n", "[archive]\nkeep_copies = -1\n", "[log]\nmax_kb = 0\n",
                            "[notify]\nretries = 3\n"})
        EXPECT_THROW(Config::Parse(bad, "t.conf"), ConfigError) << bad;

    // [notify] events: which of start, success, failure and warning are sent.
    EXPECT_EQ(d.notify.events, unsigned{NotifyConfig::All});
    struct Case {
        const char* value;
        unsigned events; // 0: refused
    };
    // Names may be separated by commas, by a comma and a space, or by spaces alone; an unknown
    // name or an empty list is refused.
    const Case cases[] = {
        {"start, success, failure, warning", NotifyConfig::All},
        {"failure", NotifyConfig::Failure},
        {"success,warning", NotifyConfig::Success | NotifyConfig::Warning},
        {"start failure", NotifyConfig::Start | NotifyConfig::Failure},
        {"failures", 0},
        {",", 0},
    };
    for (const Case& e : cases) {
        const std::string text = std::string("[notify]\nevents = ") + e.value + "\n";
        if (e.events == 0) {
            EXPECT_THROW(Config::Parse(text, "t.conf"), ConfigError) << e.value;
            continue;
        }
        EXPECT_EQ(Config::Parse(text, "t.conf").notify.events, e.events) << e.value;
    }
}

// What a notification POSTs: the outcome, the event and the run's last log
// lines, bounded, and never a secret, wherever it turned up.
TEST(NotificationBody, CarriesTheOutcomeAndTheLastLinesAndNoSecret)
{
    // Three secrets, each placed somewhere different: a log line, the detail and a warning.
    const std::vector<std::string> secrets = {"Qz9ftpPw1", "Xw7dbpw22", "Kj3arch70391"};
    RunState s = Ran("failed");
    s.stage = "export";
    // The detail is sent with the database password masked as ****, as checked below.
    s.detail = "Access denied for user 'tessera' (using password Xw7dbpw22)";
    s.warnings = {"a file left out: -pKj3arch70391"};
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::size_t kept; // lines in the body
    };
    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i)
        many.push_back("line " + std::to_string(i));
    // The third case puts a secret right at the per-line byte limit, so a cut made before masking
    // would leave its front. It also adds bytes that are not UTF-8, which nlohmann::json::parse
    // would refuse if they reached the body raw.
    const Case cases[] = {
        {"a few lines", {"check internet ", "PASS Qz9ftpPw1", "no internet"}, 3},
        {"more lines than are sent", many, kNotifyLogLines},
        {"a long line whose secret is where it is cut",
         {std::string(kNotifyLineBytes - 3, 'x') + "Kj3arch70391 and more", "\xff\xfe not UTF-8"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = NotificationJson(s, Judge(s, kNow, 48), "failure", c.lines, secrets);
        for (const std::string& secret : secrets) {
            EXPECT_EQ(body.find(secret), std::string::npos) << body;
            // Not even its front, left by a cut.
            EXPECT_EQ(body.find(secret.substr(0, 4)), std::string::npos) << body;
        }
        const auto o = nlohmann::json::parse(body);
        EXPECT_EQ(o["event"], "failure");
        EXPECT_EQ(o["state"], "failing");
        EXPECT_EQ(o["last_run"]["outcome"], "failed");
        EXPECT_EQ(o["last_run"]["detail"], "Access denied for user 'tessera' (using password ****)");
        ASSERT_EQ(o["log"].size(), c.kept);
        for (const auto& line : o["log"])
            EXPECT_LE(line.get<std::string>().size(), kNotifyLineBytes);
        if (c.lines == many) {
            EXPECT_EQ(o["log"].back(), "line 99") << "the last lines, not the first";
        }
        // The run history is not part of a notification.
        EXPECT_FALSE(o.contains("history"));
    }
}

// linkhub.state keeps the last runs, bounded; a file of a version before the
// history still reads, its last run the first of the history.
TEST(RunHistory, KeepsTheLastFiftyRunsAndReadsTheOldFormat)
{
    TempDir dir;
    RunState s;
    // Sixty runs alternate: even i fail at stage check with "no connection", odd i upload; bytes
    // record i, so each entry shows which run it came from.
    for (int i = 0; i < 60; ++i) {
        s.started = kNow + i * 100;
        s.ended = s.started + 7;
        s.outcome = i % 2 ? "uploaded" : "no connection";
        s.stage = i % 2 ? "" : "check";
        s.AddToHistory(i % 2 ? "ok" : "failing", static_cast<std::uint64_t>(i));
    }
    // The history is capped at kHistoryRuns; its front holds run 10 and its back run 59, so the
    // oldest ten were dropped.
    ASSERT_EQ(s.history.size(), kHistoryRuns);
    EXPECT_EQ(s.history.front().bytes, 10u) << "the oldest ten went";
    EXPECT_EQ(s.history.back().bytes, 59u);
    WriteStateFile(dir / "linkhub.state", s, Judge(s, kNow, 48));
    EXPECT_EQ(ReadStateFile(dir / "linkhub.state")->history, s.history);

    // The state file before the history: one run.
    WriteFile(dir / "old.state", "{\"state\": \"ok\", \"reason\": \"\", \"last_run\": {\"started\": \"" +
                                     IsoTime(kNow) + "\", \"ended\": \"" + IsoTime(kNow + 5) +
                                     "\", \"outcome\": \"uploaded\", \"stage\": \"\", \"detail\": \"\"}, "
                                     "\"last_upload\": {\"at\": \"" +
                                     IsoTime(kNow + 5) + "\", \"archive\": \"ACC.r\", \"bytes\": 123}}");
    const RunState old = ReadStateFile(dir / "old.state").value();
    ASSERT_EQ(old.history.size(), 1u);
    EXPECT_EQ(old.history[0], (RunHistoryEntry{kNow, kNow + 5, "uploaded", "", "ok", 123}));

    // --status --history: newest first, a readable table, or JSON.
    for (bool asJson : {false, true}) {
        StatusRequest request;
        request.home = dir.path();
        request.configFile = dir / "linkhub.conf";
        request.history = true;
        request.json = asJson;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = PrintStatus(request, kNow + 6000);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0);
        // The JSON array starts with the oldest kept run, i = 10, which failed at check.
        if (asJson) {
            const auto runs = nlohmann::json::parse(out);
            ASSERT_EQ(runs.size(), kHistoryRuns);
            EXPECT_EQ(runs[0]["bytes"], 10);
            EXPECT_EQ(runs[0]["state"], "failing");
            EXPECT_EQ(runs[0]["stage"], "check");
            continue;
        }
        std::vector<std::string> lines;
        // Relies on the output ending in a newline: after the last line, at becomes out.size() and
        // the loop stops.
        for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1)
            lines.push_back(out.substr(at, out.find('\n', at) - at));
        // A header line, then one row per run.
        ASSERT_EQ(lines.size(), kHistoryRuns + 1) << out;
        EXPECT_THAT(lines[0], HasSubstr("outcome"));
        // The table starts with the newest run, i = 59, which started at kNow + 5900; its bytes,
        // 59, end the row.
        EXPECT_THAT(lines[1], HasSubstr(IsoTime(kNow + 5900)));
        EXPECT_THAT(lines[1], HasSubstr("uploaded"));
        EXPECT_THAT(lines[1], ::testing::EndsWith(" 59"));
        // The next row is run 58, a failure at check.
        EXPECT_THAT(lines[2], HasSubstr("no connection"));
        EXPECT_THAT(lines[2], HasSubstr("check"));
    }
}

// A run through the countdown's entry: what it ends in is in linkhub.state,
// and the tray shows it.
class RecordedRun : public ::testing::Test {
protected:
    // The runtime directory points at a fresh temporary one; the 5-minute interval is what the
    // countdown tests count down from.
    void SetUp() override
    {
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        w.intervalMinutes = 5;
    }
    // value() throws if linkhub.state is missing, which fails the test.
    RunState State() { return ReadStateFile(home / "linkhub.state").value(); }

    // Declared before w, so they are built before w, which is given home, clock and ui, and
    // destroyed after it.
    TempDir runtime;
    TempDir home;
    // The tests expect its now to start at kNow and to move only when they advance it.
    RecordingClock clock;
    NullFrontEnd ui;
    TMainW w{home.path(), Config{}, clock, ui};
};

TEST_F(RecordedRun, AnErrorLeavingTheRunIsRecordedWithItsStage)
{
    // Replaces the backup cycle: it enters stage upload, lets 42 s pass, then throws.
    w.runBackupCycleHook = [this] {
        w.remoteState = kRemoteNoArchive;
        w.report.Enter("upload");
        clock.now += 42;
        throw std::runtime_error("the server closed the connection");
    };
    // RunOnce records the run and lets the error out; the record gets the stage, the detail from
    // the exception, both times, and one run and one failure counted.
    EXPECT_THROW(w.RunOnce(), std::runtime_error);

    const RunState s = State();
    EXPECT_EQ(s.outcome, "failed");
    EXPECT_EQ(s.stage, "upload");
    EXPECT_EQ(s.detail, "the server closed the connection");
    EXPECT_EQ(s.started, kNow);
    EXPECT_EQ(s.ended, kNow + 42);
    EXPECT_EQ(s.runsTotal, 1u);
    EXPECT_EQ(s.failuresTotal, 1u);
    EXPECT_EQ(w.Tray.level, 2);
    EXPECT_EQ(w.Tray.tooltip, "فشل آخر تشغيل\nupload: the server closed the connection");
}

TEST_F(RecordedRun, OutcomesFollowWhatTheRunDid)
{
    struct Case {
        const char* name;
        std::function<void(TMainW&)> run;
        const char* outcome;
        // 0 for Ok, 1 for a warning, 2 for a failure, as the cases show.
        int trayLevel;
    };
    // This hook does nothing, so remoteState stays kRemoteUnreachable from the reset below and the
    // run ends as no connection.
    const Case cases[] = {
        {"no connection", [](TMainW&) {}, "no connection", 2},
        {"uploaded",
         [](TMainW& m) {
             m.remoteState = kRemoteNoArchive;
             m.report.uploaded = true;
             m.report.uploadBytes = 10;
         },
         "uploaded", 0},
        {"archive built",
         [](TMainW& m) {
             m.remoteState = kRemoteNoArchive;
             m.report.archiveStarted = true;
             // An archive at uploadPath after the archiver started gives "archive built".
             WriteFile(m.uploadPath, "the archive the archiver will have written by the next run");
         },
         "archive built", 0},
        {"nothing to do", [](TMainW& m) { m.remoteState = kRemoteNoArchive; }, "nothing to do", 0},
        {"warning",
         [](TMainW& m) {
             m.remoteState = kRemoteNoArchive;
             // A warning keeps the outcome "nothing to do" but raises the tray to level 1.
             m.report.Warn("a file could not be moved");
         },
         "nothing to do", 1},
        {"missing secret",
         [](TMainW& m) {
             m.remoteState = kRemoteNoArchive;
             // Fail, with archiveStarted also set, makes the run failed rather than archive built.
             m.report.Fail("compression", "no password");
             m.report.archiveStarted = true;
         },
         "failed", 2},
    };
    w.uploadPath = (home / "ACC.r").string();
    std::uint64_t failures = 0;
    for (const Case& c : cases) {
        w.runBackupCycleHook = [&] { c.run(w); };
        // Reset before each case, since the previous case left its own remote state.
        w.remoteState = kRemoteUnreachable;
        w.Timer1.SetEnabled(true);
        w.RunOnce();
        const RunState s = State();
        EXPECT_EQ(s.outcome, c.outcome) << c.name;
        EXPECT_EQ(w.Tray.level, c.trayLevel) << c.name;
        // Only the failing cases add to the failure count.
        failures += c.trayLevel == 2 ? 1 : 0;
        EXPECT_EQ(s.failuresTotal, failures) << c.name;
    }
    // Six runs, one per case.
    EXPECT_EQ(State().runsTotal, std::size(cases));
}

TEST_F(RecordedRun, ACountdownRunRecordsTheNextRunAndAnArchiverResultIsCollected)
{
    w.runBackupCycleHook = [this] {
        w.remoteState = kRemoteNoArchive;
        w.report.archiveStarted = true;
    };
    w.Timer1.SetEnabled(true);
    // One tick short of 5 minutes × 60 ticks, so this Timer1Timer call reaches the countdown's end
    // and runs the cycle.
    w.tickCount = 5 * 60 - 1;
    w.Timer1Timer();
    RunState s = State();
    EXPECT_EQ(s.outcome, "archive built");
    // Five displayed minutes of 60 ticks of 500 ms: 150 s.
    EXPECT_EQ(s.nextRunAt, kNow + 150);
    // The archiver's start is recorded, so that a later result can be matched to it.
    EXPECT_EQ(s.archiverStartedAt, kNow);

    // The archiver ends with an error: the next tick takes it in.
    clock.now += 20;
    // The detail takes the log's last non-empty line; the blank lines after it are passed over.
    WriteFile(home / "archiver.log", "deflate\ncannot open gnledger.cds\n\n");
    WriteFile(home / "archiver.result",
              "{\"exit\": 2, \"started\": " + std::to_string(kNow) + ", \"ended\": " + std::to_string(kNow + 10) + "}");
    w.Timer1Timer();
    s = State();
    ASSERT_TRUE(s.archiverFailure);
    EXPECT_EQ(s.archiverFailure->detail, "the archiver failed: exit status 2: cannot open gnledger.cds");
    // Once the result is collected, the start is cleared to 0.
    EXPECT_EQ(s.archiverStartedAt, 0);
    EXPECT_EQ(w.Tray.level, 2);
}

// archiver.result as the supervisor writes it, times in UTC with "Z": one
// that ended before the archiver's latest start is an earlier start's and
// says nothing of this one.
TEST_F(RecordedRun, AnArchiverResultOfAnEarlierStartIsNotTakenForThisOne)
{
    w.runBackupCycleHook = [this] {
        w.remoteState = kRemoteNoArchive;
        w.report.archiveStarted = true;
    };
    w.Timer1.SetEnabled(true);
    w.tickCount = 5 * 60 - 1;
    w.Timer1Timer();
    ASSERT_EQ(State().archiverStartedAt, kNow);

    clock.now += 20;
    WriteFile(home / "archiver.log", "cannot open gnledger.cds\n");
    // Both times fall before 08:00:00 UTC, when the archiver last started, so this result belongs
    // to an earlier start and is ignored.
    WriteFile(home / "archiver.result",
              "{\"exit\": 2, \"started\": \"2027-01-15T07:58:00Z\", \"ended\": \"2027-01-15T07:59:00Z\"}\n");
    w.Timer1Timer();
    EXPECT_FALSE(State().archiverFailure) << State().archiverFailure->detail;

    // Its own result, in the same form, is taken in.
    WriteFile(home / "archiver.result",
              "{\"exit\": 2, \"started\": \"2027-01-15T08:00:00Z\", \"ended\": \"2027-01-15T08:00:10Z\"}\n");
    // Started at 08:00:00Z, the same second as archiverStartedAt, so it is taken in.
    w.Timer1Timer();
    ASSERT_TRUE(State().archiverFailure);
    EXPECT_EQ(State().archiverFailure->detail, "the archiver failed: exit status 2: cannot open gnledger.cds");
}

// The status names the stage that failed last: an archiver failure of an
// earlier run is history once this run fails in its own stage, while within
// one stage the first failure stays the cause.
TEST_F(RecordedRun, TheNewestFailingStageIsTheReason)
{
    w.uploadPath = (home / "ACC.r").string();
    w.runBackupCycleHook = [this] {
        w.remoteState = kRemoteNoArchive;
        w.report.archiveStarted = true;
    };
    // The first run starts the archiver; its failure, written next, is collected by the second
    // run.
    w.RunOnce();
    clock.now += 20;
    WriteFile(home / "archiver.log", "cannot open gnledger.cds\n");
    WriteFile(home / "archiver.result",
              "{\"exit\": 2, \"started\": " + std::to_string(kNow) + ", \"ended\": " + std::to_string(kNow + 10) + "}");
    w.runBackupCycleHook = [this] {
        w.remoteState = kRemoteNoArchive;
        w.report.Enter("export");
        // The recorded detail is this Fail message, not the exception thrown afterwards: within
        // one stage the first failure stays the cause.
        w.report.Fail("export", "no mysql password in linkhub.conf ([mysql] password)");
        throw std::runtime_error("Access denied for user 'tessera'");
    };
    EXPECT_THROW(w.RunOnce(), std::runtime_error);

    const RunState s = State();
    EXPECT_EQ(s.outcome, "failed");
    EXPECT_EQ(s.stage, "export");
    EXPECT_EQ(s.detail, "no mysql password in linkhub.conf ([mysql] password)");
    ASSERT_TRUE(s.archiverFailure) << "the archiver's failure stays on record";
    EXPECT_EQ(w.Tray.tooltip, "فشل آخر تشغيل\nexport: no mysql password in linkhub.conf ([mysql] password)");

    // A run that cannot connect says so, not what the archiver did before.
    w.runBackupCycleHook = [this] {
        w.remoteState = kRemoteUnreachable;
        w.report.noConnection = true;
        // A run that cannot connect shows only its detail, without a stage, under the failed
        // heading, while the archiver failure stays recorded.
        w.report.detail = "connection refused by 127.0.0.1";
    };
    w.RunOnce();
    EXPECT_EQ(State().outcome, "no connection");
    EXPECT_EQ(w.Tray.tooltip, "فشل آخر تشغيل\nconnection refused by 127.0.0.1");
    EXPECT_TRUE(State().archiverFailure);
}

// Exit 3: the archive is written and the archiver names what it left out.
// The archive is recorded as built and the run warns, naming the file.
TEST_F(RecordedRun, AnArchiveWithAFileLeftOutIsBuiltAndAWarning)
{
    w.uploadPath = (home / "ACC.r").string();
    // The exit-3 result is collected either by the next RunOnce or by CollectArchiverResult
    // between runs, and both must give the same record.
    for (bool collectedBetweenRuns : {false, true}) {
        SCOPED_TRACE(collectedBetweenRuns);
        w.runBackupCycleHook = [this] {
            w.remoteState = kRemoteNoArchive;
            w.report.archiveStarted = true;
        };
        w.Timer1.SetEnabled(true);
        w.RunOnce();
        clock.now += 20;
        // 11 bytes, the size lastArchive must report.
        WriteFile(w.uploadPath, "the archive");
        WriteFile(home / "archiver.log", "linkhub-pack: '/b/held.cds' is a symbolic link: left out of the archive\n");
        // Started at the first run's time, now 20 s back, so it matches that run's archiver start.
        WriteFile(home / "archiver.result", "{\"exit\": 3, \"started\": " + std::to_string(clock.now - 20) +
                                                ", \"ended\": " + std::to_string(clock.now - 10) + "}");
        // The second run finds the archive already on the server.
        w.runBackupCycleHook = [this] { w.remoteState = kRemoteHasArchive; };
        if (collectedBetweenRuns)
            w.CollectArchiverResult(false);
        else
            w.RunOnce();

        const RunState s = State();
        EXPECT_FALSE(s.archiverFailure);
        ASSERT_TRUE(s.lastArchive);
        EXPECT_EQ(s.lastArchive->bytes, 11u);
        ASSERT_EQ(s.warnings.size(), 1u);
        EXPECT_EQ(s.warnings[0],
                  "the archiver left a file out of the archive: linkhub-pack: '/b/held.cds' is a "
                  "symbolic link: left out of the archive");
        EXPECT_EQ(w.Tray.level, 1);
        // Removing the archive and the state file and clearing runRecord makes the second pass
        // start from nothing.
        std::filesystem::remove(w.uploadPath);
        std::filesystem::remove(home / "linkhub.state");
        w.runRecord = RunState{};
    }
}

} // namespace
