// The wake health check: every 30 s the front end is probed with
// "wake-from-sleep" and has 10 s to answer with wake_pong. Misses that sleep
// or a clock jump do not excuse escalate: repaint, then also a script nudge,
// and at the fifth miss in a row a reload of the web view.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time_format.h"

namespace ravel {

class Shell;
class TimerService;

/// The name of the liveness probe event.
inline constexpr std::string_view kWakeProbeEvent = "wake-from-sleep";
/// The diagnostic log category of the health check and the sleep observer.
inline constexpr std::string_view kWakeLogCategory = "wake";
/// How long the front end has to answer a probe.
inline constexpr std::chrono::seconds kPongTimeout{10};
/// A wake notification at most this many seconds old excuses a miss.
inline constexpr std::int64_t kPostWakeGraceSeconds = 44;

/// The values the health check shares with wake_pong, the sleep observer and
/// the recovery (each held by the application state).
struct WakeSignals {
    std::shared_ptr<std::atomic<std::uint64_t>> pong_counter;
    std::shared_ptr<std::atomic<bool>> system_asleep;
    std::shared_ptr<std::atomic<std::int64_t>> last_wake_epoch_secs;
    std::shared_ptr<std::atomic<bool>> wake_recovery_reload;
};

/// What one probe found.
enum class ProbeOutcome { Answered, Unanswered, NoWindow };

/// Why an unanswered probe is not escalated.
enum class SuppressReason { SystemAsleep, PostWakeGrace, WallClockGap };

/// The reason's name as records write it.
std::string_view suppress_reason_name(SuppressReason reason);

/// Emits the probe to the main window's page and waits up to timeout,
/// looking every poll, for the pong counter to rise. A missing main window,
/// or a probe that could not be emitted (logged), is NoWindow.
ProbeOutcome probe_front_end(Shell& app, std::atomic<std::uint64_t> const& pong_counter,
                             std::chrono::milliseconds timeout = kPongTimeout,
                             std::chrono::milliseconds poll = std::chrono::milliseconds(100));

/// Asks the main window to repaint; never fails (a missing window is logged).
void force_repaint_main(Shell& app);

/// One escalation step (level 0, 1 or 2) for the front end's missed replies;
/// reload_flag is null when the application state is missing. Every action
/// is recorded in the "wake" diagnostic log.
void run_recovery(Shell& app, std::uint8_t level, std::atomic<bool>* reload_flag);

/// The health-check state machine; the loop calls cycle() every 30 s.
class WakeHealthCheck {
public:
    /// How the check reaches the world (replaced by tests).
    struct Hooks {
        std::function<SystemTime()> wall_clock;
        std::function<ProbeOutcome()> probe;
        std::function<void(std::uint8_t level)> recover;
        std::function<void(std::string_view line)> record;  ///< one "wake" diagnostic line
    };

    /// Takes the first wall-clock reading.
    WakeHealthCheck(WakeSignals signals, Hooks hooks);

    /// One pass: measure the clock gap, probe, and act on the outcome.
    void cycle();

    std::uint32_t streak() const { return streak_; }

private:
    std::optional<SuppressReason> suppression(std::int64_t now_epoch, std::chrono::nanoseconds gap) const;

    WakeSignals signals_;
    Hooks hooks_;
    SystemTime last_reading_;
    std::uint32_t streak_ = 0;
};

/// Starts the loop on timers: the first pass 30 s from now, each next one 30 s
/// after the previous pass ended.
void spawn_wake_health_check(TimerService& timers, Shell& app, WakeSignals signals);

}  // namespace ravel
