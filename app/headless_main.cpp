// ravelthorn-headless: runs the application with the headless shell. Calls
// arrive as JSON lines on standard input; answers and events leave on
// standard output (see platform/headless_shell.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "orchestration/gates/command_gate_helper.h"
#include "platform/headless_shell.h"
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
    ravel::tune_allocator();
    // A command gate re-executes this program as its helper.
    if (auto code = ravel::command_gate_helper_exit_code()) leave(*code);
    ravel::WaitingThreadExitSignals exit_signals;
    int code = ravel::run_application(exit_signals, [](ravel::ShellEnvironment const& env) {
        return std::make_unique<ravel::HeadlessShell>(STDIN_FILENO, STDOUT_FILENO, env.data_dir.string(),
                                                      env.log_dir.string());
    });
    leave(code);
}
