/*
 * Passes a mutex from holder to holder in arrival order. A blocked caller queues a node, on its
 * stack in acquire or on the heap for a Ticket, and release hands ownership to the front node
 * instead of unlocking. A Ticket splits this in two: reserve_owned takes the place in line without
 * blocking, and wait later turns it into a Guard. A Ticket dropped before that gives its place, or
 * the ownership it already received, back.
 */
#include "runtime/handoff_mutex.h"

#include <utility>

namespace ravel {

HandoffMutex::Guard::Guard(Guard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), keep_(std::move(other.keep_)) {}

HandoffMutex::Guard& HandoffMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
        keep_ = std::move(other.keep_);
    }
    return *this;
}

HandoffMutex::Guard::~Guard() { unlock(); }

void HandoffMutex::Guard::unlock() {
    if (HandoffMutex* m = std::exchange(mutex_, nullptr)) m->release();
    keep_.reset();  // after the release: the mutex may die with the last pointer
}

HandoffMutex::Guard HandoffMutex::lock() {
    acquire(Wait::Forever, {});
    return Guard(this, nullptr);
}

HandoffMutex::Guard HandoffMutex::try_lock() {
    return acquire(Wait::No, {}) ? Guard(this, nullptr) : Guard();
}

HandoffMutex::Guard HandoffMutex::lock_until(Clock::time_point deadline) {
    return acquire(Wait::Until, deadline) ? Guard(this, nullptr) : Guard();
}

HandoffMutex::Guard HandoffMutex::lock_owned(std::shared_ptr<HandoffMutex> mutex) {
    HandoffMutex* m = mutex.get();
    m->acquire(Wait::Forever, {});
    return Guard(m, std::move(mutex));
}

HandoffMutex::Guard HandoffMutex::try_lock_owned(std::shared_ptr<HandoffMutex> mutex) {
    HandoffMutex* m = mutex.get();
    return m->acquire(Wait::No, {}) ? Guard(m, std::move(mutex)) : Guard();
}

HandoffMutex::Guard HandoffMutex::lock_owned_until(std::shared_ptr<HandoffMutex> mutex, Clock::time_point deadline) {
    HandoffMutex* m = mutex.get();
    return m->acquire(Wait::Until, deadline) ? Guard(m, std::move(mutex)) : Guard();
}

HandoffMutex::Ticket HandoffMutex::reserve_owned(std::shared_ptr<HandoffMutex> mutex) {
    Ticket ticket;
    // The node is on the heap because the queue stores its address, which has to stay the same
    // while the Ticket itself is moved.
    ticket.place_ = std::make_unique<runtime_detail::Waiter>();
    {
        std::lock_guard lock(mutex->mutex_);
        if (!mutex->locked_) {
            mutex->locked_ = true;
            // A free mutex is taken right here: the place is granted without ever being linked, so
            // wait returns at once.
            ticket.place_->granted = true;
        } else {
            mutex->waiters_.push_back(*ticket.place_);
            ++mutex->waiting_;
        }
    }
    ticket.mutex_ = std::move(mutex);
    return ticket;
}

HandoffMutex::Ticket& HandoffMutex::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // Leaves the queue or passes on ownership before the old place is overwritten; a linked
        // node must not be destroyed.
        cancel();
        mutex_ = std::move(other.mutex_);
        place_ = std::move(other.place_);
    }
    return *this;
}

HandoffMutex::Ticket::~Ticket() { cancel(); }

HandoffMutex::Guard HandoffMutex::Ticket::wait() {
    if (!mutex_) return Guard();
    {
        std::unique_lock lock(mutex_->mutex_);
        // The releasing thread notifies under the mutex, so once granted is
        // seen here it no longer touches the place.
        while (!place_->granted) place_->cv.wait(lock);
    }
    place_.reset();
    // Moving mutex_ into the guard empties the ticket, so its destructor cancels nothing and a
    // second wait returns an empty guard.
    HandoffMutex* m = mutex_.get();
    return Guard(m, std::move(mutex_));
}

void HandoffMutex::Ticket::cancel() {
    if (!mutex_) return;
    bool owned = false;
    {
        std::lock_guard lock(mutex_->mutex_);
        // A linked place is still waiting and just leaves the line. One that was granted is no
        // longer linked, and its ownership is passed on after this block, because release locks
        // the same internal mutex.
        if (place_->linked) {
            mutex_->waiters_.remove(*place_);
            --mutex_->waiting_;
        } else {
            owned = place_->granted;
        }
    }
    // A place that had come up owns the mutex: it goes to the next in line.
    if (owned) mutex_->release();
    place_.reset();
    mutex_.reset();
}

bool HandoffMutex::is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

std::size_t HandoffMutex::waiting_count() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

bool HandoffMutex::acquire(Wait wait, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // No look at the queue is needed: locked_ stays true while anyone waits, so a newcomer cannot
    // overtake.
    if (!locked_) {
        locked_ = true;
        return true;
    }
    if (wait == Wait::No) return false;
    runtime_detail::Waiter self;
    waiters_.push_back(self);
    ++waiting_;
    while (!self.granted) {
        if (wait == Wait::Forever) {
            self.cv.wait(lock);
        } else if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout && !self.granted) {
            // Unlike a writer leaving a read-write queue, this lets nobody else in: the others
            // still wait for the current holder.
            waiters_.remove(self);
            --waiting_;
            return false;
        }
    }
    return true;
}

void HandoffMutex::release() {
    std::lock_guard lock(mutex_);
    // Example: A holds, B and C wait. A's release pops B and lowers waiting_ from 2 to 1; a
    // try_lock before B even runs still fails. Only a release that finds the queue empty clears
    // locked_.
    if (runtime_detail::Waiter* next = waiters_.pop_front()) {
        --waiting_;
        // Ownership passes directly: locked_ stays true. The notification is
        // sent under the mutex because the waiter's condition variable lives
        // on its stack and is gone as soon as it can return.
        next->granted = true;
        next->cv.notify_one();
    } else {
        locked_ = false;
    }
}

}  // namespace ravel
