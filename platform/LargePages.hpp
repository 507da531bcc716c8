#pragma once
// Memory for large tables read at random (the collector's bzip2 decoding):
// in 2 MiB pages where the system lends them, so that a random read misses
// the address translation cache far less often than with small pages.
// Linux only, as the collector.
#include <cstddef>

namespace linkhub {

// `bytes` of uninitialised memory, aligned for any type. Throws
// std::bad_alloc. Give it back with FreeLargePages.
void* AllocateLargePages(std::size_t bytes);
void FreeLargePages(void* p);

} // namespace linkhub
