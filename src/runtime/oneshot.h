// Oneshot<T>: a single value handed from one thread to another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/channel.h"

namespace ravel {

namespace oneshot_detail {
template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace oneshot_detail

/// The sending half: sends at most once. Dropping it unsent closes the
/// channel, so the receiver is never left waiting.
template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    /// Delivers the value; gives it back when the receiver is gone (or this
    /// sender was already used).
    std::expected<void, T> send(T value) {
        if (!state_) return std::unexpected(std::move(value));
        auto state = std::move(state_);
        std::unique_lock lock(state->mutex);
        state->sender_gone = true;
        if (state->receiver_gone) return std::unexpected(std::move(value));
        state->value.emplace(std::move(value));
        state->ready.notify_all();
        return {};
    }

    /// Whether the receiver has gone away (a send would be refused).
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    void drop() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
        state_->ready.notify_all();
    }
    std::shared_ptr<oneshot_detail::State<T>> state_;
};

/// The receiving half.
template <class T>
class OneshotReceiver {
public:
    using Clock = std::chrono::steady_clock;

    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    /// Waits for the value; nothing when the sender went away without one.
    std::optional<T> recv() {
        auto r = take(Mode::Forever, {});
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    /// Never waits: fails with Empty or Closed.
    std::expected<T, ChannelError> try_recv() { return take(Mode::No, {}); }
    /// Waits until the deadline at most: fails with TimedOut or Closed.
    std::expected<T, ChannelError> recv_until(Clock::time_point deadline) { return take(Mode::Until, deadline); }

private:
    enum class Mode { No, Forever, Until };

    std::expected<T, ChannelError> take(Mode mode, Clock::time_point deadline) {
        if (!state_) return std::unexpected(ChannelError::Closed);
        std::unique_lock lock(state_->mutex);
        auto done = [&] { return state_->value.has_value() || state_->sender_gone; };
        if (!done()) {
            if (mode == Mode::No) return std::unexpected(ChannelError::Empty);
            if (mode == Mode::Forever) {
                state_->ready.wait(lock, done);
            } else if (!state_->ready.wait_until(lock, deadline, done)) {
                return std::unexpected(ChannelError::TimedOut);
            }
        }
        if (!state_->value) return std::unexpected(ChannelError::Closed);
        T value = std::move(*state_->value);
        state_->value.reset();
        return value;
    }

    void drop() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }
    std::shared_ptr<oneshot_detail::State<T>> state_;
};

/// A connected sender and receiver.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<oneshot_detail::State<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace ravel
