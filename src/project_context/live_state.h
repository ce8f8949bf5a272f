// The live state of a workspace's repository, read within a time budget:
// what a verification result is bound to.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "project_context/session_runtime.h"

namespace ravel {
class TaskPool;
}

namespace ravel::project_context {

/// What the snapshot worker gathered about a workspace's repository.
struct LiveRepositoryState {
    bool gathered = false;                ///< the worker finished its reads
    std::optional<std::string> head;      ///< the checked-out commit, none when unborn or outside git
    std::optional<std::string> branch;    ///< the checked-out branch, none when detached
    std::string status_digest;            ///< hash of the porcelain status of the paths read
    std::vector<std::string> dirty_paths; ///< the paths with changes, as git prints them

    bool operator==(LiveRepositoryState const&) const = default;
};

namespace live_state {

/// A state with nothing gathered.
LiveRepositoryState empty_state();

/// Reads the workspace's repository state on a pool task (limited to the
/// given paths when there are any) and waits for it at most the budget;
/// what was gathered by then, empty_state() otherwise. A worker that ends
/// abnormally is logged as a warning.
LiveRepositoryState snapshot(TaskPool& pool, ProjectDescriptor const& descriptor, std::vector<std::string> const& paths,
                             std::chrono::milliseconds budget);

}  // namespace live_state

}  // namespace ravel::project_context
