#pragma once
// The faces of the agent over one host (shell/AgentHost): the headless loop,
// the Qt window and the Win32 window, each with its tray icon.
#include <filesystem>
#include <string>

namespace linkhub {

struct Options {
    std::filesystem::path home; // the agent's directory
    bool headless = false;
    bool runOnce = false;
    double timeScale = 1.0;
    std::filesystem::path configFile; // empty: linkhub.conf in the agent's directory
    std::filesystem::path logFile;    // empty: [log] file, else no log file
    bool json = false;                // --run-once: the outcome document after the log
};

// Exit statuses of the agent.
enum ExitStatus {
    kExitOk = 0,
    kExitRunError = 1,       // an error left a run (headless, or --run-once)
    kExitUsage = 2,          // bad command line
    kExitAlreadyRunning = 3, // another copy holds the single-copy lock
    kExitRunWarning = 4,     // --run-once: the state after the run is a warning
};

int RunHeadless(const Options& options);
// Defined by the Qt front end (the Windows one on Windows); returns the
// application's exit status.
int RunGui(const Options& options, int& argc, char** argv);

} // namespace linkhub
