// Channel<T>: a closable multi-producer, multi-consumer queue between
// threads, bounded or unbounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>

namespace ravel {

/// Why a channel operation did not complete.
enum class ChannelError {
    Full,      ///< try_send on a full bounded channel
    Empty,     ///< try_recv on an empty, open channel
    Closed,    ///< send after close(); recv once closed and drained
    TimedOut,  ///< the deadline passed
};

/// A refused send gives its value back.
template <class T>
struct SendError {
    ChannelError reason;
    T value;
};

/// A queue of values. A bounded channel (capacity >= 1; 0 is taken as 1)
/// makes send() wait while it is full; an unbounded one never does. After
/// close() every send fails with Closed (blocked senders too), and receivers
/// get the values still queued, then nothing.
template <class T>
class Channel {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    explicit Channel(std::size_t capacity = kUnbounded) : capacity_(capacity == 0 ? 1 : capacity) {}
    Channel(Channel const&) = delete;
    Channel& operator=(Channel const&) = delete;

    /// Waits while the channel is full; fails only when it is closed.
    std::expected<void, SendError<T>> send(T value) { return push(std::move(value), Mode::Forever, {}); }
    /// Never waits: fails with Full or Closed.
    std::expected<void, SendError<T>> try_send(T value) { return push(std::move(value), Mode::No, {}); }
    /// Waits until the deadline at most: fails with TimedOut or Closed.
    std::expected<void, SendError<T>> send_until(T value, Clock::time_point deadline) {
        return push(std::move(value), Mode::Until, deadline);
    }

    /// The next value; nothing once the channel is closed and drained.
    std::optional<T> recv() {
        auto r = pop(Mode::Forever, {});
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    /// Never waits: fails with Empty or Closed.
    std::expected<T, ChannelError> try_recv() { return pop(Mode::No, {}); }
    /// Waits until the deadline at most: fails with TimedOut or Closed.
    std::expected<T, ChannelError> recv_until(Clock::time_point deadline) { return pop(Mode::Until, deadline); }

    /// Closes the channel; idempotent.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    enum class Mode { No, Forever, Until };

    std::expected<void, SendError<T>> push(T&& value, Mode mode, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        auto room = [&] { return closed_ || items_.size() < capacity_; };
        if (!room()) {
            if (mode == Mode::No) return std::unexpected(SendError<T>{ChannelError::Full, std::move(value)});
            if (mode == Mode::Forever) {
                not_full_.wait(lock, room);
            } else if (!not_full_.wait_until(lock, deadline, room)) {
                return std::unexpected(SendError<T>{ChannelError::TimedOut, std::move(value)});
            }
        }
        if (closed_) return std::unexpected(SendError<T>{ChannelError::Closed, std::move(value)});
        items_.push_back(std::move(value));
        lock.unlock();
        not_empty_.notify_one();
        return {};
    }

    std::expected<T, ChannelError> pop(Mode mode, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return closed_ || !items_.empty(); };
        if (!ready()) {
            if (mode == Mode::No) return std::unexpected(ChannelError::Empty);
            if (mode == Mode::Forever) {
                not_empty_.wait(lock, ready);
            } else if (!not_empty_.wait_until(lock, deadline, ready)) {
                return std::unexpected(ChannelError::TimedOut);
            }
        }
        if (items_.empty()) return std::unexpected(ChannelError::Closed);
        T value = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        if (capacity_ != kUnbounded) not_full_.notify_one();
        return value;
    }

    std::size_t const capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace ravel
