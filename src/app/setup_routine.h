// The set-up routine: run once on the main thread when the event loop is
// first ready. It reconciles the process-ownership ledger before anything can
// start a child, then only starts things: the timers, the observers and
// their bridges, the worktree garbage collection, the loopback approval
// server and trace receiver, the wake health check and the job scheduler.
#pragma once

#include <string>

namespace ravel {

class NativeSplash;
class Shell;
class TaskPool;
class TimerService;

/// What start-up hands to set-up.
struct SetupInputs {
    Shell& shell;
    TaskPool& pool;                  ///< runs the long-lived background loops
    TimerService& timers;
    NativeSplash const& splash;      ///< drawn on at the end while still open
    std::string last_step_text;      ///< the localised text of the 28 % step
};

/// Runs the set-up steps in their fixed order.
void run_setup_routine(SetupInputs const& in);

}  // namespace ravel
