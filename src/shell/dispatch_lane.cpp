/*
 * Runs a queue of calls on one thread: submit() appends under the mutex and wakes run(), which
 * takes the calls from the front and dispatches them. Once stop() sets stopping_, new and still
 * queued calls are refused.
 */
#include "shell/dispatch_lane.h"

#include <spdlog/spdlog.h>

#include "runtime/panic.h"
#include "runtime/thread_start.h"

namespace ravel {

DispatchLane::DispatchLane(Dispatcher& dispatcher) : dispatcher_(dispatcher) {
    // Started in the body, when the mutex, queue and flag that run() uses already exist.
    thread_ = std::thread([this] { run(); });
}

std::expected<std::unique_ptr<DispatchLane>, std::string> DispatchLane::start(Dispatcher& dispatcher) {
    try {
        return std::make_unique<DispatchLane>(dispatcher);
    } catch (std::system_error const& error) {
        return std::unexpected(thread_start_failure(error));
    }
}

DispatchLane::~DispatchLane() { stop(); }

void DispatchLane::submit(Invocation invocation) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        invocation.reply.reject(std::string("the application is shutting down"));
        return;
    }
    queue_.push_back(std::move(invocation));
    wake_.notify_one();
}

void DispatchLane::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    // A thread cannot join itself, and joinable() lets the destructor call stop() again after an
    // earlier stop.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DispatchLane::run() {
    set_current_thread_name("ipc-lane");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Once stopping, calls still queued are refused below, not run: a
        // slow synchronous command must not hold up the exit.
        if (stopping_) break;
        Invocation inv = std::move(queue_.front());
        queue_.pop_front();
        // Released during the command so that submit() and stop() need not wait for it.
        lock.unlock();
        try {
            dispatcher_.dispatch_or_refuse(std::move(inv));
        } catch (...) {
            spdlog::error("[dispatcher] command failed: {}", current_exception_text());
        }
        lock.lock();
    }
    // The lock is still held and stopping_ is set, so the queue cannot grow while it is emptied.
    while (!queue_.empty()) {
        queue_.front().reply.reject(std::string("the application is shutting down"));
        queue_.pop_front();
    }
}

}  // namespace ravel
