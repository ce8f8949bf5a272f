// Hidden repository writers: agents that write a repository without being
// shown as sessions (the DedeRevoro helpers), registered in AppState's
// hidden-writer registry (hidden_session_workspaces). Supervised integration
// is refused while one is active in the repositories concerned, and every
// hidden writer inside a checkout is stopped before the checkout is cleaned.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::session {

/// Refuses ("Cannot start supervised integration while a hidden repository
/// writer is active: {}. Close it and retry.") while a running hidden writer
/// shares a repository or scope with one of the (non-blank) paths; writers
/// whose agent is gone are shut down, proven absent and forgotten whatever
/// their scope, and a stale writer that cannot be proven absent refuses.
std::expected<void, std::string> reject_repository_scoped_hidden_writers(TaskPool& pool, AppState& state,
                                                                         std::vector<std::string> const& paths);

/// Shuts down every hidden writer whose directory lies at or inside the
/// checkout, proves each one's processes gone and forgets them; nothing is
/// forgotten unless every one was proven gone.
std::expected<void, std::string> quiesce_hidden_writers_for_checkout(TaskPool& pool, AppState& state,
                                                                     std::filesystem::path const& checkout);

}  // namespace ravel::session
