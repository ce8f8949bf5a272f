// StartupRecovery: whether the front end has finished recovering the sessions
// of the previous run, and the wake-up of everything that waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>

#include "runtime/notifier.h"

namespace ravel {

/// A flag that is set once and never reset, with waiters that are all woken
/// when it is set. A waiter registers with the notifier before it looks at
/// the flag, so a report that lands between the look and the wait still
/// wakes it.
class StartupRecovery {
public:
    /// True once the front end has reported completion.
    bool is_complete() const { return complete_.load(); }

    /// Sets the flag with one atomic swap; true only for the call that
    /// changed it, which is also the only one that wakes the waiters.
    bool mark_complete();

    /// Returns once the flag is set (at once when it already is).
    void wait();

    /// As wait(), but gives up after timeout or once stop is requested;
    /// returns whether it is set.
    bool wait_for(std::chrono::steady_clock::duration timeout, std::stop_token const& stop = {});

    /// The wake-up channel of the waiters (tests register on it).
    Notifier& notifier() { return notify_; }

private:
    std::atomic<bool> complete_{false};
    Notifier notify_;
};

}  // namespace ravel
