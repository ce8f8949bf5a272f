/*
 * Broadcasts events through one ring guarded by a mutex. send writes at the shared count and wakes
 * the waiters; each Subscription keeps its own next number and copies events out, so a slow reader
 * loses events rather than stopping the sender. The shared state lives on after the bus while a
 * subscription holds it.
 */
#include "remote/remote_bus.h"

namespace ravel {

// The ring of the last kCapacity events; event number n lives in slot
// n % kCapacity while it is retained.
struct RemoteEventBus::Subscription::Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<RemoteBusEvent> ring = std::vector<RemoteBusEvent>(RemoteEventBus::kCapacity);
    std::uint64_t sent = 0;  // events sent so far; the next gets this number
    bool closed = false;
    std::atomic<std::size_t> subscribers{0};
};

RemoteEventBus::RemoteEventBus() : shared_(std::make_shared<Subscription::Shared>()) {}

RemoteEventBus::~RemoteEventBus() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    shared_->arrived.notify_all();
}

std::size_t RemoteEventBus::subscriber_count() const { return shared_->subscribers.load(); }

RemoteEventBus::Subscription RemoteEventBus::subscribe() {
    // Under the lock, no event can be sent between counting the subscriber and fixing its start
    // number.
    std::lock_guard lock(shared_->mutex);
    shared_->subscribers.fetch_add(1);
    return Subscription(shared_, shared_->sent);
}

bool RemoteEventBus::send(RemoteBusEvent event) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->subscribers.load() == 0) return false;
        shared_->ring[shared_->sent % kCapacity] = std::move(event);
        ++shared_->sent;
    }
    shared_->arrived.notify_all();
    return true;
}

RemoteEventBus::Subscription::~Subscription() {
    // A moved-from subscription has no shared_, so the count is not lowered twice.
    if (shared_) shared_->subscribers.fetch_sub(1);
}

RemoteEventBus::Received RemoteEventBus::Subscription::receive(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        std::uint64_t oldest = shared_->sent > kCapacity ? shared_->sent - kCapacity : 0;
        if (next_ < oldest) {
            // With 2050 sent and next_ at 0, oldest is 2: the answer is Lagged{2}, and reading
            // resumes at event 2.
            Lagged lagged{oldest - next_};
            next_ = oldest;
            return lagged;
        }
        if (next_ < shared_->sent) return shared_->ring[next_++ % kCapacity];
        // Checked after the ring, so retained events are still delivered once the bus is gone.
        if (shared_->closed) return Closed{};
        if (shared_->arrived.wait_until(lock, deadline) == std::cv_status::timeout && next_ >= shared_->sent &&
            !shared_->closed)
            return TimedOut{};
    }
}

}  // namespace ravel
