/*
 * Turns sleep and wake notifications into two shared atomic values plus log entries. The slot
 * installs one observer, then subscribes the source, whose callback picks will_sleep or did_wake.
 * The slot's mutex guards its pointers, while the values themselves are read and written without
 * it.
 */
#include "lifecycle/sleep_observer.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/time_format.h"
#include "lifecycle/diagnostic_log.h"
#include "lifecycle/wake_observer.h"

namespace ravel {

void SleepObserver::will_sleep() {
    state_->system_asleep->store(true);
    spdlog::info("[lifecycle] NSWorkspaceWillSleepNotification — system entering sleep");
    write_diagnostic_log(kWakeLogCategory, "ns:will-sleep");
}

void SleepObserver::did_wake(std::int64_t now_epoch_secs) {
    // A clock before 1970 is recorded as 0, so the stored time is never negative.
    std::int64_t now = std::max<std::int64_t>(0, now_epoch_secs);
    // The wake time first: a reader that finds the flag cleared also finds it.
    state_->last_wake_epoch_secs->store(now);
    state_->system_asleep->store(false);
    spdlog::info("[lifecycle] NSWorkspaceDidWakeNotification — system woke at epoch {}", now);
    write_diagnostic_log(kWakeLogCategory, fmt::format("ns:did-wake | epoch_s={}", now));
}

bool SleepObserverSlot::register_observer(std::shared_ptr<SleepState> state,
                                          std::unique_ptr<SleepNotifications> source) {
    std::shared_ptr<SleepObserver> observer;
    {
        std::lock_guard lock(mutex_);
        if (state_) {
            spdlog::warn("[lifecycle] sleep_observer already registered — ignoring duplicate register()");
            return false;
        }
        // Filling the slot before subscribing makes a concurrent second registration fail at once.
        // The lock is released before subscribe, which may block.
        state_ = state;
        observer_ = std::make_shared<SleepObserver>(std::move(state));
        observer = observer_;
    }
    if (source) {
        // The callback holds no ownership: a notification arriving after the observer is gone does
        // nothing.
        std::weak_ptr<SleepObserver> weak = observer;
        source->subscribe([weak](bool going_to_sleep) {
            auto o = weak.lock();
            if (!o) return;
            if (going_to_sleep)
                o->will_sleep();
            else
                o->did_wake(unix_seconds());
        });
        std::lock_guard lock(mutex_);
        // Kept for as long as the slot, because destroying the logind source ends its delivery.
        source_ = std::move(source);
    }
    spdlog::info("[lifecycle] NSWorkspace sleep/wake observer registered");
    return true;
}

std::shared_ptr<SleepState> SleepObserverSlot::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

SleepObserverSlot& process_sleep_observer() {
    static SleepObserverSlot slot;
    return slot;
}

}  // namespace ravel
