/*
 * Runs one pass of the check at a time: read the clock, probe, then excuse the miss or escalate.
 * spawn_wake_health_check binds the real clock, probe, recovery and wake log into the hooks of a
 * WakeHealthCheck and lets the timer call cycle(). The streak and the last clock reading live in
 * that object from pass to pass, while the sleep and wake signals are shared atomics read afresh
 * when a probe goes unanswered.
 */
#include "lifecycle/wake_observer.h"

#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "lifecycle/diagnostic_log.h"
#include "platform/shell.h"
#include "runtime/timer_service.h"

namespace ravel {

namespace {

using namespace std::chrono;

constexpr auto kCycle = seconds(30);
// Has to stay above the normal distance between two passes, which is the 30 s pause plus up to 10
// s of probing.
constexpr auto kLongGap = seconds(60);
constexpr std::uint32_t kReloadStreak = 5;

void record_wake(std::string_view line) { write_diagnostic_log(kWakeLogCategory, line); }

// cycle() counts the miss before asking, so a first miss gives level 0, misses 2 to 4 give level 1
// and the fifth gives level 2.
std::uint8_t level_for(std::uint32_t streak) {
    if (streak <= 1) return 0;
    if (streak < kReloadStreak) return 1;
    return 2;
}

}  // namespace

std::string_view suppress_reason_name(SuppressReason reason) {
    switch (reason) {
    case SuppressReason::SystemAsleep: return "SystemAsleep";
    case SuppressReason::PostWakeGrace: return "PostWakeGrace";
    case SuppressReason::WallClockGap: return "WallClockGap";
    }
    return "";
}

ProbeOutcome probe_front_end(Shell& app, std::atomic<std::uint64_t> const& pong_counter, milliseconds timeout,
                             milliseconds poll) {
    if (!app.window("main")) return ProbeOutcome::NoWindow;
    // Read before the emit: a pong that arrived between the emit and a later read would be part of
    // the baseline and go unnoticed.
    std::uint64_t baseline = pong_counter.load();
    if (auto sent = app.try_emit(kWakeProbeEvent, Json(nullptr)); !sent) {
        spdlog::warn("[lifecycle] failed to emit {}: {}", kWakeProbeEvent, sent.error());
        return ProbeOutcome::NoWindow;
    }
    auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        if (pong_counter.load() > baseline) return ProbeOutcome::Answered;
        std::this_thread::sleep_for(poll);
    }
    // A last look, so that a pong which came during the final sleep still counts.
    return pong_counter.load() > baseline ? ProbeOutcome::Answered : ProbeOutcome::Unanswered;
}

void force_repaint_main(Shell& app) {
    auto main = app.window("main");
    if (!main) {
        spdlog::warn("[lifecycle] force_repaint: main window unavailable");
        return;
    }
    main->force_repaint();
    spdlog::info("[lifecycle] force_repaint: setNeedsDisplay dispatched");
}

void run_recovery(Shell& app, std::uint8_t level, std::atomic<bool>* reload_flag) {
    if (level == 0) {
        spdlog::info("[lifecycle] no {} reply within {} s — nudging webview to repaint", "wake_pong",
                     kPongTimeout.count());
        force_repaint_main(app);
        record_wake("rs:repaint-issued");
        return;
    }
    if (level == 1) {
        spdlog::info("[lifecycle] missed pong escalation: repaint + JS eval to wake WebContent");
        force_repaint_main(app);
        record_wake("rs:repaint-issued");
        auto main = app.window("main");
        if (!main) {
            record_wake("rs:eval-nudge-skipped | reason=window-missing");
            return;
        }
        main->eval_script("void 0");
        record_wake("rs:eval-nudge");
        return;
    }
    spdlog::warn("[lifecycle] {} consecutive missed pongs — reloading webview as last resort", kReloadStreak);
    // Raised before reload() is asked for, so the flag is already set when the page starts again.
    if (reload_flag)
        reload_flag->store(true);
    else
        spdlog::warn("[lifecycle] AppState missing — cannot set wake_recovery_reload flag");
    auto main = app.window("main");
    if (!main) {
        record_wake("rs:reload-skipped | reason=window-missing");
        return;
    }
    main->reload();
    record_wake("rs:reload-issued");
}

