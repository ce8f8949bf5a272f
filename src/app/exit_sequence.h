// The end of a run: the exit-request sequence (bounds, bounded graceful
// clean-up, clean-shutdown marker) and the final settlement at the exit event.
#pragma once

#include <chrono>
#include <string>

namespace ravel {

class Shell;
class TaskPool;
enum class WindowEvent;

/// How long an exit request waits for the graceful clean-up.
inline constexpr std::chrono::milliseconds kGracefulCleanupBound{5000};

/// On the main thread: saves the main window's bounds, runs the graceful
/// clean-up as a pool task and waits for it at most bound. Only a clean-up
/// that completed in time writes "1" to the clean-shutdown marker (when
/// StartupFlags is managed), so a timed-out or interrupted one leaves the next
/// start reporting an unclean shutdown. Never vetoes the exit; returns
/// whether the clean-up completed.
bool run_exit_request(Shell& shell, TaskPool& pool, std::chrono::milliseconds bound = kGracefulCleanupBound);

/// The window-event handler: a close request of the main window saves its
/// bounds; every other event and every other window is ignored. Never
/// prevents the close.
void handle_window_event(Shell& shell, std::string const& label, WindowEvent event);

/// Settles every process-ownership record of this instance and logs the
/// report (or the failure).
void run_final_settlement();

}  // namespace ravel
