// The studio's managed state: the jobs running flag shared by on-demand and
// scheduled runs, the start of the last scheduled run, and one lock per cabinet root
// around every read-change-write of its records (client, fiche, case, inbox,
// jobs file); a jobs run takes it step by step, never across a portal call.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "runtime/keyed_mutexes.h"

namespace ravel::practice {

/// The per-process state of the studio jobs, registered at start-up.
class StudioJobsState {
public:
    /// Takes the running flag (false to true); false when a run holds it.
    bool try_start_run() {
        bool expected = false;
        return running_.compare_exchange_strong(expected, true);
    }
    void finish_run() { running_.store(false); }
    bool running() const { return running_.load(); }

    /// Serialises the writers of one cabinet (keyed by its canonical root).
    HandoffMutex::Guard lock_cabinet(std::filesystem::path const& root);

    /// Remembers now as the start of the last scheduled run.
    void mark_scheduled(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        std::lock_guard lock(tick_mutex_);
        last_scheduled_at_ = now;
    }
    /// True when a scheduled run started less than 3000 s before now.
    bool should_skip_catchup(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
        std::lock_guard lock(tick_mutex_);
        if (!last_scheduled_at_) return false;
        return std::chrono::duration_cast<std::chrono::seconds>(now - *last_scheduled_at_).count() < 3000;
    }

private:
    std::atomic<bool> running_{false};
    mutable std::mutex tick_mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_scheduled_at_;
    KeyedMutexes cabinet_locks_;
};

/// Clears the running flag when it leaves scope.
class RunningFlagRelease {
public:
    explicit RunningFlagRelease(StudioJobsState& state) : state_(state) {}
    ~RunningFlagRelease() { state_.finish_run(); }
    RunningFlagRelease(RunningFlagRelease const&) = delete;
    RunningFlagRelease& operator=(RunningFlagRelease const&) = delete;

private:
    StudioJobsState& state_;
};

}  // namespace ravel::practice