WakeHealthCheck::WakeHealthCheck(WakeSignals signals, Hooks hooks)
    : signals_(std::move(signals)), hooks_(std::move(hooks)), last_reading_(hooks_.wall_clock()) {}

std::optional<SuppressReason> WakeHealthCheck::suppression(std::int64_t now_epoch, nanoseconds gap) const {
    if (signals_.system_asleep->load()) return SuppressReason::SystemAsleep;
    std::int64_t woke = signals_.last_wake_epoch_secs->load();
    // A stored value below 1 excuses nothing. With now_epoch 1000, a wake at 956 is 44 s old and
    // excuses the miss, while one at 955 does not.
    if (woke >= 1 && woke <= now_epoch && now_epoch - woke <= kPostWakeGraceSeconds)
        return SuppressReason::PostWakeGrace;
    if (gap > kLongGap) return SuppressReason::WallClockGap;
    return std::nullopt;
}

void WakeHealthCheck::cycle() {
    SystemTime reading = hooks_.wall_clock();
    // A wall clock that was set back would give a negative gap, which counts as 0.
    nanoseconds gap = std::max(nanoseconds(0), duration_cast<nanoseconds>(reading - last_reading_));
    last_reading_ = reading;
    std::int64_t now_epoch = std::max<std::int64_t>(0, unix_seconds(reading));

    if (gap > kLongGap) {
        auto gap_s = duration_cast<seconds>(gap).count();
        spdlog::info("[lifecycle] wall-clock gap of {}s detected — system likely woke from sleep", gap_s);
        hooks_.record(fmt::format("rs:long-gap | gap_s={}", gap_s));
    }

    switch (hooks_.probe()) {
    case ProbeOutcome::Answered:
        streak_ = 0;
        hooks_.record("rs:check-alive");
        return;
    // The streak is left alone: two misses, a closed window and another miss make a streak of 3.
    case ProbeOutcome::NoWindow:
        hooks_.record("rs:window-closed");
        return;
    case ProbeOutcome::Unanswered:
        break;
    }
    if (auto reason = suppression(now_epoch, gap)) {
        // An excused miss also forgets earlier ones, so the next unexcused miss starts again at
        // level 0.
        streak_ = 0;
        spdlog::info("[lifecycle] missed pong suppressed ({}) — not escalating", suppress_reason_name(*reason));
        hooks_.record(fmt::format("rs:stale-suppressed | reason={}", suppress_reason_name(*reason)));
        return;
    }
    if (streak_ < std::numeric_limits<std::uint32_t>::max()) ++streak_;
    hooks_.record(fmt::format("rs:stale-pong | timeout_s={} | streak={}", kPongTimeout.count(), streak_));
    hooks_.recover(level_for(streak_));
    // After the reload step the ladder starts over, and the reloaded page gets a plain repaint
    // first if it misses again.
    if (streak_ >= kReloadStreak) streak_ = 0;
}

void spawn_wake_health_check(TimerService& timers, Shell& app, WakeSignals signals) {
    // Both pointers are copied before signals is moved from; the hooks then share ownership of the
    // atomics.
    auto reload = signals.wake_recovery_reload;
    auto counter = signals.pong_counter;
    auto check = std::make_shared<WakeHealthCheck>(
        std::move(signals),
        WakeHealthCheck::Hooks{
            .wall_clock = [] { return system_clock::now(); },
            .probe = [&app, counter] { return probe_front_end(app, *counter); },
            .recover = [&app, reload](std::uint8_t level) { run_recovery(app, level, reload.get()); },
            .record = record_wake,
        });
    // The callback's shared_ptr keeps the check alive between passes. The hooks hold app by
    // reference, so it must outlive the timer's calls.
    timers.every(kCycle, kCycle, [check] { check->cycle(); });
}

}  // namespace ravel
