#include "platform/Process.hpp"
#include "platform/ProgramInput.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace linkhub {

namespace {

bool IsExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void WriteErrno(int fd, int code)
{
    while (::write(fd, &code, sizeof code) < 0 && errno == EINTR) {
    }
}

// What WriteErrno wrote at the other end of a pipe, or 0 when it closed (an
// exec closes a close-on-exec end) without a word.
int ReadErrno(int fd)
{
    int code = 0;
    ssize_t n;
    while ((n = ::read(fd, &code, sizeof code)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof code) ? code : 0;
}

// ---- async-signal-safe helpers for the supervising process (forked from a
// process with threads: no allocation, no locks, no stdio).

void CloseFrom(int first, int keep)
{
    for (int fd = first; fd < 1024; ++fd)
        if (fd != keep)
            ::close(fd);
    ::syscall(SYS_close_range, 1024u, ~0u, 0u);
}

void WriteAllRaw(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

char* PutNumber(char* out, long long v, int width)
{
    char digits[24];
    int n = 0;
    const bool negative = v < 0;
    unsigned long long u = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative)
        *out++ = '-';
    for (int i = n; i < width; ++i)
        *out++ = '0';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

// "YYYY-MM-DDTHH:MM:SSZ" of the real-time clock.
char* PutUtcNow(char* out)
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const long long secs = ts.tv_sec;
    long long days = secs / 86400;
    long long rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    out = PutNumber(out, y, 4);
    *out++ = '-';
    out = PutNumber(out, m, 2);
    *out++ = '-';
    out = PutNumber(out, d, 2);
    *out++ = 'T';
    out = PutNumber(out, rem / 3600, 2);
    *out++ = ':';
    out = PutNumber(out, rem / 60 % 60, 2);
    *out++ = ':';
    out = PutNumber(out, rem % 60, 2);
    *out++ = 'Z';
    return out;
}

char* PutText(char* out, const char* text)
{
    while (*text)
        *out++ = *text++;
    return out;
}

// Below the user's own work: nice raised by 10 (never lowered: an agent that
// runs niced already keeps its distance) and disk time only when the disk is
// otherwise idle. All of it only ever lowers this process's claim, which any
// user may do; a kernel that refuses leaves the program at the agent's priority.
void LowerPriority()
{
    // ioprio_set's values (linux/ioprio.h): the idle class, for this process.
    constexpr int kWhoProcess = 1;
    constexpr int kClassIdle = 3;
    constexpr int kClassShift = 13;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) {
        const int lower = nice + 10 > 19 ? 19 : nice + 10;
        ::setpriority(PRIO_PROCESS, 0, lower);
        // The program runs in a session of its own, and where the kernel
        // groups sessions (autogroup) the processor is shared between groups
        // first: the nice value alone would weigh only inside our group, and
        // the archiver's threads would take as much as the clerk's whole
        // session. The group's own nice value lowers its share.
        // The kernel lets an unprivileged user set a group's nice once per
        // tenth of a second across the whole machine (EAGAIN otherwise), so a
        // second archiver or any other program that just did keeps ours at
        // full share: try again for up to about a second.
        const int group = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
        if (group >= 0) {
            char text[8];
            char* end = PutNumber(text, lower, 1);
            const auto length = static_cast<std::size_t>(end - text);
            for (int attempt = 0; attempt < 50; ++attempt) {
                const ssize_t w = ::write(group, text, length);
                if (w >= 0 || errno != EAGAIN)
                    break;
                const timespec pause{0, 20 * 1000 * 1000};
                ::nanosleep(&pause, nullptr);
            }
            ::close(group);
        }
    }
    ::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}

void ResetSignals()
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
}

