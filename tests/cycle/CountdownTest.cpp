/*
 * Drives the countdown of TMainW tick by tick through Timer1Timer and RunOnce, with the backup
 * cycle replaced by a hook, and checks the status caption, progress bar, timer state, log lines
 * and the close request in client/apptr.txt. Armed builds a window as start-up arms it: the
 * interval in minutes, the bar's max and position at minutes*60, the counter at zero and the timer
 * on. Each test ticks that window and inspects what the tick leaves behind, while the hook counts
 * runs and asserts the window's state at the moment a run begins. CountdownText and
 * CountdownTextCp1256 are checked on their own as the formatting of the remaining time.
 */
#include "cycle/Countdown.hpp"
#include "shell/TMainW.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace linkhub {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The status text as the operator reads it (UTF-8 here, independent of the
// agent's Windows-1256 literals).
std::string Expected(const std::string& m, const std::string& s)
{
    // Builds the caption from its minute and second parts so cases can be written as two short
    // strings; CountdownText must return exactly this, spaces included.
    return "باقي من الوقت : " + m + " دقيقة: " + s + " ثانية لتحديث المعلومات ";
}

// A window armed as start-up arms it, with a run the test controls.
struct Armed {
    // w is built in the initialiser list from home, clock and ui, so those members must stay
    // declared before w below, because members initialise in declaration order.
    explicit Armed(int minutes) : w(home.path(), Config{}, clock, ui)
    {
        // The window looks for apptr.txt under its client directory when it re-arms, so the
        // directory must exist.
        fs::create_directories(home / "client");
        w.clientDir = "client";
        w.tickCount = 0;
        w.intervalMinutes = minutes;
        // The bar's max is the interval in seconds, so 5 minutes gives 300, and each tick takes
        // one step off it.
        w.Progress.SetMax(minutes * 60);
        w.Progress.SetPosition(w.Progress.max);
        w.Timer1.SetEnabled(true);
        // Stands in for the real backup cycle. The expectations inside check the state Timer1Timer
        // sets up before it calls the run, and failRun makes the run throw.
        w.runBackupCycleHook = [this] {
            ++runs;
            // What the run sees: the timer off, the bar empty, the counter reset.
            EXPECT_FALSE(w.Timer1.enabled);
            EXPECT_EQ(w.Progress.position, 0);
            EXPECT_EQ(w.tickCount, 0);
            if (failRun)
                throw Error("the run failed");
        };
    }
    // Ticks until a run starts (or `limit` ticks); returns the ticks spent.
    int TickUntilRun(int limit)
    {
        // Ticks are counted from 1, so the value returned is the number of the tick on which the
        // run started, and -1 means no run happened within limit.
        for (int i = 1; i <= limit; ++i) {
            w.Timer1Timer();
            if (runs > 0)
                return i;
        }
        return -1;
    }
    fs::path Request() const { return home / "client" / "apptr.txt"; }

    TempDir home;
    RecordingClock clock;
    NullFrontEnd ui;
    TMainW w;
    int runs = 0;
    bool failRun = false;
};

// Raw bytes are compared with a fixed table so the code-page text stays exact, and the UTF-8 form
// is compared with Expected for the same input: interval 5 and tick 1 give 4 and 59.
TEST(Countdown, TextIsHeldInWindows1256ByteForByte)
{
    const std::string bytes = CountdownTextCp1256(5, 1);
    const std::string expected =
        "\xC8\xC7\xDE\xED\x20\xE3\xE4\x20\xC7\xE1\xE6\xDE\xCA\x20\x3A\x20"
        "4"
        "\x20\xCF\xDE\xED\xDE\xC9\x3A\x20"
        "59"
        "\x20\xCB\xC7\xE4\xED\xC9\x20\xE1\xCA\xCD\xCF\xED\xCB\x20\xC7\xE1\xE3\xDA\xE1\xE6\xE3\xC7\xCA\x20";
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(CountdownText(5, 1), Expected("4", "59"));
}

struct TextCase {
    int minutes;
    int tick;
    const char* m;
    const char* s;
};

