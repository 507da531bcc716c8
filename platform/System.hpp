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

} // namespace linkhub
