// Values kept next to the lock that guards them: a short-term mutex, a
// read-write lock, and a HandoffMutex whose guard may travel between threads.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "runtime/handoff_mutex.h"

namespace ravel {

/// A value behind a short-term blocking mutex, held only for one operation on
/// the value (a map lookup, an insert) and never across a wait, I/O or a
/// callback.
template <class T>
class PlainLocked {
public:
    PlainLocked() = default;
    explicit PlainLocked(T value) : value_(std::move(value)) {}

    /// Runs f(value) with the mutex held and returns what it returns.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

/// A value behind a blocking read-write lock, held only for one operation.
template <class T>
class RwLocked {
public:
    RwLocked() = default;
    explicit RwLocked(T value) : value_(std::move(value)) {}

    /// Runs f(value) shared with other readers.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    /// Runs f(value) alone.
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

/// A value that only the holder of its HandoffMutex may touch. The holder may
/// wait while holding it, and may hand the guard to another thread.
template <class T>
class AsyncLocked {
public:
    /// Access to the value while the mutex is held (empty after a failed
    /// try_lock or after unlock()).
    class [[nodiscard]] Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        bool owns_lock() const noexcept { return guard_.owns_lock(); }
        explicit operator bool() const noexcept { return owns_lock(); }
        /// Releases the mutex now; the guard gives no access afterwards.
        void unlock() {
            guard_.unlock();
            value_ = nullptr;
        }

    private:
        friend class AsyncLocked;
        Guard(HandoffMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        HandoffMutex::Guard guard_;
        T* value_;
    };

    AsyncLocked() = default;
    explicit AsyncLocked(T value) : value_(std::move(value)) {}
    AsyncLocked(AsyncLocked const&) = delete;
    AsyncLocked& operator=(AsyncLocked const&) = delete;

    /// Waits for the mutex (behind every earlier waiter).
    Guard lock() { return Guard(mutex_.lock(), &value_); }
    /// The value now when the mutex is free; an empty guard otherwise.
    Guard try_lock() {
        auto g = mutex_.try_lock();
        T* value = g ? &value_ : nullptr;
        return Guard(std::move(g), value);
    }
    /// The value once the mutex is had before the deadline; an empty guard otherwise.
    Guard lock_until(HandoffMutex::Clock::time_point deadline) {
        auto g = mutex_.lock_until(deadline);
        T* value = g ? &value_ : nullptr;
        return Guard(std::move(g), value);
    }

private:
    HandoffMutex mutex_;
    T value_{};
};

}  // namespace ravel
