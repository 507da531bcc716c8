/*
 * Turns core dumps off in two steps, a zero core size limit and then the not-dumpable mark; a step
 * that fails is reported on standard error and the other still runs.
 */
#include "platform/CoreDumps.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace linkhub {

void DisableCoreDumps()
{
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        std::fprintf(stderr, "linkhub: cannot turn core dumps off: %s\n", std::strerror(errno));
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        std::fprintf(stderr, "linkhub: cannot mark the process as not dumpable: %s\n", std::strerror(errno));
}

} // namespace linkhub
