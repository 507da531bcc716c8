// The host behind every face, driven through a recording view: start-up and
// its failures, both refusals, the tick's re-entry guard and its errors, the
// close request, the tray's states, the menu and the text boxes. What only a
// real window shows stays with the GUI tests (tests/gui: the Qt window, and
// the Win32 one under Wine).
#include "shell/AgentHost.hpp"
#include "shell/RunRecord.hpp"
#include "shell/WindowLayout.hpp"

#include "support/SettingsFiles.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace linkhub;
using linkhub::test::ReadFile;
using linkhub::test::TempDir;
using linkhub::test::WriteFile;
using linkhub::test::WriteLocalUp;
using linkhub::test::WriteSyncData;
namespace fs = std::filesystem;

namespace {

const char* const kCaption = "برنامج Orvo ربط الفروع";

// Keeps what the host asked of it, as a face would show it.
class RecordingView final : public AgentView {
public:
    // Tests set this to false before calling Make to take the host down its no-tray path, where
    // the icon never shows and the caption serves as the tooltip.
    bool HasSystemTray() override { return tray; }
    // Left empty because the tests call the host's entry points directly, so there is no event
    // loop to pump.
    void ProcessMessages() override {}
    void SetCaption(const std::string& c) override { caption = c; }
    void ShowWindow() override { windowShown = true; }
    void HideWindow() override { windowShown = false; }
    void Quit() override { quit = true; }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    // Records the text first and then runs onError, so a test can act while the error is being
    // shown, as a modal error box's own event loop would let it.
    void ShowError(const std::string& text) override
    {
        errors.push_back(text);
        if (onError)
            onError();
    }
    void ShowRefusal(const std::string& text) override { refusals.push_back(text); }
    // Each single-line update adds to the box and bumps appends, so tests can tell an incremental
    // append from a full rebuild.
    void AppendLine(TextBox box, const std::string& line) override
    {
        boxes[static_cast<int>(box)].push_back(line);
        ++appends;
    }
    // The whole box is overwritten and replaces is counted per box, so a test can compare the
    // counter before and after an action to prove whether it rebuilt the box.
    void ReplaceLines(TextBox box, const std::vector<std::string>& lines) override
    {
        boxes[static_cast<int>(box)] = lines;
        ++replaces[static_cast<int>(box)];
    }
    // A hidden status is stored as the empty string, so tests only ever see text that is actually
    // visible.
    void ShowStatus(const std::string& c, bool visible) override { status = visible ? c : std::string(); }
    // The first argument is ignored; only the (max, position) pair is kept, e.g. {300, 300} right
    // after a five-minute countdown is armed.
    void ShowProgress(int, int max, int position) override { progress = {max, position}; }
    void ShowFolderPath(const std::string& path) override { folderPath = path; }
    void ShowFolderRows(const std::vector<FolderRow>& rows) override { folderRows = rows; }
    void ShowGrid(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows) override
    {
        gridColumns = columns;
        gridRows = rows;
    }
    void ShowTray(bool visible, TrayPicture picture, const std::string& tooltip) override
    {
        trayShown = visible;
        trayPicture = picture;
        trayTip = tooltip;
    }
    void StartTimer(int ms) override { timerMs = ms; }
    // Emptying the optional is how the tests read "no countdown running", as in the
    // EXPECT_FALSE(view.timerMs) checks.
    void StopTimer() override { timerMs.reset(); }
    void SetMenu(const std::vector<MenuEntry>& items) override { menu = items; }
    // at() throws if the index lies past the menu that SetMenu supplied, so a host enabling a
    // missing item fails the test instead of writing out of bounds.
    void EnableMenuItem(std::size_t index, bool enabled) override { menu.at(index).enabled = enabled; }