// The remaining seconds are minutes*60 minus the tick, split by integer division and remainder,
// which truncate toward zero. At 5 minutes, tick 330 leaves -30, shown as 0 and -30, and tick 361
// leaves -61, shown as -1 and -1.
TEST(Countdown, RemainingTimeTruncatesTowardZero)
{
    const TextCase cases[] = {
        {5, 1, "4", "59"},  {5, 60, "4", "0"},    {5, 299, "0", "1"},   {5, 300, "0", "0"},  {2, 1, "1", "59"},
        {2, 120, "0", "0"}, {5, 330, "0", "-30"}, {5, 361, "-1", "-1"}, {5, 420, "-2", "0"}, {0, 7, "0", "-7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CountdownText(c.minutes, c.tick), Expected(c.m, c.s)) << c.minutes << " min, tick " << c.tick;
}

// One tick takes the bar from 300 to 299, keeps the timer on and does not wait on the clock.
TEST(Countdown, FirstTickShowsFourMinutesFiftyNineAndStepsTheBar)
{
    Armed a(5);
    a.w.Timer1Timer();
    EXPECT_EQ(a.w.tickCount, 1);
    EXPECT_EQ(a.w.LStatus.caption, Expected("4", "59"));
    EXPECT_EQ(a.w.Progress.position, 299);
    EXPECT_TRUE(a.w.Timer1.enabled);
    EXPECT_EQ(a.runs, 0);
    EXPECT_TRUE(a.clock.waits.empty());
}

TEST(Countdown, RunStartsOnTheTickThatCompletesTheInterval)
{
    for (const int minutes : {5, 2}) {
        Armed a(minutes);
        const std::size_t logBefore = a.w.Memo1.Count();
        std::vector<bool> statusVisibility;
        // Records only changes of visibility, so the vector holds the sequence of distinct states
        // the label passes through.
        a.w.LStatus.changed = [&] {
            if (statusVisibility.empty() || statusVisibility.back() != a.w.LStatus.visible)
                statusVisibility.push_back(a.w.LStatus.visible);
        };

        // With an interval of N minutes, the run begins exactly on tick N*60, the tick that brings
        // the remaining time to zero.
        EXPECT_EQ(a.TickUntilRun(10000), minutes * 60) << minutes;
        EXPECT_EQ(a.runs, 1);
        EXPECT_EQ(a.w.LStatus.caption, Expected("0", "0"));
        ASSERT_EQ(a.w.Memo1.Count(), logBefore + 2);
        EXPECT_EQ(a.w.Memo1[logBefore], "start timer");
        EXPECT_EQ(a.w.Memo1[logBefore + 1], "");
        // Hidden after the run, shown again by the re-arm.
        EXPECT_EQ(statusVisibility, (std::vector<bool>{true, false, true}));
        // Re-armed: a full bar, the timer on, the counter at 0.
        EXPECT_TRUE(a.w.Timer1.enabled);
        EXPECT_EQ(a.w.Progress.max, minutes * 60);
        EXPECT_EQ(a.w.Progress.position, minutes * 60);
        EXPECT_EQ(a.w.tickCount, 0);
        // The next countdown is a whole interval again.
        a.runs = 0;
        // A second cycle of the same length shows that the re-arm reset tickCount to 0 rather than
        // carrying on from the old count.
        EXPECT_EQ(a.TickUntilRun(10000), minutes * 60);
    }
}

TEST(Countdown, TickBeyondTheIntervalShowsNegativeRemainderAndRuns)
{
    Armed a(5);
    // Starting past the interval, tick 361 on a 300-second interval gives -61 seconds, which still
    // counts as complete.
    a.w.tickCount = 360;
    a.w.Timer1Timer();
    EXPECT_EQ(a.w.LStatus.caption, Expected("-1", "-1"));
    EXPECT_EQ(a.runs, 1);
}

TEST(Countdown, FailedRunStopsTheCountdown)
{
    Armed a(5);
    a.failRun = true;
    // 299 ticks leave the window one short, and the 300th tick starts the run that throws.
    for (int i = 1; i < 300; ++i)
        a.w.Timer1Timer();
    // The run's Error leaves Timer1Timer uncaught. The timer off and the bar at 0 afterwards show
    // that no re-arm followed, and the window stays open.
    EXPECT_THROW(a.w.Timer1Timer(), Error);
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(a.w.Progress.position, 0);
    EXPECT_FALSE(a.w.Timer1.enabled);
    EXPECT_TRUE(a.w.LStatus.visible);
    EXPECT_EQ(a.w.LStatus.caption, Expected("0", "0"));
    EXPECT_FALSE(a.w.closed());
}

struct RequestCase {
    const char* name;
    std::optional<std::string> content; // nullopt: no file
    bool closes;
};

// Only a first line equal to "close", followed by LF, CRLF or nothing, closes the window;
// capitals, blanks and later lines do not count. When the request is obeyed, the file is rewritten
// to "open" with CRLF and the front end is terminated; otherwise the file keeps its content.
TEST(Countdown, CloseRequestIsObeyedOnlyForExactlyClose)
{
    const RequestCase cases[] = {
        {"close", "close", true},
        {"close CR LF", "close\r\n", true},
        {"close LF then more", "close\nopen\n", true},
        {"capitalised", "Close\r\n", false},
        {"leading blank", " close\r\n", false},
        {"trailing blank", "close \r\n", false},
        {"second line", "open\r\nclose\r\n", false},
        {"empty file", "", false},
        {"no file", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Armed a(2);
        if (c.content)
            WriteFile(a.Request(), *c.content);
        // With a two-minute interval the run starts on tick 120, and the re-arm that reads the
        // request follows within that same tick.
        a.TickUntilRun(120);
        ASSERT_EQ(a.runs, 1);
        EXPECT_EQ(a.w.closed(), c.closes);
        EXPECT_EQ(a.ui.terminated, c.closes);
        if (c.closes) {
            EXPECT_EQ(ReadFile(a.Request()), "open\r\n");
            EXPECT_FALSE(a.w.Timer1.enabled);
        } else if (c.content) {
            EXPECT_EQ(ReadFile(a.Request()), *c.content);
            EXPECT_TRUE(a.w.Timer1.enabled);
        } else {
            EXPECT_FALSE(fs::exists(a.Request()));
            EXPECT_TRUE(a.w.Timer1.enabled);
        }
    }
}

// The request is present throughout, yet ticks 1 to 119 neither read nor rewrite it; only the tick
// that runs and re-arms consumes it.
TEST(Countdown, CloseRequestIsReadOnlyAtReArm)
{
    Armed a(2);
    WriteFile(a.Request(), "close\r\n");
    for (int i = 1; i < 120; ++i)
        a.w.Timer1Timer();
    EXPECT_FALSE(a.w.closed());
    EXPECT_EQ(ReadFile(a.Request()), "close\r\n");
    a.w.Timer1Timer();
    EXPECT_TRUE(a.w.closed());
    EXPECT_EQ(ReadFile(a.Request()), "open\r\n");
}

// RunOnce starts the run whatever tickCount holds and logs as a timed run does. It leaves the
// timer off without re-arming, so the close request is neither read nor changed.
TEST(Countdown, RunOnceRunsAtOnceWithoutReArming)
{
    Armed a(5);
    WriteFile(a.Request(), "close\r\n");
    a.w.tickCount = 17;
    a.w.RunOnce();
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(a.w.Memo1[a.w.Memo1.Count() - 2], "start timer");
    EXPECT_EQ(a.w.Memo1[a.w.Memo1.Count() - 1], "");
    EXPECT_FALSE(a.w.Timer1.enabled);
    EXPECT_FALSE(a.w.closed());
    // A cron run does not consume the resident agent's close request.
    EXPECT_EQ(ReadFile(a.Request()), "close\r\n");

    Armed b(5);
    b.failRun = true;
    // A failing run leaves RunOnce uncaught, just as it leaves Timer1Timer.
    EXPECT_THROW(b.w.RunOnce(), Error);
}

} // namespace
} // namespace linkhub
