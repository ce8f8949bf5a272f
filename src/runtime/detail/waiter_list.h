// An intrusive first-in first-out list of blocked threads, shared by the lock
// implementations. Each waiter lives on its own thread's stack and has its
// own condition variable, so a release wakes exactly the threads it grants.
// Every operation runs under the owning lock's internal mutex.
#pragma once

#include <condition_variable>

namespace ravel::runtime_detail {

/// One blocked thread.
struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool linked = false;
    bool granted = false;   ///< set by the releasing thread, under the mutex
    bool exclusive = true;  ///< a writer (or a mutex waiter); false for a reader
    std::condition_variable cv;
};

/// The queue of blocked threads in arrival order.
class WaiterList {
public:
    bool empty() const { return head_ == nullptr; }
    Waiter* front() const { return head_; }

    void push_back(Waiter& w) {
        w.prev = tail_;
        w.next = nullptr;
        if (tail_) {
            tail_->next = &w;
        } else {
            head_ = &w;
        }
        tail_ = &w;
        w.linked = true;
    }

    void remove(Waiter& w) {
        if (!w.linked) return;
        if (w.prev) {
            w.prev->next = w.next;
        } else {
            head_ = w.next;
        }
        if (w.next) {
            w.next->prev = w.prev;
        } else {
            tail_ = w.prev;
        }
        w.prev = w.next = nullptr;
        w.linked = false;
    }

    Waiter* pop_front() {
        Waiter* w = head_;
        if (w) remove(*w);
        return w;
    }

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

}  // namespace ravel::runtime_detail
