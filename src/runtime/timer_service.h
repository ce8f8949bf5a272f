// TimerService: runs tasks after a delay or at an interval on a TaskPool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <stop_token>
#include <string>
#include <thread>

#include "runtime/task_pool.h"

namespace ravel {

/// Identifies one scheduled timer for cancel().
using TimerId = std::uint64_t;

/// One thread that keeps the deadlines; due work runs on the pool, so a slow
/// callback never delays other timers. Timers fall due in deadline order. An
/// interval timer's next run is scheduled when the previous run has finished
/// (runs never overlap), also when that run threw (the exception goes on to
/// the pool's panic sink). The pool must outlive the service.
class TimerService {
public:
    using Clock = std::chrono::steady_clock;

    /// Starts the timer thread; throws std::system_error when the system
    /// cannot make it (start() says so instead).
    explicit TimerService(TaskPool& pool);
    /// A service with its thread started, or why the thread could not be.
    static std::expected<std::unique_ptr<TimerService>, std::string> start(TaskPool& pool);
    ~TimerService();
    TimerService(TimerService const&) = delete;
    TimerService& operator=(TimerService const&) = delete;

    /// where names the timer in panic records of its callback.
    TimerId after(Clock::duration delay, std::function<void()> fn,
                  std::source_location where = std::source_location::current());
    /// interval is at least one millisecond.
    TimerId every(Clock::duration first_delay, Clock::duration interval, std::function<void()> fn,
                  std::source_location where = std::source_location::current());
    /// Cancels a timer: once this returns no new run of it starts; a run
    /// already started finishes.
    void cancel(TimerId id);
    /// Cancels everything and stops the timer thread; runs already started
    /// finish on the pool (they are not waited for).
    void shutdown();

private:
    struct State;
    struct Entry;
    static void run(std::shared_ptr<State> state, std::stop_token stop);
    static void start_run(std::shared_ptr<State> const& state, Entry entry);

    std::shared_ptr<State> state_;
    std::jthread thread_;
};

/// Sleeps for d unless stop is requested first; returns false when stopped.
bool interruptible_sleep(std::stop_token const& stop, std::chrono::steady_clock::duration d);

}  // namespace ravel
