// The proof, just before a checkout is offered for clean-up or removed, that
// nothing can still write into it: no terminal, no hidden agent session, no
// running build, no process the ownership ledger binds to it.
#pragma once

#include <expected>
#include <string>

namespace ravel {
class AppState;
class TaskPool;
class TerminalPool;
}  // namespace ravel

namespace ravel::disk_cleanup {

struct CleanupTarget;

/// Succeeds when no writer of the four kinds remains, checked in that order;
/// else the first refusal. Stale hidden writers are torn down and proven
/// absent on the way; nothing else is stopped. The caller holds the worktree
/// lifecycle lock.
std::expected<void, std::string> ensure_candidate_workspace_writers_absent(TaskPool& pool, AppState& state,
                                                                           TerminalPool& terminals,
                                                                           CleanupTarget const& target);

}  // namespace ravel::disk_cleanup
