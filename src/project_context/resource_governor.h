// ResourceGovernor: decides whether project context's background work should
// pause now (prompts, streaming, builds, tests, event storms, long jobs,
// sleep, low power, heat, exit) and how long a worker sleeps before it looks
// again. Most signals pause only for a few seconds after they were seen. The
// machine's sleep, low power and heat arrive through the lifecycle bridges.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ravel::project_context {

/// The pause signals of background work and the worker's poll interval.
class ResourceGovernor {
public:
    using Clock = std::chrono::steady_clock;

    /// Records one activity text ("prompt_dispatch", "build_start", ...);
    /// unknown texts are ignored.
    void note_activity_at(std::string_view activity, Clock::time_point now);
    /// Whether background work should pause now; moves the back-off level.
    bool should_pause_at(Clock::time_point now);
    /// The base doubled per back-off level (at most 8 times), capped at 30 s.
    std::chrono::milliseconds poll_interval(std::chrono::milliseconds base) const;
    /// A job ran for duration; true when the last 10 s of jobs mark high CPU.
    bool note_job_duration_at(std::chrono::milliseconds duration, Clock::time_point now);
    /// A batch of file-system events; true when 64 or more arrived within 1 s.
    bool note_watch_events_at(std::uint64_t count, Clock::time_point now);

    void set_system_asleep(bool asleep, Clock::time_point now = Clock::now());
    void set_low_power_mode(bool on);
    /// 0 unknown, 1 nominal, 2 fair, 3 serious, 4 critical.
    void set_thermal_pressure(std::uint8_t level);
    /// Application exit: pauses for good.
    void shut_down(Clock::time_point now = Clock::now());

    std::uint32_t backoff_level() const;

private:
    mutable std::mutex mutex_;
    std::deque<Clock::time_point> watch_events_;
    std::deque<std::pair<Clock::time_point, std::chrono::milliseconds>> job_samples_;
    std::map<std::string, Clock::time_point, std::less<>> last_activity_;
    std::map<std::string, std::uint32_t, std::less<>> active_;
    std::uint32_t backoff_level_ = 0;
    bool shutting_down_ = false;
    bool system_asleep_ = false;
    bool low_power_ = false;
    std::uint8_t thermal_level_ = 0;
};

/// Notices a suspend as a jump of the boot clock (which counts sleep) against
/// the monotonic clock (which does not): asleep for one reading after a gap
/// of more than the threshold opened between two readings.
class SuspendDetector {
public:
    /// Both clocks in nanoseconds.
    struct Sample {
        std::int64_t boottime_ns = 0;
        std::int64_t monotonic_ns = 0;
    };

    explicit SuspendDetector(std::chrono::milliseconds threshold = std::chrono::seconds(2)) : threshold_(threshold) {}
    /// Whether a suspend happened since the previous sample.
    bool observe(Sample sample);
    /// The two clocks now.
    static Sample now();

private:
    std::chrono::milliseconds threshold_;
    bool seen_ = false;
    std::int64_t last_gap_ns_ = 0;
};

}  // namespace ravel::project_context
