// The application's start-up, run and exit, shared by the desktop
// executable and the headless test harness.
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
