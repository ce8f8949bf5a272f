// Starting a project command for a session (start_build): guards, the
// reserved entry, the command through the login shell in a contained and
// ledger-registered process group, and the run task that streams its output,
// proves the group gone and announces the end once.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace ravel {

class AppState;
class Shell;
class TaskPool;

namespace agents {
class ProcessRegistrar;
}

/// What start_build is given.
struct BuildStartRequest {
    std::string session_id;
    std::string entry_id;
    std::string command;
    std::string working_dir;
};

/// Starts the build and hands it to a run task on the pool; also succeeds,
/// starting nothing, while the entry's run is still running. The error is
/// the first refusal or start failure.
std::expected<void, std::string> start_build(Shell& app, TaskPool& pool, AppState& state,
                                             std::shared_ptr<agents::ProcessRegistrar> ledger,
                                             BuildStartRequest const& request);

}  // namespace ravel
