#include "platform/CoreDumps.hpp"

#include <windows.h>

namespace linkhub {

// A crash on Windows goes to Windows Error Reporting, which can keep a dump of
// the process memory: the error mode turns that off for this process and the
// programs it starts (they inherit it), and no crash dialog waits for a user.
void DisableCoreDumps() { ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX); }

} // namespace linkhub
