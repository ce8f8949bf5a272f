/*
 * Implements a first-come mutex, a fair read-write lock and a wake-up notifier, each from one
 * std::mutex and one condition variable. In AsyncMutex a waiter takes the lock itself once its
 * ticket reaches the front; in FairRwLock the thread that queues or releases grants requests on
 * the waiters' behalf. Guards give the lock back through unlock or the release functions. Notifier
 * keeps no queue and compares a counter instead.
 */
#include "agents/local_sync.h"

#include <algorithm>

namespace ravel::local_sync {

// ---- AsyncMutex ------------------------------------------------------------

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The mutex held so far is unlocked before its pointer is overwritten; otherwise it would
        // stay locked for good.
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
        keep_alive_ = std::move(other.keep_alive_);
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    // Clearing the pointer first makes a second release a no-op. keep_alive_ goes last, since it
    // may be the final reference to the mutex being unlocked.
    if (AsyncMutex* m = std::exchange(mutex_, nullptr)) m->unlock();
    keep_alive_.reset();
}

bool AsyncMutex::acquire(std::optional<SteadyClock::time_point> deadline) {
    std::unique_lock lock(m_);
    // A free mutex is not enough: a waiter may be notified but not yet running, and a newcomer
    // must not overtake it.
    if (!locked_ && waiting_.empty()) {
        locked_ = true;
        return true;
    }
    std::uint64_t const ticket = next_ticket_++;
    waiting_.push_back(ticket);
    auto my_turn = [&] { return !locked_ && waiting_.front() == ticket; };
    if (deadline) {
        // The condition is checked once more at the deadline, so a turn that has come by then
        // still succeeds.
        if (!cv_.wait_until(lock, *deadline, my_turn)) {
            // The ticket may be anywhere in the queue: if 6 gives up among 5, 6 and 7, then 7
            // follows 5.
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
            // The next waiter may now be at the front of a free mutex.
            cv_.notify_all();
            return false;
        }
    } else {
        cv_.wait(lock, my_turn);
    }
    waiting_.pop_front();
    locked_ = true;
    return true;
}

void AsyncMutex::unlock() {
    {
        std::scoped_lock lock(m_);
        locked_ = false;
    }
    // Wakes all waiters because they share one condition variable; a single wake-up could reach a
    // ticket that is not at the front and be lost.
    cv_.notify_all();
}