    bool tray = true;
    std::string caption;
    bool windowShown = false;
    bool quit = false;
    std::vector<std::string> messages, errors, refusals;
    std::function<void()> onError;
    // Indexed by TextBox cast to int: the tests treat 0 as Memo1 (the activity log), 1 as Memo2
    // and 2 as List.
    std::vector<std::string> boxes[3];
    int appends = 0;
    int replaces[3] = {};
    std::string status;
    std::pair<int, int> progress;
    std::string folderPath;
    std::vector<FolderRow> folderRows;
    std::vector<std::string> gridColumns;
    std::vector<std::vector<std::string>> gridRows;
    bool trayShown = false;
    // {-1, -1} stands for "never shown" and differs from every picture the host sets in these
    // tests.
    TrayPicture trayPicture{-1, -1};
    std::string trayTip;
    std::optional<int> timerMs;
    std::vector<MenuEntry> menu;
};

class Host : public ::testing::Test {
protected:
    // Each test points XDG_RUNTIME_DIR at its own fresh directory, so a host from an earlier test
    // cannot refuse this test's host as another copy in the same session.
    void SetUp() override { Session(runtime); }
    // Which user session the next host starts in.
    static void Session(const TempDir& dir) { ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }

    // Each host gets the given home and log file and shares the fixture's clock; tests that do not
    // read a log leave logFile empty.
    std::unique_ptr<AgentHost> Make(RecordingView& v, const fs::path& at, fs::path logFile = {})
    {
        Options o;
        o.home = at;
        o.logFile = std::move(logFile);
        return std::make_unique<AgentHost>(o, v, clock);
    }
    // Arms the countdown as start-up does with SyncData.Dat switched on.
    static void Arm(TMainW& w, int minutes)
    {
        w.tickCount = 0;
        w.intervalMinutes = minutes;
        // The bar's max is minutes * 60: five minutes gives 300. The position starts full, which
        // is the {300, 300} that start-up and a restarted countdown produce.
        w.Progress.SetMax(minutes * 60);
        w.Progress.SetPosition(w.Progress.max);
        w.Timer1.SetEnabled(true);
    }
    void Settings(const std::string& syncEnabled = "0")
    {
        WriteLocalUp(home.path(), "ACC", "2");
        WriteSyncData(home.path(), syncEnabled);
    }

    TempDir runtime;
    TempDir home;
    RecordingClock clock;
    RecordingView view;
};

} // namespace

TEST_F(Host, StartsHiddenBehindTheTrayWithTheDesignedMenu)
{
    // "1" switches the countdown on, so start-up starts the 500 ms timer and fills the progress
    // bar.
    Settings("1");
    auto host = Make(view, home.path());
    EXPECT_EQ(view.caption, kCaption);
    EXPECT_EQ(host->StartUp(), AgentHost::Start::Started);
    EXPECT_EQ(host->refusal(), AgentHost::Refusal::None);
    EXPECT_TRUE(view.trayShown);
    EXPECT_EQ(view.trayPicture, (TrayPicture{2, 0}));
    EXPECT_EQ(view.trayTip, "لم يتم الرفع بعد");
    EXPECT_FALSE(view.windowShown);
    EXPECT_EQ(view.timerMs, 500);
    EXPECT_EQ(view.progress, (std::pair<int, int>{300, 300}));
    // Start-up's last activity-log line, written once SyncData.Dat has been opened.
    EXPECT_EQ(view.boxes[0].back(), "open syncdata");

    // The designed items in their order and with their texts; "back up now"
    // beside "Show", a plain item as they are.
    ASSERT_EQ(view.menu.size(), 6u);
    const char* const captions[] = {
        "Tessera Accounting System Shared Server", "-", "Show", "نسخ احتياطي الآن", "-", "Exit"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(view.menu[i].caption, captions[i]) << i;
        // Only items 1 and 4 are separators, and only item 0 is the default.
        EXPECT_EQ(view.menu[i].separator, i == 1 || i == 4) << i;
        EXPECT_EQ(view.menu[i].isDefault, i == 0) << i;
        EXPECT_TRUE(view.menu[i].enabled) << i;
    }
    // MenuIndexOf maps a core menu item to its position in the view's list, so later tests choose
    // items by identity rather than by a fixed index.
    EXPECT_EQ(host->MenuIndexOf(host->core().BackupNow1), 3u);
    EXPECT_EQ(host->MenuIndexOf(host->core().Show1), 2u);

    // "Show" shows the window and greys itself out; minimising brings it back.
    host->MenuChosen(2);
    EXPECT_TRUE(view.windowShown);
    EXPECT_FALSE(view.menu[2].enabled);
    host->Minimised();
    EXPECT_TRUE(view.menu[2].enabled);
    // Reset by hand so the double-click check below proves that the tray reopened the window, not
    // the earlier Show.
    view.windowShown = false;
    host->TrayDoubleClicked();
    EXPECT_TRUE(view.windowShown);
    EXPECT_FALSE(view.menu[2].enabled);
}

