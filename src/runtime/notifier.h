// Notifier: wakes threads waiting for something to change, without ever
// losing a wake-up that was sent after the waiter registered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace ravel {

/// A wake-up channel. A thread first registers (makes a Waiter), then checks
/// the condition it cares about, then waits:
///
///   auto waiter = notifier.waiter();
///   if (flag.load()) return;
///   waiter.wait();
///
/// notify_all() wakes every waiter registered before the call (a generation
/// counter, so a waiter that registered before the wake always sees it, even
/// when it starts waiting afterwards); later waiters are not affected.
/// notify_one() wakes the longest registered waiter that has not been woken;
/// with none registered it leaves one permit that the next waiter takes at
/// registration. A waiter woken by notify_one that is destroyed without
/// having observed it passes the wake-up on.
class Notifier {
public:
    using Clock = std::chrono::steady_clock;

    /// One registration; lives on the waiting thread's stack.
    class Waiter {
    public:
        explicit Waiter(Notifier& notifier);
        ~Waiter();
        Waiter(Waiter const&) = delete;
        Waiter& operator=(Waiter const&) = delete;

        /// Whether a wake-up has arrived (does not block).
        bool ready();
        /// Blocks until woken.
        void wait();
        /// Blocks until woken (true) or until the deadline (false).
        bool wait_until(Clock::time_point deadline);
        template <class Rep, class Period>
        bool wait_for(std::chrono::duration<Rep, Period> timeout) {
            return wait_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
        }
        /// Blocks until woken (true) or until stop is requested (false).
        bool wait(std::stop_token const& stop);

    private:
        friend class Notifier;
        bool woken_locked() const;

        Notifier& notifier_;
        std::uint64_t generation_ = 0;
        bool picked_ = false;    // chosen by notify_one
        bool observed_ = false;  // a wait or ready() has reported the wake-up
        Waiter* prev_ = nullptr;
        Waiter* next_ = nullptr;
        bool linked_ = false;
    };

    Notifier() = default;
    Notifier(Notifier const&) = delete;
    Notifier& operator=(Notifier const&) = delete;

    /// Registers a waiter (copy elision lets it be returned in place).
    Waiter waiter() { return Waiter(*this); }

    /// Wakes every registered waiter.
    void notify_all();
    /// Wakes one registered waiter, or leaves a permit for the next one.
    void notify_one();

private:
    void link_locked(Waiter& w);
    void unlink_locked(Waiter& w);
    void pick_one_locked();

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t generation_ = 0;
    bool permit_ = false;
    Waiter* head_ = nullptr;  // waiters of the current generation not yet picked
    Waiter* tail_ = nullptr;
};

}  // namespace ravel
