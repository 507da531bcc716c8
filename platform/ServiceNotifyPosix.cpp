/*
 * Speaks the service manager's notify protocol over a Unix datagram socket named by NOTIFY_SOCKET,
 * opening and closing a fresh socket for each message. WatchdogAlive decides once, on its first
 * call, whether a watchdog was asked for this process, then keeps one atomic timestamp shared by
 * all callers so that at most one WATCHDOG=1 goes out per second.
 */
#include "platform/ServiceNotify.hpp"
#include "platform/ProgramInput.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace linkhub {

bool NotifyServiceManager(const std::string& state)
{
    const std::optional<std::string> path = EnvironmentVariable("NOTIFY_SOCKET");
    if (!path || path->empty())
        return false;
    const std::string_view p(*path);
    // A path, or an abstract socket name written with a leading '@'.
    if ((p[0] != '/' && p[0] != '@') || p.size() >= sizeof(sockaddr_un::sun_path))
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.data(), p.size());
    // An abstract name is marked by a leading zero byte, so "@hub" is sent as "\0hub".
    if (p[0] == '@')
        addr.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // No terminating zero is counted: with abstract names every byte inside the length is part of
    // the name.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; only a datagram sent whole counts as
    // success.
    const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) ==
                      static_cast<ssize_t>(state.size());
    ::close(fd);
    return sent;
}

void WatchdogAlive()
{
    // Read once, so later changes to the environment are not seen.
    static const bool wanted = [] {
        const std::optional<std::string> usec = EnvironmentVariable("WATCHDOG_USEC");
        if (!usec || usec->empty())
            return false;
        // WATCHDOG_PID, when set, names the process the watchdog is for.
        if (const auto pid = EnvironmentVariable("WATCHDOG_PID");
            pid && !pid->empty() && std::atol(pid->c_str()) != ::getpid())
            return false;
        return true;
    }();
    if (!wanted)
        return;
    static std::atomic<long long> last{0};
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    long long before = last.load();
    // With last at 5000, a call at 5999 returns and one at 6000 may send; of callers racing past
    // the check, only the one whose exchange succeeds sends.
    if (now - before < 1000 || !last.compare_exchange_strong(before, now))
        return;
    NotifyServiceManager("WATCHDOG=1");
}

} // namespace linkhub
