// The fleet's IPC commands: each takes the worktree lifecycle lock, asks the
// supervised-integration guard for the project's repository, then runs its
// operation on a pool task of its own while the lock is held.
#pragma once

#include <string>

#include "fleet/fleet_fast_forward.h"
#include "fleet/fleet_merge.h"
#include "fleet/fleet_workspaces.h"

namespace ravel {
class AppState;
class CommandRegistry;
class TaskPool;
}  // namespace ravel

namespace ravel::fleet {

FleetResult<FleetIntegrationWorkspace> create_fleet_integration_workspace(AppState& state, TaskPool& pool,
                                                                          std::string const& project_path,
                                                                          std::string const& expected_head);
FleetResult<> remove_fleet_integration_workspace(AppState& state, TaskPool& pool, std::string const& project_path,
                                                 std::string const& branch, std::string const& expected_worktree_path,
                                                 std::string const& expected_head);
FleetResult<FleetApplyResult> fleet_apply_staged_head(AppState& state, TaskPool& pool, FleetApplyRequest request);
FleetResult<FleetMergeResult> fleet_merge_branch_guarded(AppState& state, TaskPool& pool, FleetMergeRequest request);

/// Registers the four fleet commands.
void register_fleet_commands(CommandRegistry& registry);

}  // namespace ravel::fleet
