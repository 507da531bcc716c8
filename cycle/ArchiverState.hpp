#pragma once
// What became of the archiver the agent started last. The archiver runs
// detached under a helper that holds archiver.lock while it runs and then
// writes archiver.result and archiver.log, all in the agent's directory, so the
// agent knows across its own restarts whether one still runs.
#include <string>

namespace linkhub {

inline constexpr char kArchiverLock[] = "archiver.lock";
inline constexpr char kArchiverLog[] = "archiver.log";
inline constexpr char kArchiverResult[] = "archiver.result";

struct ArchiverState {
    enum class Kind { None, Running, Finished };
    Kind kind = Kind::None;
    int exit = 0;            // Finished: the archiver's exit status (128 + signal when killed)
    std::string error;       // Finished: the first line of its standard error
    std::string started;     // Finished: as recorded, UTC
    std::string ended;
};

// Reads the state from the files in `agentDir`. Never throws.
ArchiverState CollectArchiverState(const std::string& agentDir);

} // namespace linkhub
