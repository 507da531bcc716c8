#pragma once
// Process-wide calls the program entry and the stages need from the system:
// where the program lies, its working directory, stop requests, plain waits.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace linkhub {

// The directory of the running program (the current directory when the
// system does not tell).
std::filesystem::path ExecutableDir();

// Makes `dir` the working directory; false when it cannot be entered.
bool ChangeDirectory(const std::filesystem::path& dir);

// Sets `flag` when the process is asked to stop (a termination signal, Ctrl+C,
// the console or session closing). A broken pipe on standard output no longer
// ends the process: its write fails instead.
void InstallStopHandler(std::atomic<bool>& flag);

// Blocks the calling thread for `ms` milliseconds of real time.
void SleepMilliseconds(int ms);

// Whether standard error goes to a terminal (a person watches: progress lines).
bool StandardErrorIsTerminal();
bool StandardInputIsTerminal();

// One line of standard input, without its line end: from a terminal with
// `prompt` on standard error and the typing not shown (a password); else
// read as it comes (a pipe). Nothing at the end of the input.
std::optional<std::string> ReadSecretLine(const std::string& prompt);

// Whether this session has a desktop a window and its tray icon can live on:
// a display on Linux, the task bar's notification area on Windows (absent in a
// service's or a bare console's session).
bool HaveDesktop();

// Where the system's package keeps the agent's directory and its settings
// (below LINKHUB_INSTALL_ROOT when set, for tests); none where the agent is not
// installed as a package of the system (Windows: it lives in its own folder).
struct InstalledLayout {
    std::filesystem::path home;
    std::filesystem::path configFile;
};
std::optional<InstalledLayout> PackageLayout();

} // namespace linkhub
