#include "cycle/Countdown.hpp"
#include "platform/Paths.hpp"

#include "store/Packet.hpp"
#include "platform/FileOps.hpp"
#include "shell/TMainW.hpp"

#include <cstdint>
#include <filesystem>

namespace linkhub {

namespace {

// The status text is held in the Arabic Windows code page, as the agent has
// always held it, and converted for the screen.
constexpr char kRemaining[] = "\xC8\xC7\xDE\xED \xE3\xE4 \xC7\xE1\xE6\xDE\xCA : ";
constexpr char kMinutes[] = " \xCF\xDE\xED\xDE\xC9: ";
constexpr char kSeconds[] = " \xCB\xC7\xE4\xED\xC9 \xE1\xCA\xCD\xCF\xED\xCB \xC7\xE1\xE3\xDA\xE1\xE6\xE3\xC7\xCA ";

// Wrapping 32-bit arithmetic, as the agent's integers have always behaved;
// unlike signed overflow in C++ it is defined.
std::int32_t Wrap(std::int64_t v)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// Steps of a tick that lead into a run (and of --run-once).
void EnterRun(TMainW& w, bool countdownFollows)
{
    w.Memo1.Add("start timer");
    w.Memo1.Add("");
    w.Progress.SetPosition(0);
    w.Timer1.SetEnabled(false);
    w.tickCount = 0;
    w.BeginRunRecord();
    try {
        if (w.runBackupCycleHook)
            w.runBackupCycleHook();
        else
            w.RunBackupCycle();
    } catch (const std::exception& e) {
        w.report.Fail(e.what());
        w.FinishRunRecord(false);
        throw;
    }
    w.FinishRunRecord(countdownFollows);
}

} // namespace

std::string CountdownTextCp1256(std::int32_t intervalMinutes, std::int32_t tickCount)
{
    const std::int32_t r = Wrap(static_cast<std::int64_t>(Wrap(static_cast<std::int64_t>(intervalMinutes) * 60)) -
                                tickCount);
    // C++ division truncates toward zero, as the agent's always has.
    const std::int32_t m = r / 60;
    const std::int32_t s = r % 60;
    return std::string(kRemaining) + std::to_string(m) + kMinutes + std::to_string(s) + kSeconds;
}

std::string CountdownText(std::int32_t intervalMinutes, std::int32_t tickCount)
{
    return store::ToUtf8(CountdownTextCp1256(intervalMinutes, tickCount), store::Codepage::Cp1256);
}

void TMainW::Timer1Timer()
{
    tickCount = Wrap(static_cast<std::int64_t>(tickCount) + 1);
    const std::int32_t elapsedMinutes = tickCount / 60;
    LStatus.SetCaption(CountdownText(intervalMinutes, tickCount));
    Progress.SetPosition(Progress.position - 1);
    CollectArchiverResult(false);
    if (elapsedMinutes < intervalMinutes)
        return;

    // The timer stays off for the whole run, so no tick can start a second
    // one; an exception leaves it off and the countdown stopped.
    EnterRun(*this, true);
    LStatus.SetVisible(false);
    RearmCountdown();
}

void TMainW::BackupNow1Click()
{
    // The countdown runs out at the next tick. Without a running countdown
    // (the settings leave the agent idle, a run is under way, or an error
    // stopped it) there is no next tick to bring forward.
    if (!Timer1.enabled || closed())
        return;
    Memo1.Add("backup now: asked from the tray menu");
    tickCount = Wrap(static_cast<std::int64_t>(intervalMinutes) * 60 - 1);
}

void TMainW::RearmCountdown()
{
    Timer1.SetEnabled(false);
    Progress.SetMax(Wrap(static_cast<std::int64_t>(intervalMinutes) * 60));
    Progress.SetPosition(Progress.max);
    Timer1.SetEnabled(true);
    LStatus.SetVisible(true);

    // Another program asks the agent to end by leaving "close" here; the
    // agent answers "open" so that the request is not obeyed twice.
    const std::string request = root() + "/" + clientDir + "/" + "apptr.txt";
    if (!IsRegularFile(request))
        return;
    Memo2.LoadFromFile(PathFromUtf8(request));
    if (Memo2.FirstLine() != "close")
        return;
    Memo2.Clear();
    Memo2.Add("open");
    Memo2.SaveToFile(PathFromUtf8(request));
    Close();
}

void TMainW::RunOnce() { EnterRun(*this, false); }

} // namespace linkhub
