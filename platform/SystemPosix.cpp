/*
 * Linux versions of the process-wide calls: the program's directory from /proc/self/exe, stop
 * signals that set one shared flag, sleeps that resume after interruption, and line reads with
 * terminal echo turned off.
 */
#include "platform/System.hpp"

#include "platform/Error.hpp"
#include "platform/Paths.hpp"
#include "platform/ProgramInput.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace linkhub {

namespace {
// Points at the caller's flag, which must outlive every signal that can arrive.
std::atomic<bool>* g_stopFlag = nullptr;

extern "C" void OnStopSignal(int)
{
    if (g_stopFlag)
        g_stopFlag->store(true);
}
} // namespace

std::filesystem::path ExecutableDir()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::filesystem::current_path();
    return exe.parent_path();
}

bool ChangeDirectory(const std::filesystem::path& dir) { return ::chdir(dir.c_str()) == 0; }

void InstallStopHandler(std::atomic<bool>& flag)
{
    // Stored before any handler is installed, so a delivered signal never finds it unset.
    g_stopFlag = &flag;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // With sa_flags left zero, a blocking call interrupted by these signals returns EINTR.
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A write to a closed pipe then fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

void SleepMilliseconds(int ms)
{
    if (ms <= 0)
        return;
    // For example 1500 becomes 1 second and 500000000 nanoseconds.
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still owed into left, so an interrupted sleep resumes for only the
    // rest.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> ReadSecretLine(const std::string& prompt)
{
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        termios quiet = saved;
        // TCSAFLUSH also discards anything typed but not yet read.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter key was not echoed, so the line end is written here.
        std::fputs("\n", stderr);
    }
    if (!got)
        return std::nullopt;
    // Input with CRLF line ends would otherwise keep the carriage return.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

bool HaveDesktop()
{
    const auto d = EnvironmentVariable("DISPLAY");
    const auto w = EnvironmentVariable("WAYLAND_DISPLAY");
    return (d && !d->empty()) || (w && !w->empty());
}

std::optional<InstalledLayout> PackageLayout()
{
    std::filesystem::path root = "/";
    if (const auto r = EnvironmentVariable("LINKHUB_INSTALL_ROOT"); r && !r->empty())
        root = PathFromUtf8(*r);
    // With the root /tmp/t this gives /tmp/t/var/lib/linkhub and /tmp/t/etc/linkhub/linkhub.conf.
    return InstalledLayout{root / "var/lib/linkhub", root / "etc/linkhub/linkhub.conf"};
}

} // namespace linkhub
