// Local lock types of the agent runtime and the application state: a fair
// mutex whose guard may be released on any thread, a fair read-write lock,
// a notifier that never misses a wake-up, and small wrappers that keep a
// value next to the lock that guards it.
//
// A waiting task blocks its thread (every task runs on an elastic pool, so a
// blocked task never starves the others).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace ravel::local_sync {

using SteadyClock = std::chrono::steady_clock;

/// A mutex without data that serves waiters first come, first served. Its
/// guard may move to another thread and be released there.
class AsyncMutex {
public:
    /// Holds the mutex until released or destroyed.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept
            : mutex_(std::exchange(other.mutex_, nullptr)), keep_alive_(std::move(other.keep_alive_)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(Guard const&) = delete;
        Guard& operator=(Guard const&) = delete;
        ~Guard() { release(); }

        /// Unlocks now; later calls do nothing.
        void release();
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        Guard(AsyncMutex* mutex, std::shared_ptr<AsyncMutex> keep_alive)
            : mutex_(mutex), keep_alive_(std::move(keep_alive)) {}
        AsyncMutex* mutex_ = nullptr;
        std::shared_ptr<AsyncMutex> keep_alive_;  // set for owned guards
    };

    AsyncMutex() = default;
    AsyncMutex(AsyncMutex const&) = delete;
    AsyncMutex& operator=(AsyncMutex const&) = delete;

    /// Waits for the mutex (behind every earlier waiter).
    Guard lock();
    /// The mutex now if it is free and nobody waits for it.
    std::optional<Guard> try_lock();
    /// As lock(), giving up after timeout.
    std::optional<Guard> try_lock_for(SteadyClock::duration timeout);
    /// Locks a shared mutex; the guard keeps the mutex alive.
    static Guard lock_owned(std::shared_ptr<AsyncMutex> mutex);

    /// How many callers are waiting (diagnostics and tests).
    std::size_t queued() const;

private:
    bool acquire(std::optional<SteadyClock::time_point> deadline);
    void unlock();

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool locked_ = false;
    std::deque<std::uint64_t> waiting_;
    std::uint64_t next_ticket_ = 0;
};

/// A value that only the holder of its fair mutex may touch.
template <class T>
class AsyncLocked {
public:
    /// Access to the value while the mutex is held.
    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void release() {
            guard_.release();
            value_ = nullptr;
        }

    private:
        friend class AsyncLocked;
        Guard(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        AsyncMutex::Guard guard_;
        T* value_;
    };

    AsyncLocked() = default;
    explicit AsyncLocked(T value) : value_(std::move(value)) {}

    Guard lock() { return Guard(mutex_.lock(), &value_); }
    std::optional<Guard> try_lock() {
        auto g = mutex_.try_lock();
        if (!g) return std::nullopt;
        return Guard(std::move(*g), &value_);
    }

private:
    AsyncMutex mutex_;
    T value_{};
};

/// A value behind a short-term blocking mutex, held only for one operation
/// on the value and never across a wait.
template <class T>
class PlainLocked {
public:
    template <class F>
    decltype(auto) with(F&& f) {
        std::scoped_lock lock(m_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::scoped_lock lock(m_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::mutex m_;
    T value_{};
};

/// A value behind a blocking read-write lock, held only for one operation.
template <class T>
class RwLocked {
public:
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(m_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(m_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::shared_mutex m_;
    T value_{};
};

/// A read-write lock without data that grants requests strictly in arrival
/// order: readers share it, a writer has it alone, and a waiting writer holds
/// back the readers that arrive after it.
class FairRwLock {
public:
    /// Shared access until released or destroyed.
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& other) noexcept
            : lock_(std::exchange(other.lock_, nullptr)), keep_alive_(std::move(other.keep_alive_)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() { release(); }
        void release();

    private:
        friend class FairRwLock;
        ReadGuard(FairRwLock* lock, std::shared_ptr<FairRwLock> keep) : lock_(lock), keep_alive_(std::move(keep)) {}
        FairRwLock* lock_;
        std::shared_ptr<FairRwLock> keep_alive_;
    };

    /// Exclusive access until released or destroyed.
    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& other) noexcept
            : lock_(std::exchange(other.lock_, nullptr)), keep_alive_(std::move(other.keep_alive_)) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() { release(); }
        void release();

    private:
        friend class FairRwLock;
        WriteGuard(FairRwLock* lock, std::shared_ptr<FairRwLock> keep) : lock_(lock), keep_alive_(std::move(keep)) {}
        FairRwLock* lock_;
        std::shared_ptr<FairRwLock> keep_alive_;
    };

    FairRwLock() = default;
    FairRwLock(FairRwLock const&) = delete;
    FairRwLock& operator=(FairRwLock const&) = delete;

    ReadGuard read();
    WriteGuard write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();
    /// Guards that keep a shared lock alive while held.
    static ReadGuard read_owned(std::shared_ptr<FairRwLock> lock);
    static WriteGuard write_owned(std::shared_ptr<FairRwLock> lock);

    /// How many requests are waiting (diagnostics and tests).
    std::size_t queued() const;

private:
    struct Request {
        bool writer;
        bool granted = false;
    };
    void acquire(bool writer);
    bool try_acquire(bool writer);
    void release_read();
    void release_write();
    void grant_locked();

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Request*> waiting_;
};

/// Wakes every task that registered before the wake-up. A task registers
/// with notified() before it looks at the condition it waits for, so a
/// wake-up between the look and the wait is not lost.
class Notifier {
public:
    /// One registration; wait() returns once notify_all() has been called
    /// after the registration was made.
    class Waiter {
    public:
        void wait();
        /// False when the deadline passed first.
        bool wait_until(SteadyClock::time_point deadline);
        bool wait_for(SteadyClock::duration timeout) { return wait_until(SteadyClock::now() + timeout); }

    private:
        friend class Notifier;
        Waiter(Notifier* notifier, std::uint64_t generation) : notifier_(notifier), generation_(generation) {}
        Notifier* notifier_;
        std::uint64_t generation_;
    };

    Notifier() = default;
    Notifier(Notifier const&) = delete;
    Notifier& operator=(Notifier const&) = delete;

    Waiter notified();
    void notify_all();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;
};

}  // namespace ravel::local_sync