TEST_F(Host, WithoutATrayTheIconStaysAwayAndTheCaptionIsTheTooltip)
{
    Settings();
    view.tray = false;
    auto host = Make(view, home.path());
    ASSERT_EQ(host->StartUp(), AgentHost::Start::Started);
    EXPECT_FALSE(view.trayShown);
    // With no tray, an empty tip falls back to the caption.
    host->core().Tray.SetState(0, "");
    EXPECT_EQ(view.trayTip, kCaption);
    EXPECT_FALSE(view.timerMs) << "SyncData.Dat does not switch the countdown on";
}

// The tray shows the state the last run left: a picture and a tooltip each.
TEST_F(Host, TrayShowsTheRecordedStateAndItsReason)
{
    Settings();
    RunState failed;
    failed.started = failed.ended = clock.now - 60;
    failed.outcome = "failed";
    failed.stage = "compression";
    failed.detail = "the archiver failed: exit status 2";
    // Writes the state file a previous run would have left, together with the judgement Judge
    // gives for it, so start-up reads a failed run.
    WriteStateFile(home / "linkhub.state", failed, Judge(failed, failed.ended, 48));
    auto host = Make(view, home.path());
    ASSERT_EQ(host->StartUp(), AgentHost::Start::Started);
    EXPECT_EQ(view.trayPicture, (TrayPicture{2, 2}));
    EXPECT_EQ(view.trayTip, "فشل آخر تشغيل\ncompression: the archiver failed: exit status 2");

    TrayModel& tray = host->core().Tray;
    struct Case {
        int level;
        int iconIndex;
        TrayPicture picture;
    };
    // At level 0, an iconIndex of 0 or 1 sets the picture's first value and any other index gives
    // 2 (7 gives {2, 0}). At level 2 the first value is 2 even with iconIndex 0. The second value
    // always equals the level.
    const Case cases[] = {{0, 2, {2, 0}}, {1, 2, {2, 1}}, {2, 0, {2, 2}},
                          {0, 0, {0, 0}}, {0, 1, {1, 0}}, {0, 7, {2, 0}}};
    for (const Case& c : cases) {
        const std::string tip = "state " + std::to_string(c.level) + " on image " + std::to_string(c.iconIndex);
        tray.iconIndex = c.iconIndex;
        tray.SetState(c.level, tip);
        EXPECT_EQ(view.trayPicture, c.picture) << tip;
        EXPECT_EQ(view.trayTip, tip);
        // Every state change keeps the icon visible while a tray exists.
        EXPECT_TRUE(view.trayShown);
    }
}

TEST_F(Host, StartUpFailuresAreShownLoggedAndRecordedAndTheAgentStaysIdle)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        std::string inError;
    };
    // Each case builds a home that start-up must reject and names a fragment the single error
    // message must contain.
    const Case cases[] = {
        {"a bad value",
         [](const fs::path& h) {
             WriteLocalUp(h, "ACC", "2");
             // "1.0" is not an accepted value for SyncData.Dat, so the error quotes it.
             WriteSyncData(h, "1.0");
         },
         "1.0"},
        {"no LocalUp.Dat", [](const fs::path& h) { WriteSyncData(h, "1"); }, "LocalUp.Dat: missing"},
        {"no SyncData.Dat", [](const fs::path& h) { WriteLocalUp(h, "ACC", "2"); }, "SyncData.Dat: missing"},
        {"a bad settings file",
         [](const fs::path& h) {
             WriteLocalUp(h, "ACC", "2");
             WriteSyncData(h, "1");
             // A non-numeric port makes linkhub.conf itself unreadable as settings.
             WriteFile(h / "linkhub.conf", "[ftp]\nport = many\n");
         },
         "linkhub.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh directories per case keep one case's state file and log from satisfying the next
        // case's checks.
        TempDir at, logs;
        c.prepare(at.path());
        RecordingView v;
        auto host = Make(v, at.path(), logs / "agent.log");
        EXPECT_EQ(host->StartUp(), AgentHost::Start::Failed);
        ASSERT_EQ(v.errors.size(), 1u);
        EXPECT_NE(v.errors[0].find(c.inError), std::string::npos) << v.errors[0];
        // The window's log and the log file say why, and so does the state.
        EXPECT_EQ(v.boxes[0].back(), "start-up failed: " + v.errors[0]);
        EXPECT_NE(ReadFile(logs / "agent.log").find("start-up failed: " + v.errors[0]), std::string::npos);
        EXPECT_NE(ReadFile(at / "linkhub.state").find("failed"), std::string::npos);
        // A failed start-up is judged Failing, the same judgement the tray and status report.
        EXPECT_EQ(host->core().CurrentJudgement().level, Judgement::Failing);
        EXPECT_FALSE(v.timerMs);
        EXPECT_FALSE(host->terminated());
        EXPECT_FALSE(v.quit);
        EXPECT_TRUE(v.refusals.empty());
        // Resident and idle: no tick runs.
        EXPECT_EQ(host->TimerFired(), AgentHost::Tick::Skipped);
    }
}

