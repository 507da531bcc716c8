// Windows twin of the service-manager notifications: the tray agent is
// started at logon, not by a service manager, so there is nobody to tell.
#include "platform/ServiceNotify.hpp"

namespace linkhub {

bool NotifyServiceManager(const std::string&) { return false; }

void WatchdogAlive() {}

} // namespace linkhub
