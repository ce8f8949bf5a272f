// The remote event bus: a broadcast channel on which the agent paths publish
// copies of the events they send to the front end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.h"

namespace ravel {

/// One published event: the event name it was emitted under and its payload
/// exactly as the front end received it.
struct RemoteBusEvent {
    std::string channel;
    Json payload;
    bool operator==(RemoteBusEvent const&) const = default;
};

/// A broadcast channel of fixed capacity. Every subscriber sees every event
/// sent after it subscribed; one more than the capacity behind loses the
/// oldest events and is told how many on its next receive. Sending never
/// blocks and fails only when nobody subscribes.
class RemoteEventBus {
public:
    static constexpr std::size_t kCapacity = 2048;

    /// What a receive gives besides an event.
    struct Lagged {
        std::uint64_t missed = 0;
    };
    struct TimedOut {};
    struct Closed {};
    using Received = std::variant<RemoteBusEvent, Lagged, TimedOut, Closed>;

    /// The receiving side of one subscriber.
    class Subscription {
    public:
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&&) noexcept = default;
        ~Subscription();
        /// The next event, waiting at most until deadline.
        Received receive(std::chrono::steady_clock::time_point deadline);

    private:
        friend class RemoteEventBus;
        struct Shared;
        Subscription(std::shared_ptr<Shared> shared, std::uint64_t next) : shared_(std::move(shared)), next_(next) {}
        std::shared_ptr<Shared> shared_;
        std::uint64_t next_;
    };

    RemoteEventBus();
    ~RemoteEventBus();
    RemoteEventBus(RemoteEventBus const&) = delete;
    RemoteEventBus& operator=(RemoteEventBus const&) = delete;

    /// The number of live subscriptions (a lock-free read).
    std::size_t subscriber_count() const;
    Subscription subscribe();
    /// Publishes event; false when there is no subscriber.
    bool send(RemoteBusEvent event);

private:
    std::shared_ptr<Subscription::Shared> shared_;
};

}  // namespace ravel
