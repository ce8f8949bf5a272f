/*
 * Turns a session id into a checked canonical workspace, and a relative document path into a file
 * URI inside it. The context made by the first step supplies the root for the second. A separate
 * function takes the worktree lifecycle guard for a workspace path.
 */
#include "language_services/workspace_context.h"

#include <system_error>

#include "app_state/app_state.h"
#include "core/text.h"
#include "language_services/document_uris.h"
#include "worktree/integration_guard.h"

namespace ravel::language_services {

namespace fs = std::filesystem;

std::string select_workspace_root(SessionInfo const& session) {
    if (session.isolation == "worktree") {
        // A path that is present but empty is still chosen here; workspace_context then refuses
        // it.
        if (session.workspace_path) return *session.workspace_path;
        if (session.worktree_path) return *session.worktree_path;
    }
    return session.project_path;
}

std::expected<WorkspaceContext, std::string> workspace_context(AppState& state, std::string const& session_id) {
    // Only the test trims: the lookup below uses the id as sent, so surrounding spaces make it a
    // different id.
    if (trim(session_id).empty()) return std::unexpected(std::string("Session id is required"));
    std::optional<std::string> root;
    {
        // The root is copied out in this scope so that the file system calls below run without the
        // sessions lock.
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) root = select_workspace_root(it->second);
    }
    if (!root) return std::unexpected(std::string("Session not found"));
    std::error_code ec;
    if (root->empty() || !fs::is_directory(*root, ec))
        return std::unexpected(std::string("Session workspace is not an existing directory"));
    // Resolving symbolic links gives sessions that reach one directory by different paths the same
    // key.
    fs::path canonical = fs::canonical(*root, ec);
    if (ec) return std::unexpected("Cannot resolve session workspace: " + os_error_text(ec));
    // Must come before canonical is moved into the result.
    std::string key = utf8_lossy(canonical.native());
    return WorkspaceContext{session_id, std::move(canonical), std::move(key)};
}

std::expected<std::string, std::string> resolve_document(std::string const& relative_path,
                                                         WorkspaceContext const& context) {
    auto normalised = validate_relative_path(relative_path);
    if (!normalised) return std::unexpected(normalised.error());
    auto resolved = resolve_inside_workspace(context.workspace_path, *normalised);
    if (!resolved) return std::unexpected(resolved.error());
    return path_to_file_uri(*resolved);
}

std::expected<worktree::WorktreeLifecycleGuard, std::string> acquire_language_service_workspace_guard(
    AppState& state, std::string const& workspace_path) {
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(guard.error());
    // Checked with the guard already held; a refusal returns early and destroys the guard.
    if (auto allowed = worktree::reject_unsupervised_git_mutation(*state.db, workspace_path); !allowed)
        return std::unexpected(allowed.error());
    return std::move(*guard);
}

}  // namespace ravel::language_services
