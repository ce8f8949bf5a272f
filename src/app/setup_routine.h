// The set-up routine: run once on the main thread when the event loop is
// first ready. It reconciles the process-ownership ledger before anything can
// start a child (its sweep of family files keeps those the journal of git
// writes still names), then only starts things: the timers, the observers
// and their bridges, the studio's and the job scheduler's loops, the
// worktree garbage collection, the loopback approval server and trace
// receiver, the tool bridge, the wake health check.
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
