/*
 * Tests of the agent's start-up. Each test writes LocalUp.Dat and SyncData.Dat under a temporary
 * home with the shared helpers, builds a TMainW on that home with a recording clock and a front
 * end that does nothing, and calls OnCreate. The checks then read what start-up left behind: the
 * Memo1 lines, the database name and kind, the work and upload paths, whether Timer1 is armed, the
 * progress range and the instance lock. Looping tests point XDG_RUNTIME_DIR at a fresh directory
 * for each case and reset the window at the end of the pass.
 */
#include "store/ClientDataSet.hpp"
#include "store/Packet.hpp"
#include "shell/DateFormat.hpp"
#include "shell/TMainW.hpp"

#include "support/SettingsFiles.hpp"
#include "support/TestSupport.hpp"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

using namespace linkhub;
using linkhub::test::TempDir;
using linkhub::test::WriteLocalUp;
using linkhub::test::WriteSyncData;
using Lines = std::vector<std::string>;

namespace {

// Keeps one window in w. Make builds the new window before assigning it, so an older one is
// destroyed only after its replacement exists.
class Startup : public ::testing::Test {
protected:
    // Points the runtime directory at a temporary one before any window is made, so no test
    // touches the user's real one.
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }

    TMainW& Make()
    {
        w = std::make_unique<TMainW>(home.path(), Config{}, clock, ui);
        return *w;
    }
    // Home as text, for building the expected paths.
    std::string H() const { return home.path().string(); }

    TempDir runtime;
    TempDir home;
    RecordingClock clock;
    NullFrontEnd ui;
    std::unique_ptr<TMainW> w;
};

} // namespace

TEST_F(Startup, BothFilesOracleLogsTheFiveLinesAndArms)
{
    WriteLocalUp(home.path(), "ACC", "1");
    WriteSyncData(home.path(), "1");
    TMainW& m = Make();
    ASSERT_TRUE(m.OnCreate());
    EXPECT_EQ(m.Memo1.Lines(),
              (Lines{"ACC", "oracle", H() + "/ACCoracle", H() + "/ACCoracle/backup/ACC.r", "open syncdata"}));
    EXPECT_EQ(m.databaseName, "ACC");
    EXPECT_EQ(m.dbKind, 1);
    EXPECT_EQ(m.clientDir, "client");
    EXPECT_EQ(m.localUpPath, H() + "/client/LocalUp.Dat");
    EXPECT_EQ(m.syncDataPath, H() + "/client/SyncData.Dat");
    EXPECT_EQ(m.syncEnabled, 1);
    EXPECT_TRUE(m.Timer1.enabled);
    // Timer1 ticks every 500 ms, and the backup interval is 5 minutes.
    EXPECT_EQ(m.Timer1.interval, 500);
    EXPECT_EQ(m.intervalMinutes, 5);
    EXPECT_EQ(m.tickCount, 0);
    // Progress counts seconds (5 minutes × 60 = 300) and starts full.
    EXPECT_EQ(m.Progress.max, 300);
    EXPECT_EQ(m.Progress.position, 300);
    // A started agent keeps holding its single-instance mapping.
    EXPECT_TRUE(m.instanceMapping && m.instanceMapping->held());
    EXPECT_TRUE(m.LStatus.caption.empty());
}

TEST_F(Startup, DatabaseKindDecidesTheWorkArea)
{
    struct Case {
        std::string p3;
        Lines middle; // lines between the name and the upload path
        std::string workDir;
    };
    // Kind 2 gives mysql. Kinds 3 and 0 log no kind line and leave the work directory empty, so
    // the upload path becomes "/backup/db.r", rooted at the filesystem root.
    const Case cases[] = {
        {"1", {"oracle", H() + "/dboracle"}, H() + "/dboracle"},
        {"2", {"mysql", H() + "/dbmysql"}, H() + "/dbmysql"},
        {"3", {}, ""},
        {"0", {}, ""},
    };
    for (const auto& c : cases) {
        // A fresh runtime directory for each case, so each pass claims its own instance lock.
        TempDir rt;
        ::setenv("XDG_RUNTIME_DIR", rt.path().c_str(), 1);
        WriteLocalUp(home.path(), "db", c.p3);
        WriteSyncData(home.path(), "0");
        TMainW& m = Make();
        ASSERT_TRUE(m.OnCreate());
        Lines expected{"db"};
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.push_back(c.workDir + "/backup/db.r");
        expected.push_back("open syncdata");
        EXPECT_EQ(m.Memo1.Lines(), expected) << "p3=" << c.p3;
        EXPECT_EQ(m.workDir, c.workDir);
        EXPECT_EQ(m.uploadPath, c.workDir + "/backup/db.r");
        // SyncData is written with field22 "0" in every case, so the timer stays off whatever the
        // kind.
        EXPECT_FALSE(m.Timer1.enabled) << "field22 0: never armed";
        w.reset();
    }
}

