/*
 * Connects the front end to the splash through two synchronous commands, one forwarding progress
 * and one announcing readiness. Readiness and the safety net both end in the same reveal step,
 * which closes the splash and shows the main window. That step may run more than once, since
 * closing again has no effect.
 */
#include "splash/splash_commands.h"

#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "shell/command.h"
#include "shell/window_state.h"
#include "splash/native_splash.h"

namespace ravel {

namespace {

// The percentage of splash_progress: any JSON number, taken as a 32-bit
// float (out-of-range values become infinities, which keep the bar).
struct SplashPercent {
    float value = 0.0f;
};

}  // namespace

template <>
struct json::Reader<SplashPercent> {
    static ReadResult<SplashPercent> read(Json const& v) {
        auto r = read_float(v, "f32");
        if (!r) return std::unexpected(std::move(r.error()));
        double const d = *r;
        constexpr double kMax = std::numeric_limits<float>::max();
        // The range is checked as a double because casting a value beyond float's range is
        // undefined. For example, 1e300 becomes infinity, which set_progress ignores as a value
        // while still showing the label.
        if (d > kMax) return SplashPercent{std::numeric_limits<float>::infinity()};
        if (d < -kMax) return SplashPercent{-std::numeric_limits<float>::infinity()};
        return SplashPercent{static_cast<float>(d)};
    }
};

void reveal_main(Shell& shell) {
    // Bounds are applied while the window is still hidden, so it does not appear first and then
    // jump.
    apply_main_bounds(shell);
    if (auto state = shell.state<SplashState>()) state->splash.close_once();
    if (auto main = shell.window("main")) {
        main->show();
        main->set_focus();
    }
}

void splash_safety_net(Shell& shell) {
    auto main = shell.window("main");
    if (!main) return;
    // A failed visibility query counts as hidden, so the window is revealed rather than left out
    // of sight.
    if (main->is_visible().value_or(false)) return;
    spdlog::warn("[splash] Safety net firing — frontend never signaled ready; forcing main window visible");
    reveal_main(shell);
}

void focus_main_window_once(Shell& shell) {
    if (auto main = shell.window("main")) main->set_focus();
}

void register_splash_commands(CommandRegistry& r) {
    add_command(r, "splash_progress", CommandMode::Sync,
                args(app("app"), arg<SplashPercent>("pct"), arg<std::string>("label")),
                [](Shell& shell, SplashPercent pct, std::string const& label) {
                    if (auto state = shell.state<SplashState>()) state->splash.set_progress(label, pct.value);
                });

    add_command(r, "frontend_ready", CommandMode::Sync,
                args(app("app"), arg<std::optional<bool>>("startupSessionRecoveryComplete")),
                [](Shell& shell, std::optional<bool> recovery_complete) {
                    // An absent flag counts as false and leaves session recovery unmarked; the
                    // window is revealed either way.
                    if (recovery_complete.value_or(false)) {
                        if (auto state = shell.state<AppState>()) state->complete_startup_session_recovery();
                    }
                    reveal_main(shell);
                    spdlog::info("[splash] frontend_ready: revealed main window, closed splash (idempotent)");
                });
}

}  // namespace ravel
