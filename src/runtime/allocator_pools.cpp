/*
 * Applies the arena cap and mapping threshold through mallopt unless the environment sets them,
 * and trims the heap on request.
 */
#include "runtime/allocator_pools.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace ravel {

std::size_t allocator_pool_limit() {
    // hardware_concurrency() may return 0 when the count is unknown; the floor covers that.
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

void tune_allocator() {
    if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, static_cast<int>(allocator_pool_limit()));
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingThreshold));
}

void return_free_memory() {
    ::malloc_trim(0);
}

}  // namespace ravel
