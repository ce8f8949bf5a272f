/*
 * Copies out of a session record what prompt enrichment needs, using the project path when no
 * workspace path is set.
 */
#include "session/prompt_scope.h"

#include "app_state/session_info.h"

namespace ravel::session {

PromptScope PromptScope::from_session(SessionInfo const& session) {
    return PromptScope{session.id, std::string(agents::agent_id_text(session.agent_id)), session.project_path,
                       session.workspace_path.value_or(session.project_path), session.worktree_path};
}

}  // namespace ravel::session
