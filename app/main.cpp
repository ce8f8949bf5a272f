// ravelthorn: the desktop application on GTK and WebKitGTK. The command line
// is read only for the command-gate helper flag; nothing else is interpreted.
#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "orchestration/gates/command_gate_helper.h"
#include "platform/gtk/gtk_display.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_splash_window.h"
#include "platform/gtk/main_loop_signals.h"
#include "runtime/allocator_pools.h"

int main() {
    // What the launcher ignored (SIGHUP under nohup, SIGINT of a background
    // job) is read before anything installs a handler, and stays ignored;
    // the exit signals its mask blocked are unblocked before any thread of
    // the program's starts.
    auto exit_signal_set = ravel::ExitSignalSet::at_entry();
    ravel::tune_allocator();
    if (auto code = ravel::command_gate_helper_exit_code()) {
        std::fflush(nullptr);
        std::_Exit(*code);
    }
    // Without a display the application cannot run at all: it says so
    // before start-up touches the data folder, so the clean-shutdown marker,
    // the database and the folder stay as the last run left them.
    if (!ravel::gtk_display_available()) {
        std::string display = ravel::requested_display_name();
        std::fprintf(stderr, "FATAL: Cannot open a display%s: Ravelthorn needs a graphical session.\n",
                     display.empty() ? " (neither DISPLAY nor WAYLAND_DISPLAY is set)" : (" (" + display + ")").c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    // The exit signals arrive through the main loop: nothing blocks them, so
    // the processes WebKit starts can be ended with them.
    ravel::MainLoopExitSignals exit_signals(std::move(exit_signal_set));
    int code = ravel::run_application(
        exit_signals,
        [](ravel::ShellEnvironment const& env) -> std::unique_ptr<ravel::Shell> {
            return std::make_unique<ravel::GtkShell>(env.data_dir.string(), env.log_dir.string());
        },
        [](ravel::SplashContent const& content) { return ravel::make_gtk_splash_window(content); });
    std::fflush(nullptr);
    // Worker threads may still run; leave without static destruction.
    std::_Exit(code);
}
