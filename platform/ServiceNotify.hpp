#pragma once
// The service manager's readiness and watchdog protocol (a datagram of
// "KEY=VALUE" lines to $NOTIFY_SOCKET), spoken directly: no library needed,
// and nothing happens when the agent was not started by a service manager.
#include <string>

namespace linkhub {

// Sends `state` (e.g. "READY=1", "STATUS=...") to the service manager;
// false when there is none or the message could not be sent.
bool NotifyServiceManager(const std::string& state);

// The agent is alive and making progress: pings the watchdog, at most once
// per second, when the service manager asked for one ($WATCHDOG_USEC).
// Cheap enough for a tick and for the progress of long steps.
void WatchdogAlive();

} // namespace linkhub
