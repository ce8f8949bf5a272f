// PromptScope: what the automatic context of a prompt needs to know about
// the session it goes to.
#pragma once

#include <optional>
#include <string>

namespace ravel {
struct SessionInfo;
}

namespace ravel::session {

/// The session side of one prompt.
struct PromptScope {
    std::string session_id;
    std::string agent_name;      ///< "claude_code", "codex", "opencode" or "grok"
    std::string project_path;
    std::string workspace_path;  ///< the session's workspace path, else its project path
    std::optional<std::string> worktree_path;

    /// The scope of a live session.
    static PromptScope from_session(SessionInfo const& session);
};

}  // namespace ravel::session