// Another copy in this session, or another session's agent on this agent
// directory: each refusal says which, touches nothing and ends the copy.
TEST_F(Host, BothRefusalsAreToldApart)
{
    Settings();
    auto first = Make(view, home.path());
    ASSERT_EQ(first->StartUp(), AgentHost::Start::Started);

    TempDir other;
    RecordingView sameSession;
    auto second = Make(sameSession, other.path());
    EXPECT_EQ(second->StartUp(), AgentHost::Start::Refused);
    EXPECT_EQ(second->refusal(), AgentHost::Refusal::AnotherCopyInSession);
    EXPECT_EQ(sameSession.refusals,
              std::vector<std::string>{"another copy is already running in this session; this one ends"});
    EXPECT_TRUE(second->terminated());
    EXPECT_TRUE(fs::is_empty(other.path())) << "a refused copy touched its home";

    TempDir otherSession;
    // A different XDG_RUNTIME_DIR makes the third host look like another session, so only the lock
    // on the shared home directory can refuse it.
    Session(otherSession);
    RecordingView sameDirectory;
    auto third = Make(sameDirectory, home.path());
    EXPECT_EQ(third->StartUp(), AgentHost::Start::Refused);
    EXPECT_EQ(third->refusal(), AgentHost::Refusal::DirectoryInUse);
    EXPECT_EQ(sameDirectory.refusals, std::vector<std::string>{"another copy is already running on " +
                                                               home.path().string() + "; this one ends"});
    EXPECT_TRUE(third->terminated());
    // Neither refused copy reports an error, shows a tray icon or starts a timer.
    for (const RecordingView* v : {&sameSession, &sameDirectory}) {
        EXPECT_TRUE(v->errors.empty());
        EXPECT_FALSE(v->trayShown);
        EXPECT_FALSE(v->timerMs);
    }
    EXPECT_FALSE(first->terminated());
}

TEST_F(Host, NoTickStartsInsideAnotherAndAFailedRunStopsTheCountdown)
{
    Settings();
    auto host = Make(view, home.path());
    ASSERT_EQ(host->StartUp(), AgentHost::Start::Started);
    TMainW& w = host->core();
    int runs = 0;
    std::vector<AgentHost::Tick> inner;
    // Each backup cycle throws, so the first countdown to end produces a failed tick.
    w.runBackupCycleHook = [&] {
        ++runs;
        throw Error("the archive could not be built");
    };
    // The error box runs its own event loop: the timer fires inside it.
    view.onError = [&] { inner.push_back(host->TimerFired()); };
    // One minute is 60 ticks. With tickCount at 59 and the bar at 1, the countdown ends within the
    // next few ticks, and the loop below allows five.
    Arm(w, 1);
    w.tickCount = 59;
    w.Progress.SetPosition(1);
    AgentHost::Tick last = AgentHost::Tick::Skipped;
    for (int i = 0; i < 5 && last != AgentHost::Tick::Failed; ++i)
        last = host->TimerFired();
    EXPECT_EQ(last, AgentHost::Tick::Failed);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(view.errors, std::vector<std::string>{"the archive could not be built"});
    // The tick fired from inside the error display found a tick already running and was skipped,
    // which is why runs stays at 1.
    EXPECT_EQ(inner, std::vector<AgentHost::Tick>{AgentHost::Tick::Skipped});
    // A failed run stops both the view's timer and Timer1, so nothing retries on its own.
    EXPECT_FALSE(view.timerMs);
    EXPECT_FALSE(w.Timer1.enabled);
    EXPECT_NE(view.boxes[0].back().find("the archive could not be built"), std::string::npos) << view.boxes[0].back();
    EXPECT_FALSE(host->terminated());
    // Stopped: later ticks do nothing.
    EXPECT_EQ(host->TimerFired(), AgentHost::Tick::Skipped);
    EXPECT_EQ(runs, 1);
}

