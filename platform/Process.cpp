/*
 * Finds a helper program on disk and starts it detached from the agent, through a double fork that
 * leaves the program as a child of init. The parent builds argv and the environment before
 * forking, because only async-signal-safe calls may follow. A close-on-exec pipe tells it whether
 * exec succeeded, and it waits only for the short-lived middle process.
 */
#include "platform/Process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace linkhub {

namespace {

// A regular file the caller may execute; a directory with the x bit set fails the S_ISREG test.
bool IsExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Sends the raw int over the pipe, retrying only when a signal interrupts the write.
void WriteErrno(int fd, int code)
{
    while (::write(fd, &code, sizeof code) < 0 && errno == EINTR) {
    }
}

} // namespace

std::optional<std::string> FindProgram(const std::string& name, const std::string& firstDir)
{
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string::npos) {
        // Example: "bin/x" with firstDir "/opt/a" gives "/opt/a/bin/x", while "/usr/bin/x" is kept
        // as it is.
        const std::string path = name.front() == '/' || firstDir.empty() ? name : firstDir + "/" + name;
        return IsExecutableFile(path) ? std::optional(path) : std::nullopt;
    }
    if (!firstDir.empty() && IsExecutableFile(firstDir + "/" + name))
        return firstDir + "/" + name;
    const char* env = std::getenv("PATH");
    // Fallback search list, used only when PATH is unset.
    const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // "<=" lets the loop reach the entry after a trailing colon: "/bin:" checks "/bin", then an
    // empty entry, after which start is 6, past the size of 5, and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string dir = path.substr(start, end - start);
        // An empty PATH entry would mean the current directory: not searched.
        if (!dir.empty() && dir.front() == '/' && IsExecutableFile(dir + "/" + name))
            return dir + "/" + name;
        start = end + 1;
    }
    return std::nullopt;
}

OpResult StartDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    if (argv.empty())
        return OpResult::Fail("nothing to start");
    // Everything the children need is prepared here: after fork only
    // async-signal-safe calls are allowed (the agent has threads).
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : env)
            replaced = replaced || (x.size() > name.size() && x.compare(0, name.size(), name) == 0 && x[name.size()] == '=');
        if (!replaced)
            envp.push_back(*e);
    }
    for (const auto& x : env)
        envp.push_back(const_cast<char*>(x.c_str()));
    envp.push_back(nullptr);

    int report[2];
    // Both ends are close-on-exec, so a successful execve closes the write end in the program and
    // the read below gets end of file.
    if (::pipe2(report, O_CLOEXEC) != 0)
        return OpResult::Fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(errno), errno);

    const pid_t middle = ::fork();
    if (middle < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return OpResult::Fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(err), err);
    }
    if (middle == 0) {
        // The middle process only forks the program and ends at once, so the
        // program is handed to init, which reaps it.
        ::setsid();
        const pid_t program = ::fork();
        if (program < 0) {
            WriteErrno(report[1], errno);
            ::_exit(1);
        }
        if (program > 0)
            ::_exit(0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The mask and handlers inherited from the agent are reset, so the program starts with
        // default signal handling.
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2)
                ::close(null);
        }
        ::execve(args[0], args.data(), envp.data());
        WriteErrno(report[1], errno);
        ::_exit(127);
    }

    ::close(report[1]);
    int status = 0;
    // The middle process ends right after its fork, so this wait is brief; it also reaps that
    // process.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes on a successful exec (close-on-exec) or carries errno.
    int code = 0;
    ssize_t n;
    while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // Only a full int means an errno was sent; end of file (n == 0) means exec succeeded.
    if (n == static_cast<ssize_t>(sizeof code))
        return OpResult::Fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(code), code);
    return {};
}

} // namespace linkhub
