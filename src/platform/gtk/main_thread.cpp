#include "platform/gtk/main_thread.h"

#include <glib.h>

#include <spdlog/spdlog.h>

#include "runtime/panic.h"

namespace ravel {

namespace {

gboolean run_queued(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    try {
        (*fn)();
    } catch (...) {
        spdlog::error("[shell] main-thread task failed: {}", current_exception_text());
    }
    return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

MainThread::MainThread() : id_(std::this_thread::get_id()) {}

bool MainThread::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
    }
    // g_idle_add_full is thread-safe and wakes the default context.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)), free_queued);
    return true;
}

bool MainThread::run_and_wait(std::function<void()> fn, std::chrono::milliseconds timeout) {
    if (is_current()) {
        fn();
        return true;
    }
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        waiting_.insert(pending);
    }
    post([fn = std::move(fn), pending] {
        fn();
        std::lock_guard lock(pending->mutex);
        pending->done = true;
        pending->done_cv.notify_all();
    });
    bool done;
    {
        std::unique_lock lock(pending->mutex);
        pending->done_cv.wait_for(lock, timeout, [&] { return pending->done || pending->abandoned; });
        done = pending->done;
    }
    std::lock_guard lock(mutex_);
    waiting_.erase(pending);
    return done;
}

void MainThread::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto const& pending : waiting_) {
        std::lock_guard plock(pending->mutex);
        pending->abandoned = true;
        pending->done_cv.notify_all();
    }
}

}  // namespace ravel
