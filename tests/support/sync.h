// Small synchronisation helpers for tests: waiting on a condition with a
// deadline, and a gate that blocked threads wait to be opened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ravel::test {

/// The steady-clock time d from now, as deadlines are given.
inline std::chrono::steady_clock::time_point from_now(std::chrono::milliseconds d) {
    return std::chrono::steady_clock::now() + d;
}

/// Polls pred until it holds or the timeout passes; returns its last value.
inline bool eventually(std::function<bool()> const& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/// A one-way gate: threads wait until it is opened (with a deadline, so a
/// fault shows as a failed wait instead of a hung test).
class Gate {
public:
    /// Notifies under the lock: a waiter may destroy the gate as soon as it
    /// sees it open.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace ravel::test
