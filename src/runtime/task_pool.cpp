#include "runtime/task_pool.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ravel {

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) : options_(std::move(options)) {
    if (options_.core_threads == 0) options_.core_threads = std::max(2u, std::thread::hardware_concurrency());
}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::spawn(Task task, std::source_location where) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    queue_.push_back(Item{std::move(task), where});
    // Idle workers are woken; with none free, the pool grows so the task
    // never waits behind blocked ones.
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
    } else if (threads_ < options_.max_threads) {
        start_worker_locked();
    } else {
        wake_.notify_one();
    }
}

void TaskPool::start_worker_locked() {
    std::size_t index = next_index_++;
    ++threads_;
    std::thread t([this, index] { worker_main(index); });
    t.detach();
}

void TaskPool::worker_main(std::size_t index) {
    set_current_thread_name(fmt::format("{}-{}", options_.name, index));
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool got = wake_.wait_for(lock, options_.keep_alive, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!got && threads_ > options_.core_threads) break;  // retire
            continue;
        }
        Item item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            item.task();
        } catch (...) {
            PanicInfo info{current_thread_name(), location_text(item.where), current_exception_text()};
            spdlog::error("[runtime] task spawned at {} failed: {}", info.location, info.message);
            if (options_.panic_sink) options_.panic_sink(info);
        }
        item.task = nullptr;  // destroy captured state outside the lock
        lock.lock();
    }
    --threads_;
    if (threads_ == 0) all_exited_.notify_all();
}

void TaskPool::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_exited_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t TaskPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

}  // namespace ravel
