#include "platform/System.hpp"
#include "shell/App.hpp"
#include "platform/ServiceNotify.hpp"
#include "shell/LogFile.hpp"
#include "shell/TMainW.hpp"
#include "platform/Paths.hpp"
#include "platform/ProgramInput.hpp"

#include <atomic>
#include <cstdio>
#include <iostream>

namespace linkhub {

namespace {

std::atomic<bool> g_stopRequested{false};

// Log lines go to standard output as they are written; what the window shows
// in a message box goes to standard error.
class HeadlessFrontEnd final : public FrontEnd {
public:
    bool HasSystemTray() override { return false; }
    void ShowMessage(const std::string& text) override
    {
        std::fprintf(stderr, "linkhub: %s\n", text.c_str());
        std::fflush(stderr);
    }
    void ProcessMessages() override {}
    void ShowMainWindow() override {}
    void HideMainWindow() override {}
    void Terminate() override { terminated = true; }
    bool terminated = false;
};

} // namespace

void PrepareCore(TMainW& w, const Options& options)
{
    w.configFile = options.configFile;
    if (!options.logFile.empty())
        w.logFile = std::make_shared<LogFile>(options.logFile, 1024 * 1024);
}

int RunHeadless(const Options& options)
{
    RealClock clock(options.timeScale);
    HeadlessFrontEnd ui;
    TMainW w(options.home, Config{}, clock, ui);
    PrepareCore(w, options);
    w.Memo1.onAdd = [&w, &clock](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        if (w.logFile)
            w.logFile->Append(line, clock.NowSeconds());
    };

    InstallStopHandler(g_stopRequested);

    try {
        if (!w.OnCreate()) {
            if (w.directoryBusy())
                std::fprintf(stderr, "linkhub: another copy is already running on %s; this one ends\n",
                             w.root().c_str());
            else
                std::fprintf(stderr, "linkhub: another copy is already running in this session; this one ends\n");
            return kExitAlreadyRunning;
        }
    } catch (const std::exception& e) {
        // As in the window: start-up ends here and the agent stays resident and idle.
        ui.ShowMessage(e.what());
        w.Memo1.Add("start-up failed: " + std::string(e.what()));
        w.RecordStartupFailure(e.what());
        if (options.runOnce) {
            if (options.json)
                std::fputs(StateJson(w.runRecord, w.CurrentJudgement()).c_str(), stdout);
            return kExitRunError;
        }
    }

    // Start-up is over (well or not: an idle agent is still up).
    NotifyServiceManager("READY=1");

    if (options.runOnce) {
        // The exit status tells cron or a timer what the state after the run
        // is, as a check service hears it: ok, a warning, or failing.
        auto outcome = [&](int status) {
            if (options.json) {
                std::fflush(stdout);
                std::fputs(StateJson(w.runRecord, w.CurrentJudgement()).c_str(), stdout);
                std::fflush(stdout);
            }
            return status;
        };
        try {
            w.RunOnce();
        } catch (const std::exception& e) {
            w.LogRunError(e.what());
            ui.ShowMessage(e.what());
            w.Close();
            return outcome(kExitRunError);
        }
        w.Close();
        if (w.settingsRefused())
            return outcome(kExitRunError);
        switch (w.CurrentJudgement().level) {
        case Judgement::Ok: return outcome(kExitOk);
        case Judgement::Warning: return outcome(kExitRunWarning);
        case Judgement::Failing: break;
        }
        return outcome(kExitRunError);
    }

    // The message loop of a headless agent: one tick per timer interval.
    // Sleeping in short slices keeps a stop signal from waiting a whole tick.
    while (!ui.terminated && !g_stopRequested) {
        const int intervalMs = clock.ScaledMs(w.Timer1.interval);
        for (int slept = 0; slept < intervalMs && !g_stopRequested;) {
            const int slice = std::min(50, intervalMs - slept);
            SleepMilliseconds(slice);
            slept += slice;
        }
        if (g_stopRequested)
            break;
        WatchdogAlive();
        if (w.Timer1.enabled) {
            try {
                w.Timer1Timer();
            } catch (const std::exception& e) {
                // A service manager restarts an agent that ends with status 1.
                w.LogRunError(e.what());
                ui.ShowMessage(e.what());
                w.Close();
                return kExitRunError;
            }
        }
    }
    NotifyServiceManager("STOPPING=1");
    w.Close();
    return kExitOk;
}

} // namespace linkhub
