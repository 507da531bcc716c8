#pragma once
// Process-wide calls the program entry and the stages need from the system:
// where the program lies, its working directory, stop requests, plain waits.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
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

// Reads a whole file front to back in large pieces, handing each to `piece`.
// Throws FileError ("cannot read ...: PATH: reason") when it cannot be read.
void ReadFileInPieces(const std::string& path, const std::string& what,
                      const std::function<void(const unsigned char* data, std::size_t size)>& piece);

} // namespace linkhub
