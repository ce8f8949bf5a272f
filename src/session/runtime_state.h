// What closing and cleaning up a session read and clear of its runtime state
// in AppState: the scan for another open session on the same checkout, and
// the per-session maps that go once a session is closed.
#pragma once

#include <filesystem>
#include <string>

namespace ravel {
class AppState;
}

namespace ravel::session {

/// Whether another live session (any other id) that is not closed records the
/// same checkout. The records are copied under their lock and compared after.
bool live_session_owns_worktree(AppState& state, std::string const& session_id,
                                std::filesystem::path const& worktree_path);

/// Clears, each under its own lock: the session's CLI session id, the
/// approval prompts recorded as shown, the response-only mark and the
/// session's waiting approvals, its DedeRevoro sidecar directory (deleted),
/// its pending control requests and their acknowledgement waiters (which
/// then see a closed channel), and its message lock unless a prompt holds it.
void clear_closed_session_runtime_state(AppState& state, std::string const& session_id);

/// Removes the session's DedeRevoro sidecar entry; the directory is deleted
/// once nobody else holds it.
void remove_dederevoro_sidecar(AppState& state, std::string const& session_id);

/// Drops the session's pending control requests, then the acknowledgement
/// waiters of those requests (whoever awaits one sees a closed channel).
void drop_session_control_requests(AppState& state, std::string const& session_id);

/// Removes the session's entries of the Codex multi-agent flags, then of the
/// Codex service tiers.
void clear_codex_session_settings(AppState& state, std::string const& session_id);

}  // namespace ravel::session
