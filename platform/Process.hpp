#pragma once
// Starting helper programs (the archiver): an argument vector, no shell, so no
// path or password is ever interpreted; the agent does not wait for them.
#include "platform/FileOps.hpp"

#include <optional>
#include <string>
#include <vector>

namespace linkhub {

// The program to start for `name`: a name with a "/" is taken as a path
// (relative to `firstDir`); a bare name is looked for as an executable file in
// `firstDir` first, then in the directories of PATH.
std::optional<std::string> FindProgram(const std::string& name, const std::string& firstDir);

// Starts argv[0] (a path) with `argv`, standard input and output on /dev/null,
// in a session of its own, and returns once the program runs (or could not be
// started: the result says why). It is not waited for, and it is not our child:
// it is left to init, so no zombie stays whatever the caller does with SIGCHLD.
// `env` ("NAME=value") is added to the program's environment, replacing a
// variable of the same name; this process's own environment is not changed.
// A secret passed there stays out of process listings, which show the
// arguments to every user (the environment only to the same user).
OpResult StartDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// The files through which a supervised program is watched: a lock file held
// for as long as it runs, its standard error (the first 64 KiB) and its result.
struct SupervisionFiles {
    std::string lock;
    std::string log;
    std::string result; // {"exit": N, "started": "…Z", "ended": "…Z"}, written atomically
};

// How much of the machine a supervised program may take from the user's own
// work. Low: it gets the processor when nothing of normal priority wants it
// (Linux: nice raised by 10; Windows: the below-normal priority class) and the
// disk when nobody else uses it (Linux: the idle I/O class; Windows: the
// background I/O priority). Normal: the starting process's own.
enum class Priority { Normal, Low };

// Like StartDetached, but through a detached helper process that holds an
// exclusive flock on `files.lock` (freed by the kernel however the helper
// ends), starts the program with its standard error into `files.log`, waits
// for it and writes `files.result`. The helper keeps no other file of the
// caller open. Fails (nothing started) when the lock is held already. `env` as
// for StartDetached. The program runs at `priority`; where the system refuses
// to lower it, it runs all the same.
OpResult StartSupervised(const std::vector<std::string>& argv, const SupervisionFiles& files,
                         const std::vector<std::string>& env = {}, Priority priority = Priority::Normal);

// Most bytes of a supervised program's standard error that are kept.
inline constexpr long kSupervisedLogLimit = 64 * 1024;

} // namespace linkhub
