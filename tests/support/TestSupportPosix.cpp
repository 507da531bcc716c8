// The POSIX twin of the test support's temporary directory and program runner.
#include "support/TestSupport.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace linkhub::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the six X's in place and creates the
    // directory with mode 0700.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/linkhub-test-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    path_ = tmpl;
}

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutSeconds)
{
    int outPipe[2], errPipe[2];
    // O_CLOEXEC closes the child's pipe ends at exec, except for the copies dup2 makes onto fds 1
    // and 2.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, 0);
        // putenv runs only in the child, so the test process's environment is untouched; each
        // entry has the form "K=V".
        for (const auto& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only when execvp, which searches PATH, fails; the message ends up in r.err and
        // the status is 127.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    RunResult r;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // open counts the pipes not yet at end of file; the loop ends only when both are closed by the
    // child and by anything that inherited its output.
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // At the deadline the child gets SIGKILL once; reading goes on until its pipes close.
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // Each poll waits at most a second; EINTR is retried rather than ending the loop.
        if (::poll(fds, 2, left > 0 ? static_cast<int>(std::min<long long>(left, 1000)) : 1000) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is handled by reading, which returns 0 once the buffered data is drained;
            // the fd is then set to -1, which poll ignores.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buf[65536];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // On Linux, ru_maxrss is already in KiB.
    r.peakRssKib = usage.ru_maxrss;
    // For example, a child killed at the timeout yields 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

const char kPathListSeparator = ':';

void SetModificationTime(const fs::path& file, std::int64_t seconds, long nanoseconds)
{
    // The access and modification times are both set to the same value.
    const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                               {static_cast<time_t>(seconds), nanoseconds}};
    // With AT_SYMLINK_NOFOLLOW, a symlink's own time changes, not its target's.
    if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + file.string() + ": " + std::strerror(errno));
}

void MakeReadOnly(const fs::path& file)
{
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

bool IsReadOnly(const fs::path& file)
{
    const fs::perms p = fs::status(file).permissions();
    // Read-only means no write bit for anyone; fs::status follows symlinks.
    return (p & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) == fs::perms::none;
}

fs::path MakeProgramFile(const fs::path& dir, const std::string& name)
{
    const fs::path program = dir / name;
    WriteFile(program, "#!/bin/sh\n");
    // owner_all replaces every bit, leaving mode 0700, so the shebang script is executable by the
    // test's user.
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

} // namespace linkhub::test
