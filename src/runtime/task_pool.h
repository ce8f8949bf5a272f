// TaskPool: the elastic thread pool that runs asynchronous commands, blocking
// work and long-lived loops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "runtime/panic.h"

namespace ravel {

/// A unit of work for the pool.
using Task = std::move_only_function<void()>;

/// An elastic pool of threads. A task never waits for a free worker: when
/// every worker is busy (possibly blocked on a lock or a child process) a new
/// worker is started, up to max_threads. Workers above core_threads retire
/// after keep_alive without work. An exception escaping a task is reported
/// to the panic sink and the worker goes on.
class TaskPool {
public:
    struct Options {
        std::string name = "pool";
        std::size_t core_threads = 0;  ///< 0: one per processor
        std::size_t max_threads = 4096;
        std::chrono::milliseconds keep_alive{10'000};
        PanicSink panic_sink;  ///< receives escaped exceptions; may be empty
    };

    TaskPool();
    explicit TaskPool(Options options);
    ~TaskPool();
    TaskPool(TaskPool const&) = delete;
    TaskPool& operator=(TaskPool const&) = delete;

    /// Runs task on a worker. After shutdown() the task is dropped.
    void spawn(Task task, std::source_location where = std::source_location::current());

    /// Stops taking tasks, waits for running ones to end and joins every worker.
    void shutdown();

    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    struct Item {
        Task task;
        std::source_location where;
    };
    void worker_main(std::size_t index);
    void start_worker_locked();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_exited_;
    std::deque<Item> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t next_index_ = 0;
    bool stopping_ = false;
};

}  // namespace ravel