AsyncMutex::Guard AsyncMutex::lock() {
    acquire(std::nullopt);
    return Guard(this, nullptr);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::scoped_lock lock(m_);
    if (locked_ || !waiting_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this, nullptr);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock_for(SteadyClock::duration timeout) {
    if (!acquire(SteadyClock::now() + timeout)) return std::nullopt;
    return Guard(this, nullptr);
}

AsyncMutex::Guard AsyncMutex::lock_owned(std::shared_ptr<AsyncMutex> mutex) {
    mutex->acquire(std::nullopt);
    // Read before the move, which empties the shared pointer.
    AsyncMutex* raw = mutex.get();
    return Guard(raw, std::move(mutex));
}

std::size_t AsyncMutex::queued() const {
    std::scoped_lock lock(m_);
    return waiting_.size();
}

// ---- FairRwLock --------------------------------------------------------------

void FairRwLock::ReadGuard::release() {
    if (FairRwLock* l = std::exchange(lock_, nullptr)) l->release_read();
    keep_alive_.reset();
}

void FairRwLock::WriteGuard::release() {
    if (FairRwLock* l = std::exchange(lock_, nullptr)) l->release_write();
    keep_alive_.reset();
}

// Grants waiting requests from the front of the queue for as long as they are
// compatible with the current holders: a run of readers while no writer
// holds, or one writer when nobody holds.
void FairRwLock::grant_locked() {
    // Runs with m_ held. With nobody holding and reader, reader, writer, reader queued, the first
    // two are granted and the writer stops the loop at readers_ == 2, so the last reader waits
    // behind it.
    while (!waiting_.empty()) {
        Request* front = waiting_.front();
        if (front->writer) {
            if (writer_ || readers_ > 0) return;
            writer_ = true;
        } else {
            if (writer_) return;
            ++readers_;
        }
        front->granted = true;
        waiting_.pop_front();
        if (front->writer) return;
    }
}

void FairRwLock::acquire(bool writer) {
    std::unique_lock lock(m_);
    // Lives on this thread's stack while the queue points to it. That works because acquire
    // returns only after grant_locked has set granted and removed the pointer.
    Request request{writer};
    waiting_.push_back(&request);
    grant_locked();
    // The granter has already updated readers_ or writer_, so a woken thread has nothing left to
    // claim.
    if (!request.granted) cv_.wait(lock, [&] { return request.granted; });
    // Readers queued right behind a granted reader were granted with it.
    cv_.notify_all();
}

bool FairRwLock::try_acquire(bool writer) {
    std::scoped_lock lock(m_);
    // Any queued request makes this fail, even for a reader among readers, so it cannot slip past
    // a waiting writer.
    if (!waiting_.empty() || writer_) return false;
    if (writer) {
        if (readers_ > 0) return false;
        writer_ = true;
    } else {
        ++readers_;
    }
    return true;
}

void FairRwLock::release_read() {
    {
        std::scoped_lock lock(m_);
        // Count and grant change under one lock, leaving no gap for try_acquire. With two readers
        // and a queued writer, the first release grants nothing and the second admits the writer.
        --readers_;
        grant_locked();
    }
    cv_.notify_all();
}

void FairRwLock::release_write() {
    {
        std::scoped_lock lock(m_);
        writer_ = false;
        grant_locked();
    }
    cv_.notify_all();
}

FairRwLock::ReadGuard FairRwLock::read() {
    acquire(false);
    return ReadGuard(this, nullptr);
}

FairRwLock::WriteGuard FairRwLock::write() {
    acquire(true);
    return WriteGuard(this, nullptr);
}

std::optional<FairRwLock::ReadGuard> FairRwLock::try_read() {
    if (!try_acquire(false)) return std::nullopt;
    return ReadGuard(this, nullptr);
}

std::optional<FairRwLock::WriteGuard> FairRwLock::try_write() {
    if (!try_acquire(true)) return std::nullopt;
    return WriteGuard(this, nullptr);
}

FairRwLock::ReadGuard FairRwLock::read_owned(std::shared_ptr<FairRwLock> lock) {
    lock->acquire(false);
    FairRwLock* raw = lock.get();
    return ReadGuard(raw, std::move(lock));
}

FairRwLock::WriteGuard FairRwLock::write_owned(std::shared_ptr<FairRwLock> lock) {
    lock->acquire(true);
    FairRwLock* raw = lock.get();
    return WriteGuard(raw, std::move(lock));
}

std::size_t FairRwLock::queued() const {
    std::scoped_lock lock(m_);
    return waiting_.size();
}

// ---- Notifier ------------------------------------------------------------------

Notifier::Waiter Notifier::notified() {
    std::scoped_lock lock(m_);
    return Waiter(this, generation_);
}

void Notifier::notify_all() {
    {
        std::scoped_lock lock(m_);
        // Changed under m_, so a waiter cannot check the old value and then fall asleep after the
        // notification.
        ++generation_;
    }
    cv_.notify_all();
}

void Notifier::Waiter::wait() {
    std::unique_lock lock(notifier_->m_);
    // A waiter registered at generation 7 returns at once if the counter is already 8. Its own
    // number never advances, so waiting for a later wake-up takes a new notified() call.
    notifier_->cv_.wait(lock, [&] { return notifier_->generation_ != generation_; });
}

bool Notifier::Waiter::wait_until(SteadyClock::time_point deadline) {
    std::unique_lock lock(notifier_->m_);
    return notifier_->cv_.wait_until(lock, deadline, [&] { return notifier_->generation_ != generation_; });
}

}  // namespace ravel::local_sync