// Without either settings file the agent cannot know what to back up: a
// start-up that goes on would sit idle, or report "nothing to do", while no
// backup is ever made. Each is a failed start-up naming the file.
TEST_F(Startup, AMissingOrUnreadableSettingsFileIsAFailedStartUpNamingIt)
{
    struct Case {
        const char* name;
        bool localUp, syncData; // written
        const char* unreadable; // made unreadable (skipped as root)
        const char* named;      // the path the error names
        const char* says;
    };
    const Case cases[] = {
        {"neither file", false, false, nullptr, "LocalUp.Dat", ": missing"},
        {"no LocalUp.Dat", false, true, nullptr, "LocalUp.Dat", ": missing"},
        {"no SyncData.Dat", true, false, nullptr, "SyncData.Dat", ": missing"},
        {"LocalUp.Dat unreadable", true, true, "LocalUp.Dat", "LocalUp.Dat", "cannot open"},
        {"SyncData.Dat unreadable", true, true, "SyncData.Dat", "SyncData.Dat", "cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unreadable && ::geteuid() == 0)
            continue; // root reads every file
        TempDir rt, dir;
        ::setenv("XDG_RUNTIME_DIR", rt.path().c_str(), 1);
        std::filesystem::create_directories(dir.path() / "client");
        if (c.localUp)
            WriteLocalUp(dir.path(), "ACC", "2");
        if (c.syncData)
            WriteSyncData(dir.path(), "1");
        // Removing every permission makes opening the file fail for a non-root user.
        if (c.unreadable)
            std::filesystem::permissions(dir.path() / "client" / c.unreadable, std::filesystem::perms::none);
        TMainW m(dir.path(), Config{}, clock, ui);
        try {
            m.OnCreate();
            // Reached only if OnCreate returned instead of throwing.
            ADD_FAILURE() << "start-up went on";
        } catch (const Error& e) {
            // The error names the full path under client/, so the operator can tell which of the
            // two files is at fault.
            EXPECT_THAT(e.what(), ::testing::HasSubstr(dir.path().string() + "/client/" + c.named)) << e.what();
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.says)) << e.what();
        }
        EXPECT_FALSE(m.Timer1.enabled);
        // What the window and headless agent do with it: the state says so.
        m.RecordStartupFailure("x");
        EXPECT_EQ(ReadStateFile(dir.path() / "linkhub.state")->outcome, "failed");
    }
}

TEST_F(Startup, SyncSwitchValues)
{
    struct Case {
        std::string field22;
        bool armed;
        bool convertError;
    };
    // Only "1" arms the timer. Other whole numbers, negative ones included, are taken but leave it
    // off. Text that is not a whole number, the empty string included, throws ConvertError.
    const Case cases[] = {
        {"1", true, false},   {"0", false, false},  {"2", false, false}, {"-1", false, false},
        {"1.0", false, true}, {"abc", false, true}, {"", false, true},
    };
    for (const auto& c : cases) {
        TempDir rt;
        ::setenv("XDG_RUNTIME_DIR", rt.path().c_str(), 1);
        WriteLocalUp(home.path(), "ACC", "2");
        WriteSyncData(home.path(), c.field22);
        TMainW& m = Make();
        if (c.convertError) {
            EXPECT_THROW(m.OnCreate(), ConvertError) << c.field22;
            // On a failed conversion syncEnabled keeps its starting 0.
            EXPECT_EQ(m.syncEnabled, 0);
        } else {
            EXPECT_TRUE(m.OnCreate());
        }
        EXPECT_EQ(m.Timer1.enabled, c.armed) << c.field22;
        // "open syncdata" is logged before field22 is converted, so it is the last line even when
        // conversion fails.
        EXPECT_EQ(m.Memo1.Lines().back(), "open syncdata") << c.field22;
        w.reset();
    }
}