// "Back up now" brings the countdown's end to the next tick; without a running
// countdown there is nothing to bring forward.
TEST_F(Host, BackUpNowRunsAtTheNextTick)
{
    Settings();
    auto host = Make(view, home.path());
    ASSERT_EQ(host->StartUp(), AgentHost::Start::Started);
    TMainW& w = host->core();
    int runs = 0;
    w.runBackupCycleHook = [&] { ++runs; };
    const std::size_t backUpNow = host->MenuIndexOf(w.BackupNow1);

    // With the countdown off, "back up now" has nothing to bring forward, so the next tick is
    // skipped.
    host->MenuChosen(backUpNow); // idle: SyncData.Dat leaves the countdown off
    EXPECT_EQ(host->TimerFired(), AgentHost::Tick::Skipped);
    EXPECT_EQ(runs, 0);

    // Five minutes is 300 ticks' worth of bar, so one tick only advances the countdown.
    Arm(w, 5);
    EXPECT_EQ(host->TimerFired(), AgentHost::Tick::Ran);
    EXPECT_EQ(runs, 0) << "five minutes to go";
    host->MenuChosen(backUpNow);
    EXPECT_EQ(w.Memo1.Lines().back(), "backup now: asked from the tray menu");
    EXPECT_EQ(host->TimerFired(), AgentHost::Tick::Ran);
    EXPECT_EQ(runs, 1);
    // The countdown starts over, whole.
    EXPECT_TRUE(w.Timer1.enabled);
    // After the run the bar is back to the full five minutes, 300 of 300.
    EXPECT_EQ(view.progress, (std::pair<int, int>{300, 300}));
    // Ten ticks are far short of five minutes, so no second run can start.
    for (int i = 0; i < 10; ++i)
        host->TimerFired();
    EXPECT_EQ(runs, 1);
}

TEST_F(Host, ACloseRequestEndsTheAgentAndReleasesItsLocks)
{
    Settings();
    auto host = Make(view, home.path());
    ASSERT_EQ(host->StartUp(), AgentHost::Start::Started);
    // Arming first gives the close a running timer to stop.
    Arm(host->core(), 5);
    ASSERT_TRUE(view.timerMs);
    ASSERT_TRUE(view.trayShown);
    // Choosing the default item 0 shows the window as Show does, so the close below also has a
    // visible window to hide.
    host->MenuChosen(0);
    EXPECT_TRUE(view.windowShown);

    host->CloseRequested();
    EXPECT_TRUE(host->terminated());
    // The core is closed along with the host, so later ticks and tray changes are ignored.
    EXPECT_TRUE(host->core().closed());
    EXPECT_TRUE(view.quit);
    EXPECT_FALSE(view.timerMs);
    EXPECT_FALSE(view.trayShown);
    EXPECT_FALSE(view.windowShown);
    EXPECT_EQ(host->TimerFired(), AgentHost::Tick::Skipped);
    // A later change of the tray's state does not bring the icon back.
    host->core().Tray.SetState(2, "late");
    // Once the host has closed, a tray state change must not bring the icon back.
    EXPECT_FALSE(view.trayShown);

    // The Exit item takes the same path; the session's lock is free again.
    TempDir other;
    WriteLocalUp(other.path(), "ACC", "2");
    WriteSyncData(other.path(), "0");
    RecordingView next;
    auto again = Make(next, other.path());
    // This host shares the closed host's session, so it can only start if the close released the
    // session lock.
    ASSERT_EQ(again->StartUp(), AgentHost::Start::Started);
    again->MenuChosen(again->MenuIndexOf(again->core().Exit1));
    EXPECT_TRUE(again->terminated());
    EXPECT_TRUE(next.quit);
}

