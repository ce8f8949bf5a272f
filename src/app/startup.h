// The application's start-up, run and exit, shared by the desktop
// executable and the headless test harness.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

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

/// The whole life of the application: start-up on the calling (main)
/// thread, the event loop, the exit sequence. Returns the process exit code;
/// the caller ends the process with it. exit_signals is the shell's way of
/// taking SIGTERM and SIGINT (each asks for the exit sequence); make_splash
/// shows the native splash (empty: no splash).
int run_application(ExitSignals& exit_signals, ShellFactory const& make_shell,
                    SplashWindowFactory const& make_splash = {});

}  // namespace ravel
