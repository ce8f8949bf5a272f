/*
 * Ends a run: the clean-up goes to the pool while the calling thread waits on a oneshot with a
 * deadline, and an answer in time leads to the marker. Settling the owned processes is a separate
 * function that does not look at that result.
 */
#include "app/exit_sequence.h"

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "lifecycle/clean_shutdown.h"
#include "lifecycle/graceful_shutdown.h"
#include "platform/shell.h"
#include "process/child_cgroups.h"
#include "process/group_shutdown.h"
#include "runtime/oneshot.h"
#include "runtime/task_pool.h"
#include "shell/window_state.h"

namespace ravel {

namespace {
struct Done {};
}  // namespace

bool run_exit_request(Shell& shell, TaskPool& pool, std::chrono::milliseconds bound) {
    capture_main_bounds(shell);

    auto [done, finished] = oneshot<Done>();
    auto state = shell.state<AppState>();
    auto services = shell.state<ShutdownServices>();
    // state and services are captured by value, because the task can still be running after this
    // function has returned false.
    pool.spawn([state, services, done = std::move(done)]() mutable {
        graceful_exit_cleanup(state.get(), services.get());
        (void)done.send(Done{});  // the exit may have stopped waiting
    });

    // The deadline is on the steady clock, so setting the wall clock does not change the wait.
    bool completed = finished.recv_until(std::chrono::steady_clock::now() + bound).has_value();
    if (!completed) {
        spdlog::warn("[exit] Graceful cleanup timed out after 5s");
        return false;
    }
    spdlog::info("[exit] Graceful cleanup completed");
    // Without managed StartupFlags no path is known, so nothing is written and the result is still
    // true.
    if (auto flags = shell.state<StartupFlags>()) write_clean_shutdown_marker(flags->marker_path);
    return true;
}

void handle_window_event(Shell& shell, std::string const& label, WindowEvent event) {
    if (label == "main" && event == WindowEvent::CloseRequested) capture_main_bounds(shell);
}

void run_final_settlement() {
    if (auto cleanup = pid_tracker::cleanup_current_instance_sync())
        spdlog::info("[exit] Final process cleanup: {}", cleanup->describe());
    else
        spdlog::error("[exit] Final process cleanup failed: {}", cleanup.error().message());
    // What is left of the cgroups its children were started in, where empty.
    pid_tracker::retire_child_cgroups();
}

}  // namespace ravel
