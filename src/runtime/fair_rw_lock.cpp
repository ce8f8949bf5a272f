/*
 * Serves shared and exclusive requests from one queue guarded by one internal mutex. The locking
 * methods all go through acquire, which takes the lock at once or parks the caller on a queue node
 * in its own stack frame. Guards give the lock back through release, which updates the holder
 * state and then runs grant_waiters_locked. That step records ownership on behalf of the thread it
 * wakes, so a woken thread never competes for the lock again.
 */
#include "runtime/fair_rw_lock.h"

#include <utility>

namespace ravel {

FairRwLock::ReadGuard::ReadGuard(ReadGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), keep_(std::move(other.keep_)) {}

FairRwLock::ReadGuard& FairRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
        // Gives up what this guard already holds before taking over the other's lock; without the
        // self check, a self-move would release it.
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
        keep_ = std::move(other.keep_);
    }
    return *this;
}

FairRwLock::ReadGuard::~ReadGuard() { unlock(); }

void FairRwLock::ReadGuard::unlock() {
    // Clearing lock_ first makes a repeated unlock, or the destructor after an explicit one, do
    // nothing. keep_ is dropped only after release has let go of the internal mutex, as it may be
    // the last owner of the lock.
    if (FairRwLock* l = std::exchange(lock_, nullptr)) l->release(false);
    keep_.reset();
}

FairRwLock::WriteGuard::WriteGuard(WriteGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), keep_(std::move(other.keep_)) {}

FairRwLock::WriteGuard& FairRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
        keep_ = std::move(other.keep_);
    }
    return *this;
}

FairRwLock::WriteGuard::~WriteGuard() { unlock(); }

void FairRwLock::WriteGuard::unlock() {
    if (FairRwLock* l = std::exchange(lock_, nullptr)) l->release(true);
    keep_.reset();
}

FairRwLock::ReadGuard FairRwLock::read() {
    acquire(false, Wait::Forever, {});
    return ReadGuard(this, nullptr);
}

FairRwLock::ReadGuard FairRwLock::try_read() {
    return acquire(false, Wait::No, {}) ? ReadGuard(this, nullptr) : ReadGuard();
}

FairRwLock::ReadGuard FairRwLock::read_until(Clock::time_point deadline) {
    return acquire(false, Wait::Until, deadline) ? ReadGuard(this, nullptr) : ReadGuard();
}

FairRwLock::WriteGuard FairRwLock::write() {
    acquire(true, Wait::Forever, {});
    return WriteGuard(this, nullptr);
}

FairRwLock::WriteGuard FairRwLock::try_write() {
    return acquire(true, Wait::No, {}) ? WriteGuard(this, nullptr) : WriteGuard();
}

FairRwLock::WriteGuard FairRwLock::write_until(Clock::time_point deadline) {
    return acquire(true, Wait::Until, deadline) ? WriteGuard(this, nullptr) : WriteGuard();
}

FairRwLock::ReadGuard FairRwLock::read_owned(std::shared_ptr<FairRwLock> lock) {
    // The raw pointer is taken before the shared one moves into the guard; it is dereferenced at
    // once, so lock must not be null.
    FairRwLock* l = lock.get();
    l->acquire(false, Wait::Forever, {});
    return ReadGuard(l, std::move(lock));
}

FairRwLock::ReadGuard FairRwLock::read_owned_until(std::shared_ptr<FairRwLock> lock, Clock::time_point deadline) {
    FairRwLock* l = lock.get();
    return l->acquire(false, Wait::Until, deadline) ? ReadGuard(l, std::move(lock)) : ReadGuard();
}

FairRwLock::WriteGuard FairRwLock::write_owned(std::shared_ptr<FairRwLock> lock) {
    FairRwLock* l = lock.get();
    l->acquire(true, Wait::Forever, {});
    return WriteGuard(l, std::move(lock));
}

FairRwLock::WriteGuard FairRwLock::write_owned_until(std::shared_ptr<FairRwLock> lock, Clock::time_point deadline) {
    FairRwLock* l = lock.get();
    return l->acquire(true, Wait::Until, deadline) ? WriteGuard(l, std::move(lock)) : WriteGuard();
}

std::size_t FairRwLock::reader_count() const {
    std::lock_guard lock(mutex_);
    return readers_;
}

bool FairRwLock::is_write_locked() const {
    std::lock_guard lock(mutex_);
    return writer_;
}

std::size_t FairRwLock::waiting_count() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

// Looks at the holders only, with mutex_ held by the caller; whether someone is queued ahead is
// for acquire to check.
bool FairRwLock::can_enter_locked(bool exclusive) const {
    return exclusive ? !writer_ && readers_ == 0 : !writer_;
}

bool FairRwLock::acquire(bool exclusive, Wait wait, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Only an empty queue lets a newcomer in directly: anyone already waiting
    // arrived first.
    if (waiters_.empty() && can_enter_locked(exclusive)) {
        if (exclusive) {
            writer_ = true;
        } else {
            ++readers_;
        }
        return true;
    }
    if (wait == Wait::No) return false;
    runtime_detail::Waiter self;
    self.exclusive = exclusive;
    waiters_.push_back(self);
    ++waiting_;
    // Only granted ends the wait with success, so spurious wake-ups loop. A grant that arrives
    // together with the timeout wins, and the call returns true.
    while (!self.granted) {
        if (wait == Wait::Forever) {
            self.cv.wait(lock);
        } else if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout && !self.granted) {
            // The node must leave the queue before this frame ends, or the list would point into a
            // dead stack.
            waiters_.remove(self);
            --waiting_;
            // A writer giving up at the head may let the readers behind it in.
            grant_waiters_locked();
            return false;
        }
    }
    return true;
}

void FairRwLock::release(bool exclusive) {
    std::lock_guard lock(mutex_);
    if (exclusive) {
        writer_ = false;
    } else {
        --readers_;
    }
    grant_waiters_locked();
}

// Example: a writer releases with R1, R2, W, R3 queued. R1 and R2 are granted, readers_ becomes 2,
// waiting_ drops from 4 to 2, and W stops the loop. When both readers are done, W is granted alone
// and R3 stays queued.
void FairRwLock::grant_waiters_locked() {
    // Grant from the head in order: one writer, or a run of readers up to the
    // next writer. Notifications go out under the mutex (the waiter's
    // condition variable lives on its stack).
    while (runtime_detail::Waiter* w = waiters_.front()) {
        if (!can_enter_locked(w->exclusive)) break;
        waiters_.pop_front();
        --waiting_;
        if (w->exclusive) {
            writer_ = true;
        } else {
            ++readers_;
        }
        w->granted = true;
        w->cv.notify_one();
        if (w->exclusive) break;
    }
}

}  // namespace ravel