TEST_F(Startup, BadKindIsAConversionErrorBeforeTheLogIsCleared)
{
    WriteLocalUp(home.path(), "ACC", "x");
    WriteSyncData(home.path(), "1");
    TMainW& m = Make();
    // The kind "x" fails before Memo1 is cleared, so the log keeps only its initial "Memo1" line
    // and no paths are set.
    EXPECT_THROW(m.OnCreate(), ConvertError);
    EXPECT_EQ(m.Memo1.Lines(), Lines{"Memo1"});
    EXPECT_TRUE(m.workDir.empty());
    EXPECT_TRUE(m.uploadPath.empty());
    EXPECT_FALSE(m.Timer1.enabled);
    EXPECT_TRUE(m.instanceMapping && m.instanceMapping->held()) << "stays resident with the lock held";
}

TEST_F(Startup, SyncFileWithoutADeclaredFieldOrWithBadField55IsRefused)
{
    {
        WriteLocalUp(home.path(), "ACC", "2");
        // The fourth argument leaves field35 out of SyncData.Dat, so looking it up throws
        // FieldNotFound.
        WriteSyncData(home.path(), "1", {}, "field35");
        TMainW& m = Make();
        EXPECT_THROW(m.OnCreate(), store::FieldNotFound);
        EXPECT_FALSE(m.Timer1.enabled);
        w.reset();
    }
    {
        TempDir rt;
        ::setenv("XDG_RUNTIME_DIR", rt.path().c_str(), 1);
        WriteLocalUp(home.path(), "ACC", "2");
        // field55 must also be a whole number: "x" throws, while "12" below is taken and the timer
        // arms.
        WriteSyncData(home.path(), "1", {{"field55", "x"}});
        TMainW& m = Make();
        EXPECT_THROW(m.OnCreate(), ConvertError);
        EXPECT_EQ(m.syncEnabled, 0);
        w.reset();
    }
    {
        TempDir rt;
        ::setenv("XDG_RUNTIME_DIR", rt.path().c_str(), 1);
        WriteLocalUp(home.path(), "ACC", "2");
        WriteSyncData(home.path(), "1", {{"field55", "12"}});
        TMainW& m = Make();
        EXPECT_TRUE(m.OnCreate());
        EXPECT_TRUE(m.Timer1.enabled);
    }
}

TEST_F(Startup, EmptyDatasetReadsAsEmptyTextAndFailsTheKind)
{
    // A LocalUp.Dat with both fields declared but no record. Reading it gives empty text, and the
    // empty kind fails integer conversion before SyncData.Dat is needed.
    store::Packet p;
    p.fields.push_back({"database", store::FieldKind::String, 32, 0, 0, {}});
    p.fields.push_back({"p3", store::FieldKind::String, 32, 0, 0, {}});
    p.params.push_back({"LCID", std::int64_t{1025}, 0});
    std::filesystem::create_directories(home.path() / "client");
    store::WritePacket(home.path() / "client" / "LocalUp.Dat", p);
    TMainW& m = Make();
    EXPECT_THROW(m.OnCreate(), ConvertError);
}

TEST_F(Startup, ZeroTimrGivesTwoMinutes)
{
    WriteLocalUp(home.path(), "ACC", "2");
    WriteSyncData(home.path(), "1");
    TMainW& m = Make();
    // A Timr of "0" falls back to 2 minutes, so progress runs 120 seconds.
    m.Timr = "0";
    ASSERT_TRUE(m.OnCreate());
    EXPECT_EQ(m.intervalMinutes, 2);
    EXPECT_EQ(m.Progress.max, 120);
    EXPECT_EQ(m.Progress.position, 120);
}

TEST_F(Startup, SecondCopyTouchesNothing)
{
    WriteLocalUp(home.path(), "ACC", "1");
    WriteSyncData(home.path(), "1");
    // Another holder claims the "linkhub" lock first, so this start must find it taken.
    auto first = InstanceLock::TryClaim("linkhub");
    ASSERT_TRUE(first);
    TMainW& m = Make();
    // A second copy returns false, logs nothing, reads no settings, asks the front end to
    // terminate and keeps no mapping.
    EXPECT_FALSE(m.OnCreate());
    EXPECT_EQ(m.Memo1.Lines(), Lines{"Memo1"});
    EXPECT_TRUE(m.databaseName.empty());
    EXPECT_FALSE(m.Timer1.enabled);
    EXPECT_TRUE(ui.terminated);
    EXPECT_FALSE(m.instanceMapping);
}

