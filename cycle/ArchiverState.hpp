#pragma once
// What became of the archiver the agent started last. The archiver runs
// detached under a helper that holds archiver.lock while it runs and then
// writes archiver.result and archiver.log, all in the agent's directory, so the
// agent knows across its own restarts whether one still runs. This is the one
// reader of those files: the run's log, the recorded state and the alerts all
// tell the same story of an archiver's end.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace linkhub {

inline constexpr char kArchiverLock[] = "archiver.lock";
inline constexpr char kArchiverLog[] = "archiver.log";
inline constexpr char kArchiverResult[] = "archiver.result";

// The archiver's exit status for "archive written, some files left out".
inline constexpr int kArchiverExitLeftOut = 3;

// What a supervised program left in its result file when it ended:
// {"exit": N, "started": ..., "ended": ...}, the times as seconds since the
// epoch or as ISO 8601 text (0 when absent).
struct SupervisedResult {
    int exit = 0;
    std::int64_t started = 0;
    std::int64_t ended = 0;
};
// None while there is no such file or it is not a result.
std::optional<SupervisedResult> ReadSupervisedResult(const std::filesystem::path& file);

// A program's error output: its last non-empty line (where a program says why
// it gave up; what comes before is progress and warnings), and its first
// `most` non-empty lines (the archiver names each file it left out on a line of
// its own). Lines are cut to 200 bytes; a missing file has none.
std::string LastLogLine(const std::filesystem::path& file);
std::vector<std::string> FirstLogLines(const std::filesystem::path& file, std::size_t most);

struct ArchiverState {
    enum class Kind { None, Running, Finished };
    Kind kind = Kind::None;
    SupervisedResult result; // Finished: its exit status (128 + signal when killed) and times
    std::string error;       // Finished: the last line of its error output
};

// Reads the state from the files in `agentDir`. Never throws.
ArchiverState CollectArchiverState(const std::filesystem::path& agentDir);

} // namespace linkhub
