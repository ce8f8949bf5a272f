#include "runtime/timer_service.h"

namespace ravel {

TimerService::TimerService(TaskPool& pool) : pool_(pool) {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

TimerService::~TimerService() { shutdown(); }

void TimerService::shutdown() {
    {
        std::lock_guard lock(mutex_);
        due_.clear();
        live_.clear();
    }
    if (thread_.joinable()) {
        thread_.request_stop();
        changed_.notify_all();
        thread_.join();
    }
}

TimerId TimerService::after(Clock::duration delay, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    TimerId id = next_id_++;
    live_[id] = true;
    schedule_locked(Clock::now() + delay,
                    Entry{id, Clock::duration::zero(), std::make_shared<std::function<void()>>(std::move(fn))});
    return id;
}

TimerId TimerService::every(Clock::duration first_delay, Clock::duration interval, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    TimerId id = next_id_++;
    live_[id] = true;
    schedule_locked(Clock::now() + first_delay,
                    Entry{id, interval, std::make_shared<std::function<void()>>(std::move(fn))});
    return id;
}

void TimerService::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    live_.erase(id);
    std::erase_if(due_, [&](auto const& kv) { return kv.second.id == id; });
    changed_.notify_all();
}

void TimerService::schedule_locked(Clock::time_point due, Entry entry) {
    due_.emplace(due, std::move(entry));
    changed_.notify_all();
}

void TimerService::run(std::stop_token stop) {
    set_current_thread_name("timers");
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (due_.empty()) {
            changed_.wait(lock, stop, [&] { return !due_.empty(); });
            continue;
        }
        auto next = due_.begin()->first;
        if (Clock::now() < next) {
            changed_.wait_until(lock, stop, next, [&] { return due_.empty() || due_.begin()->first < next; });
            continue;
        }
        Entry entry = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        if (!live_.contains(entry.id)) continue;
        if (entry.interval == Clock::duration::zero()) live_.erase(entry.id);
        lock.unlock();
        pool_.spawn([this, entry]() mutable {
            (*entry.fn)();
            if (entry.interval != Clock::duration::zero()) {
                std::lock_guard relock(mutex_);
                if (live_.contains(entry.id)) schedule_locked(Clock::now() + entry.interval, std::move(entry));
            }
        });
        lock.lock();
    }
}

bool interruptible_sleep(std::stop_token const& stop, std::chrono::steady_clock::duration d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace ravel
