// ravelthorn-headless: runs the application with the headless shell. Calls
// arrive as JSON lines on standard input; answers and events leave on
// standard output (see platform/headless_shell.h), and so does the splash
// where RAVELTHORN_HEADLESS_SPLASH is "1" (platform/headless_splash_window.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/startup.h"
#include "orchestration/gates/command_gate_helper.h"
#include "platform/headless_shell.h"
#include "platform/headless_splash_window.h"
#include "platform/input_end_watch.h"
#include "platform/signals.h"
#include "runtime/allocator_pools.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Leaves without static destruction: worker threads may still run. A build
// under AddressSanitizer first looks for leaks, as a normal exit would have
// (a leak ends the program with LeakSanitizer's exit code).
[[noreturn]] void leave(int code) {
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}

}  // namespace

int main() {
    // What the launcher ignored (SIGHUP under nohup, SIGINT of a background
    // job) is read before anything installs a handler, and stays ignored;
    // the exit signals its mask blocked are unblocked before any thread of
    // the program's starts.
    auto exit_signal_set = ravel::ExitSignalSet::at_entry();
    ravel::tune_allocator();
    // A command gate re-executes this program as its helper.
    if (auto code = ravel::command_gate_helper_exit_code()) leave(*code);
    ravel::WaitingThreadExitSignals exit_signals(std::move(exit_signal_set));
    // The splash's lines and the shell's share the output.
    auto output = std::make_shared<ravel::LineOutput>(STDOUT_FILENO);
    ravel::SplashWindowFactory splash;
    if (char const* shown = std::getenv("RAVELTHORN_HEADLESS_SPLASH"); shown && std::string_view(shown) == "1")
        splash = [output](ravel::SplashContent const& content) {
            return ravel::make_headless_splash_window(output, content);
        };
    int code = ravel::run_application(
        exit_signals,
        [output](ravel::ShellEnvironment const& env) {
            return std::make_unique<ravel::HeadlessShell>(STDIN_FILENO, output, env.data_dir.string(),
                                                          env.log_dir.string());
        },
        splash,
        // The driver that closes its end of the input during the start asks
        // for the start's end.
        [](std::function<void(std::string)> on_end) -> std::shared_ptr<void> {
            return std::make_shared<ravel::InputEndWatch>(
                STDIN_FILENO, [on_end = std::move(on_end)] { on_end("the end of standard input"); });
        });
    leave(code);
}
