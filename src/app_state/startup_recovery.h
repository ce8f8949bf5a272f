// StartupRecovery: whether the front end has finished recovering the sessions
// of the previous run, and the wake-up of everything that waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ravel {

/// A flag that is set once and never reset, with waiters that are all woken
/// when it is set. A waiter that checks the flag just before it is set still
/// wakes: setting and waiting meet under one mutex.
class StartupRecovery {
public:
    /// True once the front end has reported completion.
    bool is_complete() const { return complete_.load(std::memory_order_acquire); }

    /// Sets the flag; true only for the call that changed it, which is also
    /// the one that wakes the waiters.
    bool mark_complete();

    /// Returns once the flag is set (at once when it already is).
    void wait();

    /// As wait(), but gives up after timeout; returns whether it is set.
    bool wait_for(std::chrono::steady_clock::duration timeout);

private:
    std::atomic<bool> complete_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace ravel
