#include "platform/gtk/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include <spdlog/spdlog.h>

#include "runtime/panic.h"

namespace ravel {

struct MainThread::Queue {
    // One caller of run_and_wait waiting for its work.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        bool abandoned = false;
    };

    // One piece of queued work and a reference to its idle source.
    struct Entry {
        std::function<void()> fn;
        GSource* source;
    };

    // What an idle source carries: the queue and the number of its work.
    struct Ticket {
        std::shared_ptr<Queue> queue;
        std::uint64_t id;
    };

    std::mutex mutex;  // guards every member below
    bool closed = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Entry> queued;
    std::set<std::shared_ptr<Waiter>> waiting;

    // Main thread: runs the ticket's work unless close() has taken it.
    static gboolean run(gpointer data) {
        auto const* ticket = static_cast<Ticket const*>(data);
        std::function<void()> fn;
        {
            std::lock_guard lock(ticket->queue->mutex);
            auto it = ticket->queue->queued.find(ticket->id);
            if (it == ticket->queue->queued.end()) return G_SOURCE_REMOVE;
            fn = std::move(it->second.fn);
            // The dispatch holds a reference of its own.
            g_source_unref(it->second.source);
            ticket->queue->queued.erase(it);
        }
        try {
            fn();
        } catch (...) {
            spdlog::error("[shell] main-thread task failed: {}", current_exception_text());
        }
        return G_SOURCE_REMOVE;
    }

    static void free_ticket(gpointer data) { delete static_cast<Ticket*>(data); }
};

MainThread::MainThread() : id_(std::this_thread::get_id()), queue_(std::make_shared<Queue>()) {}

MainThread::~MainThread() { close(); }

bool MainThread::post(std::function<void()> fn) {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return false;
    std::uint64_t const id = queue_->next_id++;
    // Attached (thread-safe; it wakes the default context) under the lock, so
    // close() always finds the source of the work it drops. GLib never holds
    // its context's lock while it calls into this file.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &Queue::run, new Queue::Ticket{queue_, id}, &Queue::free_ticket);
    queue_->queued.emplace(id, Queue::Entry{std::move(fn), source});
    g_source_attach(source, nullptr);
    return true;
}

bool MainThread::run_and_wait(std::function<void()> fn, std::chrono::milliseconds timeout) {
    if (is_current()) {
        fn();
        return true;
    }
    auto waiter = std::make_shared<Queue::Waiter>();
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->closed) return false;
        queue_->waiting.insert(waiter);
    }
    bool const queued = post([fn = std::move(fn), waiter] {
        fn();
        std::lock_guard lock(waiter->mutex);
        waiter->done = true;
        waiter->done_cv.notify_all();
    });
    bool done = false;
    if (queued) {
        std::unique_lock lock(waiter->mutex);
        waiter->done_cv.wait_for(lock, timeout, [&] { return waiter->done || waiter->abandoned; });
        done = waiter->done;
    }
    std::lock_guard lock(queue_->mutex);
    queue_->waiting.erase(waiter);
    return done;
}

void MainThread::close() {
    std::map<std::uint64_t, Queue::Entry> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
        dropped.swap(queue_->queued);
        for (auto const& waiter : queue_->waiting) {
            std::lock_guard wlock(waiter->mutex);
            waiter->abandoned = true;
            waiter->done_cv.notify_all();
        }
    }
    // Outside the lock: what the dropped work holds may post or wait in its
    // destructor, and both give up at once now.
    for (auto& [id, entry] : dropped) {
        g_source_destroy(entry.source);
        g_source_unref(entry.source);
    }
}

}  // namespace ravel
