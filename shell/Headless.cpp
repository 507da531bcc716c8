#include "shell/App.hpp"
#include "shell/TMainW.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace linkhub {

namespace {

std::atomic<bool> g_stopRequested{false};

extern "C" void OnStopSignal(int)
{
    g_stopRequested = true;
}

// Log lines go to standard output as they are written; what the Parts show in
// a message box goes to standard error.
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

std::filesystem::path ExecutableDir()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::filesystem::current_path();
    return exe.parent_path();
}

int RunHeadless(const Options& options)
{
    RealClock clock(options.timeScale);
    HeadlessFrontEnd ui;
    TMainW w(options.home, Config{}, clock, ui);
    w.Memo1.onAdd = [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };

    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        if (!w.OnCreate()) {
            std::fprintf(stderr, "linkhub: another copy is already running in this session; this one ends\n");
            return kExitAlreadyRunning;
        }
    } catch (const std::exception& e) {
        // As in the window: start-up ends here and the agent stays resident and idle.
        ui.ShowMessage(e.what());
        if (options.runOnce)
            return kExitRunError;
    }

    if (options.runOnce) {
        try {
            w.RunOnce();
        } catch (const std::exception& e) {
            w.LogRunError(e.what());
            ui.ShowMessage(e.what());
            w.Close();
            return kExitRunError;
        }
        w.Close();
        return kExitOk;
    }

    // The message loop of a headless agent: one tick per timer interval.
    // Sleeping in short slices keeps a stop signal from waiting a whole tick.
    while (!ui.terminated && !g_stopRequested) {
        const int intervalMs = clock.ScaledMs(w.Timer1.interval);
        for (int slept = 0; slept < intervalMs && !g_stopRequested;) {
            const int slice = std::min(50, intervalMs - slept);
            ::usleep(static_cast<useconds_t>(slice) * 1000);
            slept += slice;
        }
        if (g_stopRequested)
            break;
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
    w.Close();
    return kExitOk;
}

} // namespace linkhub
