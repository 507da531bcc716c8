#include "platform/CoreDumps.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace linkhub {

#ifdef _WIN32

// A crash on Windows goes to Windows Error Reporting, which can keep a dump of
// the process memory: the error mode turns that off for this process and the
// programs it starts (they inherit it), and no crash dialog waits for a user.
void DisableCoreDumps()
{
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

#else

void DisableCoreDumps() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        std::fprintf(stderr, "linkhub: cannot turn core dumps off: %s\n", std::strerror(errno));
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        std::fprintf(stderr, "linkhub: cannot mark the process as not dumpable: %s\n", std::strerror(errno));
}

#endif

} // namespace linkhub
