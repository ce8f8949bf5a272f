/*
 * Keeps registered waiters in an intrusive first-in, first-out list and wakes them through one
 * shared condition variable. A waiter counts as woken once it was picked singly or the generation
 * moved past the one it stored at registration. One mutex guards the list, permit, generation and
 * waiter flags, so the *_locked helpers need it held.
 */
#include "runtime/notifier.h"

namespace ravel {

Notifier::Waiter::Waiter(Notifier& notifier) : notifier_(notifier) {
    std::lock_guard lock(notifier_.mutex_);
    generation_ = notifier_.generation_;
    // A waiter that takes the permit stays off the list, so a later notify_one cannot be spent on
    // it.
    if (notifier_.permit_) {
        notifier_.permit_ = false;
        picked_ = true;
    } else {
        notifier_.link_locked(*this);
    }
}

Notifier::Waiter::~Waiter() {
    std::lock_guard lock(notifier_.mutex_);
    notifier_.unlink_locked(*this);
    // A wake-one nobody saw goes to the next waiter, so it is not lost.
    if (picked_ && !observed_) notifier_.pick_one_locked();
}

bool Notifier::Waiter::woken_locked() const { return picked_ || generation_ != notifier_.generation_; }

bool Notifier::Waiter::ready() {
    std::lock_guard lock(notifier_.mutex_);
    observed_ = woken_locked();
    return observed_;
}

void Notifier::Waiter::wait() {
    std::unique_lock lock(notifier_.mutex_);
    notifier_.changed_.wait(lock, [&] { return woken_locked(); });
    observed_ = true;
}

bool Notifier::Waiter::wait_until(Clock::time_point deadline) {
    std::unique_lock lock(notifier_.mutex_);
    observed_ = notifier_.changed_.wait_until(lock, deadline, [&] { return woken_locked(); });
    return observed_;
}

bool Notifier::Waiter::wait(std::stop_token const& stop) {
    std::unique_lock lock(notifier_.mutex_);
    observed_ = notifier_.changed_.wait(lock, stop, [&] { return woken_locked(); });
    return observed_;
}

void Notifier::link_locked(Waiter& w) {
    w.prev_ = tail_;
    w.next_ = nullptr;
    if (tail_) {
        tail_->next_ = &w;
    } else {
        head_ = &w;
    }
    tail_ = &w;
    w.linked_ = true;
}

void Notifier::unlink_locked(Waiter& w) {
    if (!w.linked_) return;
    if (w.prev_) {
        w.prev_->next_ = w.next_;
    } else {
        head_ = w.next_;
    }
    if (w.next_) {
        w.next_->prev_ = w.prev_;
    } else {
        tail_ = w.prev_;
    }
    w.prev_ = w.next_ = nullptr;
    w.linked_ = false;
}

void Notifier::pick_one_locked() {
    if (Waiter* w = head_) {
        unlink_locked(*w);
        w->picked_ = true;
        // All waiters share changed_, so waking a single thread could rouse one that was not
        // picked and leave the picked one asleep.
        changed_.notify_all();
    } else {
        // A flag, not a count: two calls with nobody listed leave one permit.
        permit_ = true;
    }
}

void Notifier::notify_all() {
    std::lock_guard lock(mutex_);
    // Going from 4 to 5 wakes waiters that stored 4; one registering afterwards stores 5 and
    // waits.
    ++generation_;
    // Every listed waiter belongs to the old generation and is now woken.
    while (head_) unlink_locked(*head_);
    changed_.notify_all();
}

void Notifier::notify_one() {
    std::lock_guard lock(mutex_);
    pick_one_locked();
}

}  // namespace ravel
