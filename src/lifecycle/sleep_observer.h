// The sleep/wake observer: records when the system is about to sleep and
// when it has woken, so the wake health check can excuse missed replies. On
// Linux the notifications are logind's PrepareForSleep signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ravel {

/// The shared sleep values: the same objects the application state holds.
struct SleepState {
    std::shared_ptr<std::atomic<bool>> system_asleep;
    std::shared_ptr<std::atomic<std::int64_t>> last_wake_epoch_secs;
};

/// Where the operating system's sleep notifications come from.
class SleepNotifications {
public:
    virtual ~SleepNotifications() = default;
    /// Starts delivering notifications: on(true) before sleep, on(false)
    /// after waking; may be called on any thread. False when the source is
    /// unavailable (nothing will be delivered).
    virtual bool subscribe(std::function<void(bool going_to_sleep)> on) = 0;
};

/// logind's org.freedesktop.login1.Manager.PrepareForSleep on the system bus,
/// received on a thread of its own.
std::unique_ptr<SleepNotifications> logind_sleep_notifications();

/// Applies the notifications to a SleepState.
class SleepObserver {
public:
    explicit SleepObserver(std::shared_ptr<SleepState> state) : state_(std::move(state)) {}

    /// Sets the asleep flag; logs and records "ns:will-sleep".
    void will_sleep();
    /// Stores now (Unix seconds) as the last wake, then clears the asleep
    /// flag; logs and records "ns:did-wake | epoch_s={}".
    void did_wake(std::int64_t now_epoch_secs);

private:
    std::shared_ptr<SleepState> state_;
};

/// The once-per-process registration of the observer: the first register
/// wins, later ones are refused with a warning.
class SleepObserverSlot {
public:
    /// Installs an observer of state fed by source. False when one is
    /// already installed (the given state is dropped).
    bool register_observer(std::shared_ptr<SleepState> state, std::unique_ptr<SleepNotifications> source);
    /// The installed observer's state, or null.
    std::shared_ptr<SleepState> state() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<SleepState> state_;
    std::shared_ptr<SleepObserver> observer_;
    std::unique_ptr<SleepNotifications> source_;
};

/// The process's slot.
SleepObserverSlot& process_sleep_observer();

}  // namespace ravel
