// The workspace a session's language servers may see: the session's
// directory, checked and made canonical per command, documents resolved inside
// it, and the guard the commands that start or use a server hold.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "worktree/worktree_roots.h"

namespace ravel {
class AppState;
struct SessionInfo;
}  // namespace ravel

namespace ravel::language_services {

/// A session's resolved language-service workspace.
struct WorkspaceContext {
    std::string session_id;               ///< as sent (not trimmed)
    std::filesystem::path workspace_path;  ///< canonical, an existing directory
    std::string workspace_key;             ///< workspace_path as lossy UTF-8
};

/// The root a session's servers see: for a "worktree" session its workspace
/// path, else its worktree path, else its project path; for others the
/// project path.
std::string select_workspace_root(SessionInfo const& session);

/// The session's workspace, or "Session id is required", "Session not
/// found", "Session workspace is not an existing directory", "Cannot resolve
/// session workspace: {}".
std::expected<WorkspaceContext, std::string> workspace_context(AppState& state, std::string const& session_id);

/// The file URI of a document of the workspace, or the refusal of its path.
std::expected<std::string, std::string> resolve_document(std::string const& relative_path,
                                                         WorkspaceContext const& context);

/// The worktree lifecycle lock, refused while a supervised integration owns
/// the workspace. Blocking.
std::expected<worktree::WorktreeLifecycleGuard, std::string> acquire_language_service_workspace_guard(
    AppState& state, std::string const& workspace_path);

}  // namespace ravel::language_services
