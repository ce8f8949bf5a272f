/*
 * Sets the one-way completion flag before waking waiters, who recheck it after every wake-up.
 */
#include "app_state/startup_recovery.h"

namespace ravel {

bool StartupRecovery::mark_complete() {
    if (complete_.exchange(true)) return false;
    notify_.notify_all();
    return true;
}

void StartupRecovery::wait() {
    for (;;) {
        auto waiter = notify_.waiter();
        if (is_complete()) return;
        waiter.wait();
    }
}

bool StartupRecovery::wait_for(std::chrono::steady_clock::duration timeout, std::stop_token const& stop) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    // A stop request has to wake the waiter itself, which then sees it in the loop.
    std::stop_callback wake(stop, [this] { notify_.notify_all(); });
    for (;;) {
        auto waiter = notify_.waiter();
        if (is_complete()) return true;
        if (stop.stop_requested()) return false;
        // The flag is read once more, so completion right at the deadline still counts.
        if (!waiter.wait_until(deadline)) return is_complete();
    }
}

}  // namespace ravel
