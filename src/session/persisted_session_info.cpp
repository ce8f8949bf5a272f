/*
 * Copies a stored session row into a live session record, taking the agent, status and creation
 * time from the caller.
 */
#include "session/persisted_session_info.h"

#include "storage/session_store.h"

namespace ravel::session {

SessionInfo session_info_from_row(PersistedSession const& row, agents::AgentId agent, SessionStatus status,
                                  SystemTime created_at) {
    // Fields not assigned below keep their SessionInfo defaults.
    SessionInfo info;
    info.id = row.id;
    info.agent_id = agent;
    info.name = row.name;
    info.project_path = row.project_path;
    // The status is the caller's and not the row's, so a row stored as closed can come back under
    // another status.
    info.status = status;
    info.created_at = created_at;
    info.model = row.model;
    info.icon_index = row.icon_index;
    info.is_pinned = row.is_pinned;
    info.auto_continue = row.auto_continue;
    info.isolation = row.isolation;
    info.worktree_path = row.worktree_path;
    info.branch = row.branch;
    info.base_tree_sha = row.base_tree_sha;
    return info;
}

}  // namespace ravel::session
