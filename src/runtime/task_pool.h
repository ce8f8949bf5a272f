// TaskPool: the elastic thread pool that runs asynchronous commands, blocking
// work and long-lived loops.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

#include "runtime/panic.h"

namespace ravel {

/// A unit of work for the pool.
using Task = std::move_only_function<void()>;

/// An elastic pool of threads. A task never waits for a free worker: when
/// every worker is busy (possibly blocked on a lock or a child process) a new
/// worker is started, up to max_threads. Workers above core_threads retire
/// after keep_alive without work. An exception escaping a task is reported
/// to the panic sink and the worker goes on. Where no new worker can be
/// started (the user's process limit reached), spawn() leaves the task to
/// the busy workers and try_spawn() refuses it; the next task tries again.
///
/// Shutting down: the pool stops accepting tasks (a task spawned afterwards
/// is destroyed unrun), discards the tasks that have not started yet, and
/// waits up to a grace period for the running ones to end. Tasks still
/// running after that are left detached: they finish on their own threads,
/// which then exit without touching the TaskPool object (it may already be
/// destroyed); their failures still reach the panic sink, which must
/// therefore not depend on objects that die with the pool.
class TaskPool {
public:
    struct Options {
        std::string name = "pool";
        std::size_t core_threads = 0;  ///< 0: one per processor (at least 2)
        std::size_t max_threads = 4096;
        std::chrono::milliseconds keep_alive{10'000};
        std::chrono::milliseconds shutdown_grace{2'000};  ///< default wait of shutdown()
        PanicSink panic_sink;  ///< receives escaped exceptions; may be empty
    };

    TaskPool();
    explicit TaskPool(Options options);
    /// Shuts down with the default grace.
    ~TaskPool();
    TaskPool(TaskPool const&) = delete;
    TaskPool& operator=(TaskPool const&) = delete;

    /// Runs task on a worker. After shutdown() the task is destroyed unrun.
    void spawn(Task task, std::source_location where = std::source_location::current());
    /// Runs task on an idle worker or on one started for it (at max_threads
    /// it waits, as with spawn()); when no worker is idle and none can be
    /// started, or after shutdown(), the task is destroyed unrun and the
    /// reason returned, so the caller can answer for it rather than leave it
    /// waiting behind busy workers.
    std::expected<void, std::string> try_spawn(Task task,
                                               std::source_location where = std::source_location::current());

    /// Stops taking tasks, drops the queued ones and waits up to the grace
    /// for the running ones (not counting the caller, when it is a worker of
    /// this pool). Returns how many tasks were still running, left detached.
    std::size_t shutdown();
    std::size_t shutdown(std::chrono::milliseconds grace);

    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    struct State;
    struct Item;
    static void worker_main(std::shared_ptr<State> state, std::size_t index);
    /// Starts one more worker (the pool's mutex held); the reason when the
    /// system cannot make its thread.
    std::expected<void, std::string> start_worker();
    static void run_item(State& state, Item& item);

    std::shared_ptr<State> state_;
};

}  // namespace ravel
