#include "platform/Paths.hpp"
#include "platform/ProgramInput.hpp"
#include "platform/ServiceNotify.hpp"
#include "platform/System.hpp"
#include "shell/AgentHost.hpp"
#include "shell/App.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace linkhub {

namespace {

std::atomic<bool> g_stopRequested{false};

// The third face: no window. Log lines go to standard output as they are
// written; what a window shows in a message box goes to standard error; the
// timer is the loop's sleep.
class HeadlessView final : public AgentView {
public:
    explicit HeadlessView(int idleMs) : timerMs(idleMs) {}

    bool HasSystemTray() override { return false; }
    void ProcessMessages() override {}
    void SetCaption(const std::string&) override {}
    void ShowWindow() override {}
    void HideWindow() override {}
    void Quit() override {}
    void ShowMessage(const std::string& text) override { Say(text); }
    void ShowError(const std::string& text) override { Say(text); }
    void ShowRefusal(const std::string& text) override { Say(text); }
    void AppendLine(TextBox box, const std::string& line) override
    {
        if (box != TextBox::Memo1)
            return;
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // The lines standard output has are there for good.
    void ReplaceLines(TextBox, const std::vector<std::string>&) override {}
    void ShowStatus(const std::string&, bool) override {}
    void ShowProgress(int, int, int) override {}
    void ShowFolderPath(const std::string&) override {}
    void ShowFolderRows(const std::vector<FolderRow>&) override {}
    void ShowGrid(const std::vector<std::string>&, const std::vector<std::vector<std::string>>&) override {}
    void ShowTray(bool, TrayPicture, const std::string&) override {}
    void StartTimer(int ms) override
    {
        timerMs = ms;
        timerOn = true;
    }
    void StopTimer() override { timerOn = false; }
    void SetMenu(const std::vector<MenuEntry>&) override {}
    void EnableMenuItem(std::size_t, bool) override {}

    int timerMs;
    bool timerOn = false;

private:
    static void Say(const std::string& text)
    {
        std::fprintf(stderr, "linkhub: %s\n", text.c_str());
        std::fflush(stderr);
    }
};

} // namespace

int RunHeadless(const Options& options)
{
    HeadlessView view(RealClock(options.timeScale).ScaledMs(500));
    AgentHost host(options, view);
    TMainW& w = host.core();

    InstallStopHandler(g_stopRequested);

    auto printState = [&] {
        if (!options.json)
            return;
        std::fflush(stdout);
        std::fputs(StateJson(w.runRecord, w.CurrentJudgement()).c_str(), stdout);
        std::fflush(stdout);
    };

    switch (host.StartUp()) {
    case AgentHost::Start::Refused: return kExitAlreadyRunning;
    case AgentHost::Start::Failed:
        // An idle agent is still up; a single run has failed.
        if (options.runOnce) {
            printState();
            return kExitRunError;
        }
        break;
    case AgentHost::Start::Started: break;
    }

    // Start-up is over (well or not: an idle agent is still up).
    NotifyServiceManager("READY=1");

    if (options.runOnce) {
        // The exit status tells cron or a timer what the state after the run
        // is, as a check service hears it: ok, a warning, or failing.
        const AgentHost::Tick run = host.RunOnce();
        w.Close();
        int status = kExitRunError;
        if (run != AgentHost::Tick::Failed && !w.settingsRefused()) {
            switch (w.CurrentJudgement().level) {
            case Judgement::Ok: status = kExitOk; break;
            case Judgement::Warning: status = kExitRunWarning; break;
            case Judgement::Failing: break;
            }
        }
        printState();
        return status;
    }

    // The message loop of a headless agent: one tick per timer interval.
    // Sleeping in short slices keeps a stop signal from waiting a whole tick.
    while (!host.terminated() && !g_stopRequested) {
        const int intervalMs = view.timerMs;
        for (int slept = 0; slept < intervalMs && !g_stopRequested;) {
            const int slice = std::min(50, intervalMs - slept);
            SleepMilliseconds(slice);
            slept += slice;
        }
        if (g_stopRequested)
            break;
        WatchdogAlive();
        if (view.timerOn && host.TimerFired() == AgentHost::Tick::Failed) {
            // A service manager restarts an agent that ends with status 1.
            w.Close();
            return kExitRunError;
        }
    }
    NotifyServiceManager("STOPPING=1");
    w.Close();
    return kExitOk;
}

} // namespace linkhub
