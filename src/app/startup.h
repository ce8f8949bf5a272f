// The application's start-up, run and exit, shared by the desktop
// executable and the headless test harness.
//
// run_application takes a run in this order: the splash; the data folder
// (every folder the start writes judged first, start_folders.h; a former
// identifier's folder moved; the folder made private); the database's backup
// and opening; the log file, whose block begins with "Ravelthorn {version}
// starting"; the start-up housekeeping and the crash recovery (off the main
// thread while the splash is kept painted); GLib's threads, the pool and the
// timers; the shell and its managed states; the command table, the
// dispatcher and its lane; the set-up routine; the event loop; the exit.
// What start-up says goes to standard error and to the log (StartupLines). A
// start that cannot make GLib's threads, the timers' or the lane's thread
// prints "FATAL: Cannot start {what}: {reason}" and ends with 1 (one that
// cannot take the exit signals, its first step, says so on standard error
// alone). The log ends (spdlog::shutdown) only once the run has returned and
// every holder of it (the database, whose last close may log, the backup,
// the shell's states, the pool) is gone.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/splash_window.h"

namespace ravel {

class ExitSignals;
class Shell;

/// What the shell factory may use when it builds the shell.
struct ShellEnvironment {
    std::filesystem::path data_dir;  ///< the shell's per-application data directory
    std::filesystem::path log_dir;   ///< the shell's per-application log directory
};

/// Builds the desktop shell (GTK) or the headless one; null when the shell
/// cannot start (the factory has said why on standard error).
using ShellFactory = std::function<std::unique_ptr<Shell>(ShellEnvironment const&)>;

/// Starts watching for a way of ending the start that the program has
/// besides the exit signals and the splash's close (the headless program:
/// its input's end); on_end names it. The watch lasts while the handle it
/// answers is held: until the shell runs.
using StartEndWatch =
    std::function<std::shared_ptr<void>(std::function<void(std::string why)> on_end)>;

/// The whole life of the application: start-up on the calling (main)
/// thread, the event loop, the exit sequence. Returns the process exit code;
/// the caller ends the process with it. exit_signals is the shell's way of
/// taking SIGTERM, SIGINT and SIGHUP; make_splash shows the native splash
/// (empty: no splash). An end asked for (an exit signal, the splash's close,
/// what watch_start_end hears) while the start waits for what an earlier run
/// left ends the start there with 0; otherwise it asks for the exit sequence
/// once the shell runs.
int run_application(ExitSignals& exit_signals, ShellFactory const& make_shell,
                    SplashWindowFactory const& make_splash = {}, StartEndWatch const& watch_start_end = {});

}  // namespace ravel
