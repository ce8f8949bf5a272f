// ravelthorn-headless: runs the application with the headless shell. Calls
// arrive as JSON lines on standard input; answers and events leave on
// standard output (see platform/headless_shell.h).
#include <unistd.h>

#include <cstdlib>

#include "app/startup.h"
#include "orchestration/gates/command_gate_helper.h"
#include "platform/headless_shell.h"
#include "platform/signals.h"
#include "runtime/allocator_pools.h"

int main() {
    ravel::tune_allocator();
    // A command gate re-executes this program as its helper.
    if (auto code = ravel::command_gate_helper_exit_code()) {
        std::fflush(nullptr);
        std::_Exit(*code);
    }
    ravel::WaitingThreadExitSignals exit_signals;
    int code = ravel::run_application(exit_signals, [](ravel::ShellEnvironment const& env) {
        return std::make_unique<ravel::HeadlessShell>(STDIN_FILENO, STDOUT_FILENO, env.data_dir.string(),
                                                      env.log_dir.string());
    });
    std::fflush(nullptr);
    // Worker threads may still run; leave without static destruction.
    std::_Exit(code);
}
