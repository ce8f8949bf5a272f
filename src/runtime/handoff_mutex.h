// HandoffMutex: a fair mutex whose ownership is a movable guard that may be
// released on another thread than the one that locked it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "runtime/detail/waiter_list.h"

namespace ravel {

/// A mutex with a single permit, granted first come, first served. Unlike
/// std::mutex its guard can travel: lock on one thread, hand the guard to a
/// task on another, release it there. An unlock passes ownership straight to
/// the longest waiting thread, so a thread that keeps relocking never starves
/// the others. Not re-entrant: locking it again on the owning path deadlocks.
class HandoffMutex {
public:
    using Clock = std::chrono::steady_clock;

    /// Ownership of a locked HandoffMutex (or nothing, when an attempt
    /// failed). Destroying or unlocking it releases the mutex; it may be
    /// moved to and released on any thread.
    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(Guard const&) = delete;
        Guard& operator=(Guard const&) = delete;
        ~Guard();

        bool owns_lock() const noexcept { return mutex_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }
        /// Releases the mutex now; a no-op on an empty guard.
        void unlock();

    private:
        friend class HandoffMutex;
        Guard(HandoffMutex* mutex, std::shared_ptr<HandoffMutex> keep) noexcept
            : mutex_(mutex), keep_(std::move(keep)) {}
        HandoffMutex* mutex_ = nullptr;
        std::shared_ptr<HandoffMutex> keep_;  // set by the *_owned forms
    };

    /// A place in the mutex's queue, taken now and waited for later. The
    /// mutex goes to tickets and to lock calls in the order their places were
    /// taken, whichever thread then waits. Dropping a ticket gives its place
    /// up (or, when it had already come up, passes the mutex on), so an
    /// abandoned ticket never holds back the ones behind it. Movable to any
    /// thread.
    class [[nodiscard]] Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(Ticket const&) = delete;
        Ticket& operator=(Ticket const&) = delete;
        ~Ticket();

        /// False for a default-made, spent or given-up ticket.
        bool valid() const noexcept { return mutex_ != nullptr; }
        /// Waits until the place comes up; the guard then owns the mutex and
        /// the ticket is spent. An invalid ticket gives an empty guard.
        Guard wait();
        /// Gives the place up now; a no-op on an invalid ticket.
        void cancel();

    private:
        friend class HandoffMutex;
        std::shared_ptr<HandoffMutex> mutex_;
        std::unique_ptr<runtime_detail::Waiter> place_;  // queued, or granted already
    };

    HandoffMutex() = default;
    HandoffMutex(HandoffMutex const&) = delete;
    HandoffMutex& operator=(HandoffMutex const&) = delete;

    /// Waits as long as it takes.
    Guard lock();
    /// Locks only when the mutex is free; an empty guard otherwise.
    Guard try_lock();
    /// Waits until the deadline at most; an empty guard when it passed.
    Guard lock_until(Clock::time_point deadline);
    template <class Rep, class Period>
    Guard lock_for(std::chrono::duration<Rep, Period> timeout) {
        return lock_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
    }

    /// As above, the guard also keeping the mutex alive (for mutexes shared
    /// by pointer, such as per-key locks handed out from a map).
    static Guard lock_owned(std::shared_ptr<HandoffMutex> mutex);
    static Guard try_lock_owned(std::shared_ptr<HandoffMutex> mutex);
    static Guard lock_owned_until(std::shared_ptr<HandoffMutex> mutex, Clock::time_point deadline);
    /// Takes a place in the queue without waiting (granted at once when the
    /// mutex is free); the ticket keeps the mutex alive.
    static Ticket reserve_owned(std::shared_ptr<HandoffMutex> mutex);

    /// Snapshots for diagnostics and tests: whether some guard (or a ticket
    /// whose place has come up) holds the mutex, and how many threads and
    /// queued tickets wait for it.
    bool is_locked() const;
    std::size_t waiting_count() const;

private:
    enum class Wait { No, Forever, Until };
    bool acquire(Wait wait, Clock::time_point deadline);
    void release();

    mutable std::mutex mutex_;
    bool locked_ = false;  // while locked, waiters_ holds the queue; unlocked implies no waiter
    std::size_t waiting_ = 0;
    runtime_detail::WaiterList waiters_;
};

}  // namespace ravel