TEST_F(Startup, NamesWithBlanksAndArabicLettersAreUsedUnchanged)
{
    // A name with spaces and Arabic letters goes into the paths byte for byte:
    // home/<name>mysql/backup/<name>.r.
    const std::string name = "دفتر فرع 2";
    WriteLocalUp(home.path(), name, "2");
    WriteSyncData(home.path(), "0");
    TMainW& m = Make();
    ASSERT_TRUE(m.OnCreate());
    EXPECT_EQ(m.databaseName, name);
    EXPECT_EQ(m.workDir, H() + "/" + name + "mysql");
    EXPECT_EQ(m.uploadPath, H() + "/" + name + "mysql/backup/" + name + ".r");
}

TEST_F(Startup, UnsafeDatabaseNamesAreRefusedAndNothingIsArmed)
{
    for (const std::string& name :
         std::vector<std::string>{"../x", "a/b", "a\\b", "..", "x\r\nDELE y", "tab\there", "", std::string(65, 'n')}) {
        TempDir rt;
        ::setenv("XDG_RUNTIME_DIR", rt.path().c_str(), 1);
        WriteLocalUp(home.path(), name, "2");
        WriteSyncData(home.path(), "1");
        TMainW& m = Make();
        // A refused name is not an exception. OnCreate returns true and logs only the refusal and
        // "open syncdata", with no paths set and nothing armed.
        ASSERT_TRUE(m.OnCreate());
        ASSERT_EQ(m.Memo1.Count(), 2u) << name;
        EXPECT_EQ(m.Memo1[0].rfind("settings refused: the database name in ", 0), 0u) << m.Memo1[0];
        EXPECT_EQ(m.Memo1[1], "open syncdata");
        EXPECT_TRUE(m.workDir.empty());
        EXPECT_TRUE(m.uploadPath.empty());
        EXPECT_FALSE(m.Timer1.enabled) << name;
        EXPECT_TRUE(m.settingsRefused());
        w.reset();
    }
}

TEST_F(Startup, BadSettingValuesNameFileFieldAndValue)
{
    struct Case {
        const char* file;                        // under client/
        std::map<std::string, std::string> sync; // SyncData.Dat fields
        const char* p3;
        const char* expected;
    };
    // Each message is the file's full path, then ": field = 'value':", then the converter's own
    // words.
    const Case cases[] = {
        {"SyncData.Dat", {}, "1", ": field22 = 'yes': 'yes' is not a valid integer value"},
        {"SyncData.Dat", {{"field55", "x"}}, "1", ": field55 = 'x': 'x' is not a valid integer value"},
        {"LocalUp.Dat", {}, "two", ": p3 = 'two': 'two' is not a valid integer value"},
    };
    for (const Case& c : cases) {
        TempDir rt;
        ::setenv("XDG_RUNTIME_DIR", rt.path().c_str(), 1);
        WriteLocalUp(home.path(), "ACC", c.p3);
        // With no extra fields the case puts "yes" in field22. Otherwise field22 is a valid "1"
        // and the extra field is the bad one.
        WriteSyncData(home.path(), c.sync.empty() ? "yes" : "1", c.sync);
        TMainW& m = Make();
        try {
            m.OnCreate();
            ADD_FAILURE() << c.expected << ": taken";
        } catch (const ConvertError& e) {
            EXPECT_EQ(std::string(e.what()), H() + "/client/" + c.file + c.expected);
        }
        w.reset();
    }
}

TEST_F(Startup, FindsItsFilesWhenStartedFromAnotherDirectory)
{
    WriteLocalUp(home.path(), "ACC", "1");
    WriteSyncData(home.path(), "0");
    TempDir elsewhere;
    // The test process moves to an unrelated directory, so the files can only be found from the
    // home given to the window.
    ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);
    TMainW& m = Make();
    ASSERT_TRUE(m.OnCreate());
    EXPECT_EQ(m.databaseName, "ACC");
    // Start-up changes into the home. canonical is needed because the temporary path may pass
    // through a symbolic link.
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(home.path()));
}

TEST_F(Startup, DatesReadYearMonthDayWithUnderscores)
{
    WriteLocalUp(home.path(), "ACC", "2");
    WriteSyncData(home.path(), "0");
    Make().OnCreate();
    // After start-up, short dates read year_month_day, with the day padded to two digits (5
    // becomes "05").
    EXPECT_EQ(FormatShortDate(2026, 12, 5), "2026_12_05");
}
