#include "lifecycle/startup_recovery.h"

namespace ravel {

bool StartupRecovery::mark_complete() {
    std::lock_guard lock(mutex_);
    if (complete_.exchange(true, std::memory_order_acq_rel)) return false;
    changed_.notify_all();
    return true;
}

void StartupRecovery::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return is_complete(); });
}

bool StartupRecovery::wait_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return is_complete(); });
}

}  // namespace ravel