// Appends go through one by one; a clear or a load replaces the box; a box
// that outgrew its bounded model by the slack is rebuilt from the model.
TEST_F(Host, TextBoxesFollowTheirModelsAndTheLogFileHearsEveryLine)
{
    Settings();
    TempDir logs;
    auto host = Make(view, home.path(), logs / "agent.log");
    ASSERT_EQ(host->StartUp(), AgentHost::Start::Started);
    TMainW& w = host->core();
    // Right after start-up the activity box holds exactly Memo1's lines.
    EXPECT_EQ(view.boxes[0], w.Memo1.Lines());

    w.List.Add("first start");
    EXPECT_EQ(view.boxes[2].back(), "first start");
    // The replace count is taken first, so the next Add can be shown to append without a rebuild.
    const int listReplaces = view.replaces[2];
    w.List.Add("second");
    EXPECT_EQ(view.replaces[2], listReplaces);
    w.List.Clear();
    EXPECT_TRUE(view.boxes[2].empty());
    EXPECT_EQ(view.replaces[2], listReplaces + 1);
    // Loading CRLF text replaces box 1 with the lines Memo2 parsed from it.
    w.Memo2.LoadFromText("a\r\nb\r\n");
    EXPECT_EQ(view.boxes[1], w.Memo2.Lines());

    const int memoReplaces = view.replaces[0];
    for (int i = 0; i < 11000; ++i)
        w.Memo1.Add("line " + std::to_string(i));
    EXPECT_EQ(view.boxes[0].back(), "line 10999");
    EXPECT_LE(view.boxes[0].size(), w.Memo1.Count() + AgentHost::kBoxSlack);
    EXPECT_EQ(view.replaces[0], memoReplaces + 1) << "rebuilt once it held the slack beyond the model";
    // Each appended line also reaches the log file, with a space before its text.
    EXPECT_NE(ReadFile(logs / "agent.log").find(" line 10999\n"), std::string::npos);
}

TEST_F(Host, FolderListingRowsGridStatusAndFolderPath)
{
    Settings();
    auto host = Make(view, home.path());
    ASSERT_EQ(host->StartUp(), AgentHost::Start::Started);
    TMainW& w = host->core();
    // 1234 bytes, so the size column should read "1234".
    WriteFile(home / "work" / "items.cds", std::string(1234, 'x'));
    WriteFile(home / "work" / "noext", "12");
    fs::create_directories(home / "work" / "bak");
    w.ShellList.folder = (home / "work").string();
    // The rows cover a plain file, a directory, a name that does not exist and a file with no
    // extension, in that order.
    w.ShellList.items = {"items.cds", "bak", "gone.cds", "noext"};
    w.ShellList.changed();
    ASSERT_EQ(view.folderRows.size(), 4u);
    EXPECT_EQ(view.folderRows[0].name, "items.cds");
    EXPECT_EQ(view.folderRows[0].size, "1234");
    EXPECT_EQ(view.folderRows[0].type, "cds");
    // A present file's modified time is a 16-character stamp with '_' at index 4.
    EXPECT_EQ(view.folderRows[0].modified.size(), 16u) << view.folderRows[0].modified;
    EXPECT_EQ(view.folderRows[0].modified[4], '_');
    // A folder shows no size and the type "File folder"; its time is not checked.
    EXPECT_EQ(view.folderRows[1], (FolderRow{"bak", "", "File folder", view.folderRows[1].modified}));
    // A missing entry keeps only its name.
    EXPECT_EQ(view.folderRows[2], (FolderRow{"gone.cds", "", "", ""}));
    EXPECT_EQ(view.folderRows[3].size, "2");
    EXPECT_EQ(view.folderRows[3].type, "");

    w.DBGrid1.Show({"id", "name"}, {{"1", "Khalid"}}, 1);
    EXPECT_EQ(view.gridColumns, (std::vector<std::string>{"id", "name"}));
    EXPECT_EQ(view.gridRows.at(0).at(1), "Khalid");
    w.LStatus.SetCaption("باقي من الوقت");
    EXPECT_EQ(view.status, "باقي من الوقت");
    // The text put in edSizeFilter is what the view shows as the folder path.
    w.edSizeFilter.SetText(home.path().string());
    EXPECT_EQ(view.folderPath, home.path().string());
}