// The supervising process: never returns.
[[noreturn]] void Supervise(char* const* args, char* const* envp, const char* lockPath, const char* logPath,
                            const char* resultPath, const char* resultTemp, int report, Priority priority)
{
    CloseFrom(3, report);
    ResetSignals();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2)
            ::close(null);
    }
    const int lock = ::open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        WriteErrno(report, errno);
        ::_exit(1);
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        WriteErrno(report, errno == EWOULDBLOCK ? EBUSY : errno);
        ::_exit(1);
    }
    ::unlink(resultPath);
    char started[32];
    *PutUtcNow(started) = '\0';

    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        WriteErrno(report, errno);
        ::_exit(1);
    }
    // Whether the program runs: exec closes this pipe's write end, a failed
    // exec writes its errno there. A program that cannot start leaves neither
    // the lock held nor a result: the lock goes before the starter hears why.
    int execed[2];
    if (::pipe2(execed, O_CLOEXEC) != 0) {
        WriteErrno(report, errno);
        ::_exit(1);
    }
    const pid_t program = ::fork();
    if (program < 0) {
        WriteErrno(report, errno);
        ::_exit(1);
    }
    if (program == 0) {
        ::dup2(err[1], 2);
        if (priority == Priority::Low)
            LowerPriority();
        ::execve(args[0], args, envp);
        WriteErrno(execed[1], errno);
        ::_exit(127);
    }
    ::close(err[1]);
    ::close(execed[1]);
    if (const int failed = ReadErrno(execed[0]); failed != 0) {
        ::flock(lock, LOCK_UN);
        while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
        }
        WriteErrno(report, failed);
        ::_exit(1);
    }
    ::close(execed[0]);
    ::close(report);

    const int log = ::open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    long kept = 0;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Beyond the limit the output is read and dropped, so the program never blocks on it.
        const long room = kSupervisedLogLimit - kept;
        const long take = n < room ? static_cast<long>(n) : room;
        if (log >= 0 && take > 0)
            WriteAllRaw(log, buf, static_cast<std::size_t>(take));
        kept += take > 0 ? take : 0;
    }
    if (log >= 0)
        ::close(log);
    int status = 0;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);

    char text[160];
    char* p = PutText(text, "{\"exit\": ");
    p = PutNumber(p, code, 1);
    p = PutText(p, ", \"started\": \"");
    p = PutText(p, started);
    p = PutText(p, "\", \"ended\": \"");
    p = PutUtcNow(p);
    p = PutText(p, "\"}\n");
    const int out = ::open(resultTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out >= 0) {
        WriteAllRaw(out, text, static_cast<std::size_t>(p - text));
        ::fsync(out);
        ::close(out);
        ::rename(resultTemp, resultPath);
    }
    ::_exit(0);
}

// This process's environment with `env` ("NAME=value") added, replacing a
// variable of the same name; the pointers stay valid while `env` lives.
// argv as execve takes it: the strings stay owned by argv.
std::vector<char*> Arguments(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

std::vector<char*> Environment(const std::vector<std::string>& env)
{
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : env)
            replaced = replaced ||
                       (x.size() > name.size() && x.compare(0, name.size(), name) == 0 && x[name.size()] == '=');
        if (!replaced)
            envp.push_back(*e);
    }
    for (const auto& x : env)
        envp.push_back(const_cast<char*>(x.c_str()));
    envp.push_back(nullptr);
    return envp;
}

// Forks a middle process that starts a new session, forks the last process
// and ends at once, so the last one is handed to init, which reaps it. The
// last process runs `last(report)`: it writes an errno to `report` when what
// it starts cannot start (close-on-exec closes the pipe when it can), and
// never returns. Everything it needs is prepared by the caller: after fork
// only async-signal-safe calls are allowed (the agent has threads).
// 0 once the program runs, else the errno.
template <class Last>
int ForkDetached(Last last)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return err;
    }
    if (middle == 0) {
        ::setsid();
        const pid_t child = ::fork();
        if (child < 0) {
            WriteErrno(report[1], errno);
            ::_exit(1);
        }
        if (child > 0)
            ::_exit(0);
        last(report[1]);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // EOF once the program runs (every write end closed or exec'd); an errno otherwise.
    const int code = ReadErrno(report[0]);
    ::close(report[0]);
    return code;
}

} // namespace

OpResult StartSupervised(const std::vector<std::string>& argv, const SupervisionFiles& files,
                         const std::vector<std::string>& env, Priority priority)
{
    if (argv.empty())
        return OpResult::Fail("nothing to start");
    std::vector<char*> args = Arguments(argv);
    std::vector<char*> envp = Environment(env);
    const std::string resultTemp = files.result + ".tmp";
    const int code = ForkDetached([&](int report) {
        Supervise(args.data(), envp.data(), files.lock.c_str(), files.log.c_str(), files.result.c_str(),
                  resultTemp.c_str(), report, priority);
    });
    if (code == EBUSY)
        return OpResult::Fail(std::string("cannot start ") + argv[0] + ": the archiver is still running", code);
    if (code != 0)
        return OpResult::Fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(code), code);
    return {};
}

std::optional<std::string> FindProgram(const std::string& name, const std::string& firstDir)
{
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string::npos) {
        const std::string path = name.front() == '/' || firstDir.empty() ? name : firstDir + "/" + name;
        return IsExecutableFile(path) ? std::optional(path) : std::nullopt;
    }
    if (!firstDir.empty() && IsExecutableFile(firstDir + "/" + name))
        return firstDir + "/" + name;
    const std::string path = EnvironmentVariable("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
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
    std::vector<char*> args = Arguments(argv);
    std::vector<char*> envp = Environment(env);

    const int code = ForkDetached([&](int report) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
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
        WriteErrno(report, errno);
        ::_exit(127);
    });
    if (code != 0)
        return OpResult::Fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(code), code);
    return {};
}

} // namespace linkhub
