// Broadcast<T>: a bus on which every subscriber sees every value published
// after it subscribed, within a bounded backlog.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ravel {

/// Why a subscriber got no value.
struct BroadcastError {
    enum class Kind {
        Lagged,    ///< the subscriber fell behind: `missed` values were dropped
        Closed,    ///< the bus is closed and everything was read
        Empty,     ///< try_recv with nothing new
        TimedOut,  ///< the deadline passed
    };
    Kind kind;
    std::uint64_t missed = 0;
};

/// A bus with a backlog of `capacity` values. Each subscriber reads with its
/// own cursor from the values published after it subscribed. A subscriber
/// that falls more than `capacity` values behind loses the oldest ones: its
/// next receive reports how many it missed, and the one after that returns
/// the oldest value still kept. Publishing while nobody subscribes does
/// nothing at all (no copy, no allocation) and reports 0 receivers. Values
/// are copied out to each subscriber, so T must be copyable.
template <class T>
class Broadcast {
    struct State {
        explicit State(std::size_t cap) : capacity(cap), slots(cap) {}
        std::size_t const capacity;
        std::atomic<std::size_t> subscribers{0};
        std::mutex mutex;
        std::condition_variable published;
        std::size_t waiting = 0;
        std::vector<std::optional<T>> slots;  // value of sequence s in slots[s % capacity]
        std::uint64_t tail = 0;               // sequence of the next value
        bool closed = false;
    };

public:
    using Clock = std::chrono::steady_clock;

    /// One subscriber's cursor. Movable; unsubscribes when destroyed.
    class Subscriber {
    public:
        Subscriber() = default;
        Subscriber(Subscriber&& other) noexcept
            : state_(std::move(other.state_)), cursor_(other.cursor_) {}
        Subscriber& operator=(Subscriber&& other) noexcept {
            if (this != &other) {
                leave();
                state_ = std::move(other.state_);
                cursor_ = other.cursor_;
            }
            return *this;
        }
        Subscriber(Subscriber const&) = delete;
        Subscriber& operator=(Subscriber const&) = delete;
        ~Subscriber() { leave(); }

        /// The next value; waits for one.
        std::expected<T, BroadcastError> recv() { return next(Mode::Forever, {}); }
        /// The next value without waiting.
        std::expected<T, BroadcastError> try_recv() { return next(Mode::No, {}); }
        /// The next value, waiting until the deadline at most.
        std::expected<T, BroadcastError> recv_until(Clock::time_point deadline) {
            return next(Mode::Until, deadline);
        }

    private:
        friend class Broadcast;
        enum class Mode { No, Forever, Until };

        Subscriber(std::shared_ptr<State> state, std::uint64_t cursor) : state_(std::move(state)), cursor_(cursor) {}

        std::expected<T, BroadcastError> next(Mode mode, Clock::time_point deadline) {
            using Kind = BroadcastError::Kind;
            if (!state_) return std::unexpected(BroadcastError{Kind::Closed});
            State& s = *state_;
            std::unique_lock lock(s.mutex);
            auto ready = [&] { return cursor_ != s.tail || s.closed; };
            if (!ready()) {
                if (mode == Mode::No) return std::unexpected(BroadcastError{Kind::Empty});
                ++s.waiting;
                bool got = true;
                if (mode == Mode::Forever) {
                    s.published.wait(lock, ready);
                } else {
                    got = s.published.wait_until(lock, deadline, ready);
                }
                --s.waiting;
                if (!got) return std::unexpected(BroadcastError{Kind::TimedOut});
            }
            if (s.tail - cursor_ > s.capacity) {
                std::uint64_t oldest = s.tail - s.capacity;
                std::uint64_t missed = oldest - cursor_;
                cursor_ = oldest;
                return std::unexpected(BroadcastError{Kind::Lagged, missed});
            }
            if (cursor_ == s.tail) return std::unexpected(BroadcastError{Kind::Closed});
            T value = *s.slots[cursor_ % s.capacity];
            ++cursor_;
            return value;
        }

        void leave() {
            if (!state_) return;
            std::shared_ptr<State> state = std::move(state_);  // may be the last owner: outlives the lock
            std::lock_guard lock(state->mutex);
            if (state->subscribers.fetch_sub(1) == 1) {
                // Nobody can read the backlog any more: release the values.
                for (auto& slot : state->slots) slot.reset();
            }
        }

        std::shared_ptr<State> state_;
        std::uint64_t cursor_ = 0;
    };

    explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
    Broadcast(Broadcast const&) = delete;
    Broadcast& operator=(Broadcast const&) = delete;
    /// Closes the bus; subscribers still read what is left.
    ~Broadcast() { close(); }

    /// A new subscriber that sees values published from now on.
    Subscriber subscribe() {
        std::lock_guard lock(state_->mutex);
        state_->subscribers.fetch_add(1);
        return Subscriber(state_, state_->tail);
    }

    /// Publishes a value; returns the number of subscribers that will see it.
    std::size_t publish(T const& value) { return put(value); }
    std::size_t publish(T&& value) { return put(std::move(value)); }

    std::size_t subscriber_count() const { return state_->subscribers.load(); }
    std::size_t capacity() const { return state_->capacity; }

    /// Ends the bus: publishing does nothing, and subscribers get Closed
    /// once they have read the values still kept.
    void close() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->published.notify_all();
    }

private:
    template <class V>
    std::size_t put(V&& value) {
        State& s = *state_;
        if (s.subscribers.load(std::memory_order_acquire) == 0) return 0;
        std::unique_lock lock(s.mutex);
        std::size_t receivers = s.subscribers.load(std::memory_order_relaxed);
        if (receivers == 0 || s.closed) return 0;
        s.slots[s.tail % s.capacity] = std::forward<V>(value);
        ++s.tail;
        bool wake = s.waiting > 0;
        lock.unlock();
        if (wake) s.published.notify_all();
        return receivers;
    }

    std::shared_ptr<State> state_;
};

}  // namespace ravel
