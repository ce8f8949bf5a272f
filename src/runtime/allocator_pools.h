// The C library allocator's per-thread pools: how many there may be, which
// blocks they hold, and handing their free pages back to the system.
#pragma once

#include <cstddef>

namespace ravel {

/// The number of allocator pools the application allows: one per processor
/// (at least 2).
std::size_t allocator_pool_limit();

/// The size from which a block is mapped on its own instead of taken from a
/// pool: 128 KiB, glibc's starting value, kept fixed.
inline constexpr std::size_t kOwnMappingThreshold = 128 * 1024;

/// Sets the allocator up for a long-running process; called at the very
/// start of main, before any thread exists. A limit the environment sets
/// (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_) stands.
///
/// - Pools: at most allocator_pool_limit(). Left alone, glibc gives a new
///   thread a pool of its own until there are eight per processor, and every
///   pool keeps the free memory its busiest moment left behind; the threads
///   that serve sessions come and go with the sessions, so a long day spreads
///   freed memory over a hundred pools. One pool per processor is as many as
///   can allocate at the same moment, so threads rarely wait for one another.
/// - Large blocks: mapped from kOwnMappingThreshold on. glibc raises that
///   size after each large block freed (up to 32 MiB), after which the large
///   buffers of a long turn are cut from the pools and leave them in pieces
///   no release can hand back.
void tune_allocator();

/// Hands the free pages of every allocator pool back to the system (what a
/// closed session's turns and buffers left free stays resident otherwise).
/// Costs a walk over the pools' free lists; call it after a large release,
/// not on a hot path.
void return_free_memory();

}  // namespace ravel
