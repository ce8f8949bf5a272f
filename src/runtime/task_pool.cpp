#include "runtime/task_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/thread_start.h"

namespace ravel {

struct TaskPool::Item {
    Task task;
    std::source_location where;
};

// Everything the workers touch. Workers hold it by shared pointer, so a
// worker left running after shutdown outlives the TaskPool object safely.
struct TaskPool::State {
    explicit State(Options o) : options(std::move(o)) {}

    Options const options;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable exited;
    std::deque<Item> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t next_index = 0;
    bool stopping = false;
};

namespace {

// The pool whose worker is the calling thread, if any.
thread_local void const* current_pool = nullptr;

}  // namespace

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) {
    if (options.core_threads == 0) options.core_threads = std::max(2u, std::thread::hardware_concurrency());
    if (options.max_threads < options.core_threads) options.max_threads = options.core_threads;
    if (options.max_threads == 0) options.max_threads = 1;
    state_ = std::make_shared<State>(std::move(options));
}

TaskPool::~TaskPool() {
    // After an explicit shutdown the tasks still running stay detached: waiting
    // for them again, and reporting them again (perhaps after logging has
    // ended), would serve nothing.
    bool stopped = false;
    {
        std::lock_guard lock(state_->mutex);
        stopped = state_->stopping;
    }
    if (!stopped) shutdown();
}

void TaskPool::spawn(Task task, std::source_location where) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.stopping) return;  // task is destroyed by the caller's frame, after the lock is released
    s.queue.push_back(Item{std::move(task), where});
    // Idle workers are woken; with none free, the pool grows so the task
    // never waits behind blocked ones.
    if (s.idle >= s.queue.size() || s.threads >= s.options.max_threads) {
        s.wake.notify_one();
        return;
    }
    if (auto started = start_worker(); !started) {
        // The task waits for a running worker (or the next task's worker).
        spdlog::error("[runtime] pool {} could not start a worker: {}", s.options.name, started.error());
        s.wake.notify_one();
    }
}

std::expected<void, std::string> TaskPool::try_spawn(Task task, std::source_location where) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // A refused task is destroyed by the caller's frame, after the lock is released.
    if (s.stopping) return std::unexpected(std::string("the task pool is shut down"));
    // As in spawn(), a pool at its largest leaves the task to its workers.
    if (s.idle <= s.queue.size() && s.threads < s.options.max_threads) {
        if (auto started = start_worker(); !started) {
            spdlog::error("[runtime] pool {} could not start a worker: {}", s.options.name, started.error());
            return std::unexpected(started.error());
        }
    }
    s.queue.push_back(Item{std::move(task), where});
    s.wake.notify_one();
    return {};
}

std::expected<void, std::string> TaskPool::start_worker() {
    State& s = *state_;
    std::size_t const index = s.next_index;
    auto thread = start_thread(&TaskPool::worker_main, state_, index);
    if (!thread) return std::unexpected(thread.error());
    ++s.next_index;
    ++s.threads;
    thread->detach();
    return {};
}

void TaskPool::worker_main(std::shared_ptr<State> state, std::size_t index) {
    State& s = *state;
    current_pool = &s;
    set_current_thread_name(fmt::format("{}-{}", s.options.name, index));
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.queue.empty()) {
            if (s.stopping) break;
            ++s.idle;
            bool got = s.wake.wait_for(lock, s.options.keep_alive, [&] { return s.stopping || !s.queue.empty(); });
            --s.idle;
            if (!got && s.threads > s.options.core_threads) break;  // retire
            continue;
        }
        Item item = std::move(s.queue.front());
        s.queue.pop_front();
        lock.unlock();
        run_item(s, item);
        lock.lock();
    }
    --s.threads;
    s.exited.notify_all();
    lock.unlock();
    current_pool = nullptr;
}

void TaskPool::run_item(State& s, Item& item) {
    try {
        item.task();
    } catch (...) {
        PanicInfo info{current_thread_name(), location_text(item.where), current_exception_text()};
        spdlog::error("[runtime] task spawned at {} failed: {}", info.location, info.message);
        if (s.options.panic_sink) {
            try {
                s.options.panic_sink(info);
            } catch (...) {
            }
        }
    }
    item.task = nullptr;  // captured state is destroyed outside the pool's lock
}

std::size_t TaskPool::shutdown() { return shutdown(state_->options.shutdown_grace); }

std::size_t TaskPool::shutdown(std::chrono::milliseconds grace) {
    State& s = *state_;
    std::deque<Item> dropped;
    std::unique_lock lock(s.mutex);
    if (!s.stopping) {
        s.stopping = true;
        dropped.swap(s.queue);
        s.wake.notify_all();
    }
    lock.unlock();
    dropped.clear();  // destructors may answer calls or spawn (refused now): not under the lock
    lock.lock();
    std::size_t const self = current_pool == &s ? 1 : 0;
    s.exited.wait_for(lock, grace, [&] { return s.threads <= self; });
    std::size_t left = s.threads - self;
    lock.unlock();
    if (left > 0)
        spdlog::warn("[runtime] pool {}: {} task(s) still running after {} ms; left detached", s.options.name, left,
                     grace.count());
    return left;
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t TaskPool::idle_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

}  // namespace ravel
