// TimerService: runs tasks after a delay or at an interval on a TaskPool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "runtime/task_pool.h"

namespace ravel {

/// Identifies one scheduled timer for cancel().
using TimerId = std::uint64_t;

/// One thread that keeps the deadlines; due work runs on the pool, so a slow
/// callback never delays other timers. An interval timer's next run is
/// scheduled when the previous run has finished (runs never overlap).
class TimerService {
public:
    using Clock = std::chrono::steady_clock;

    explicit TimerService(TaskPool& pool);
    ~TimerService();
    TimerService(TimerService const&) = delete;
    TimerService& operator=(TimerService const&) = delete;

    TimerId after(Clock::duration delay, std::function<void()> fn);
    TimerId every(Clock::duration first_delay, Clock::duration interval, std::function<void()> fn);
    /// Cancels a timer; a run already started finishes.
    void cancel(TimerId id);
    /// Cancels everything and stops the timer thread.
    void shutdown();

private:
    struct Entry {
        TimerId id;
        Clock::duration interval;  // zero for one-shot
        std::shared_ptr<std::function<void()>> fn;
    };
    void run(std::stop_token stop);
    void schedule_locked(Clock::time_point due, Entry entry);

    TaskPool& pool_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::multimap<Clock::time_point, Entry> due_;
    std::map<TimerId, bool> live_;  // id -> still wanted
    TimerId next_id_ = 1;
    std::jthread thread_;
};

/// Sleeps for d unless stop is requested first; returns false when stopped.
bool interruptible_sleep(std::stop_token const& stop, std::chrono::steady_clock::duration d);

}  // namespace ravel
