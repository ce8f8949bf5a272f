/*
 * Runs callbacks at their deadlines: one thread sleeps until the earliest entry of a
 * deadline-ordered map falls due, then hands it to the task pool, which makes the call. Scheduling
 * calls, the timer thread and the pool tasks meet in one shared State under its mutex. An id in
 * the live set is a timer's permission to run: the task checks it just before the callback, and an
 * interval timer checks it again before it goes back into the map. Cancelling removes the id, so
 * it also reaches an entry already handed to the pool.
 */
#include "runtime/timer_service.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_set>

#include "runtime/thread_start.h"

namespace ravel {

struct TimerService::Entry {
    TimerId id;
    Clock::duration interval;  // zero for a one-shot timer
    std::shared_ptr<std::function<void()>> fn;
    std::source_location where;
};

// Shared with the pool tasks that run the callbacks, so a run that finishes
// after the service is gone touches nothing freed.
struct TimerService::State {
    explicit State(TaskPool& p) : pool(p) {}
    TaskPool& pool;
    std::mutex mutex;
    std::condition_variable_any changed;
    std::multimap<Clock::time_point, Entry> due;  // equal deadlines keep their order
    std::unordered_set<TimerId> live;             // scheduled or running, not cancelled
    TimerId next_id = 1;
    bool stopped = false;

    // After a stop the caller still gets a fresh id, but nothing is stored under it and the
    // callback is dropped unrun.
    TimerId add(Clock::time_point when, Clock::duration interval, std::function<void()> fn,
                std::source_location where) {
        std::lock_guard lock(mutex);
        TimerId id = next_id++;
        if (stopped) return id;
        live.insert(id);
        due.emplace(when, Entry{id, interval, std::make_shared<std::function<void()>>(std::move(fn)), where});
        changed.notify_all();
        return id;
    }
};

TimerService::TimerService(TaskPool& pool) : state_(std::make_shared<State>(pool)) {
    thread_ = std::jthread([state = state_](std::stop_token st) { run(state, st); });
}

std::expected<std::unique_ptr<TimerService>, std::string> TimerService::start(TaskPool& pool) {
    try {
        return std::make_unique<TimerService>(pool);
    } catch (std::system_error const& error) {
        return std::unexpected(thread_start_failure(error));
    }
}

TimerService::~TimerService() { shutdown(); }

void TimerService::shutdown() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        state_->due.clear();
        state_->live.clear();
    }
    // The mutex is free again by now, since the thread must retake it to leave its wait. A second
    // call finds nothing joinable.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

TimerId TimerService::after(Clock::duration delay, std::function<void()> fn, std::source_location where) {
    return state_->add(Clock::now() + delay, Clock::duration::zero(), std::move(fn), where);
}

TimerId TimerService::every(Clock::duration first_delay, Clock::duration interval, std::function<void()> fn,
                            std::source_location where) {
    // Zero marks a one-shot timer, so an interval of 0 becomes 1 ms here; unraised, it would run
    // once and not repeat.
    interval = std::max<Clock::duration>(interval, std::chrono::milliseconds(1));
    return state_->add(Clock::now() + first_delay, interval, std::move(fn), where);
}

void TimerService::cancel(TimerId id) {
    std::lock_guard lock(state_->mutex);
    state_->live.erase(id);
    // The map is keyed by deadline, so finding an id takes a full scan.
    std::erase_if(state_->due, [&](auto const& kv) { return kv.second.id == id; });
    state_->changed.notify_all();
}

void TimerService::run(std::shared_ptr<State> state, std::stop_token stop) {
    set_current_thread_name("timers");
    State& s = *state;
    std::unique_lock lock(s.mutex);
    while (!stop.stop_requested()) {
        if (s.due.empty()) {
            s.changed.wait(lock, stop, [&] { return !s.due.empty(); });
            continue;
        }
        auto next = s.due.begin()->first;
        if (Clock::now() < next) {
            // Wakes early only for a stop, an emptied map or a sooner deadline: while waiting for
            // t+500 ms, a timer added for t+100 ms ends the wait and the loop picks that one.
            s.changed.wait_until(lock, stop, next, [&] { return s.due.empty() || s.due.begin()->first < next; });
            continue;
        }
        Entry entry = std::move(s.due.begin()->second);
        s.due.erase(s.due.begin());
        // Spawning takes the pool's own mutex, so this one is released first and the map is read
        // afresh afterwards.
        lock.unlock();
        start_run(state, std::move(entry));
        lock.lock();
    }
}

void TimerService::start_run(std::shared_ptr<State> const& state, Entry entry) {
    std::source_location where = entry.where;
    auto task = [state, entry = std::move(entry)]() mutable {
        State& s = *state;
        {
            // Cancelled between falling due and starting: no run.
            std::lock_guard lock(s.mutex);
            if (s.stopped || !s.live.contains(entry.id)) return;
            if (entry.interval == Clock::duration::zero()) s.live.erase(entry.id);
        }
        // The next run of an interval timer is due one interval after this
        // one ends, however it ends.
        struct Reschedule {
            State& s;
            Entry& entry;
            ~Reschedule() {
                if (entry.interval == Clock::duration::zero()) return;
                std::lock_guard lock(s.mutex);
                if (s.stopped || !s.live.contains(entry.id)) return;
                // Counted from the end of the run: with a 100 ms interval and a 30 ms callback,
                // starts lie about 130 ms apart.
                s.due.emplace(Clock::now() + entry.interval, std::move(entry));
                s.changed.notify_all();
            }
        } reschedule{s, entry};
        (*entry.fn)();
    };
    state->pool.spawn(std::move(task), where);
}

bool interruptible_sleep(std::stop_token const& stop, std::chrono::steady_clock::duration d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so a spurious wakeup does not shorten the sleep; a stop requested
    // beforehand returns at once.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace ravel
