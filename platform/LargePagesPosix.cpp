#include "LargePages.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace linkhub {

void* AllocateLargePages(std::size_t bytes)
{
    constexpr std::size_t kPage = std::size_t{2} << 20;
    const std::size_t size = (bytes + kPage - 1) / kPage * kPage;
    void* p = std::aligned_alloc(kPage, size == 0 ? kPage : size);
    if (p == nullptr)
        throw std::bad_alloc();
    // Only a wish: without transparent huge pages the memory stays as it is.
    (void)madvise(p, size, MADV_HUGEPAGE);
    return p;
}

void FreeLargePages(void* p) { std::free(p); }

} // namespace linkhub
