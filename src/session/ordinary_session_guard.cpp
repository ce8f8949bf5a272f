/*
 * Works out which directories a session uses and refuses a change when supervised integration
 * claims the session or one of those directories. The session id is checked first and the paths
 * after it, and the first refusal or failure ends the check. Each lock is released before the
 * database is read.
 */
#include "session/ordinary_session_guard.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/fs.h"
#include "storage/session_queries.h"
#include "worktree/integration_guard.h"

namespace ravel::session {

std::expected<std::vector<std::string>, std::string> ordinary_session_repository_paths(AppState& state,
                                                                                       std::string const& session_id) {
    std::vector<std::string> paths;
    // The live record is copied out, so the sessions lock is held for the lookup alone.
    std::optional<SessionInfo> live;
    {
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) live = it->second;
    }
    if (live) {
        paths.push_back(live->project_path);
        if (live->workspace_path)
            paths.push_back(*live->workspace_path);
        else if (live->worktree_path)
            paths.push_back(*live->worktree_path);
    } else {
        std::optional<std::string> writer;
        {
            auto registry = state.hidden_session_workspaces.lock();
            if (auto it = registry->find(session_id); it != registry->end()) writer = path_text(it->second);
        }
        // A registry hit is the whole answer: one path, with nothing to sort and no stored row
        // read.
        if (writer) return std::vector<std::string>{*writer};
        auto rows = list_sessions(*state.db);
        if (!rows)
            return std::unexpected(
                fmt::format("Could not resolve durable session repository: {}", rows.error().message()));
        // An id found in no source leaves the list empty, which is not an error; the mutation
        // check then rests on the session id alone.
        for (auto const& row : *rows) {
            if (row.id != session_id) continue;
            paths.push_back(row.project_path);
            if (row.worktree_path) paths.push_back(*row.worktree_path);
            break;
        }
    }
    // std::unique drops only neighbouring repeats, so the sort has to come first. A project path
    // /a with a worktree path /a gives the single entry /a.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

std::expected<void, std::string> reject_ordinary_session_repository_mutation(AppState& state,
                                                                             std::string const& session_id) {
    if (auto session = worktree::reject_unsupervised_session_mutation(*state.db, session_id); !session)
        return std::unexpected(session.error());
    auto paths = ordinary_session_repository_paths(state, session_id);
    if (!paths) return std::unexpected(paths.error());
    for (auto const& path : *paths)
        if (auto refused = worktree::reject_unsupervised_git_mutation(*state.db, path); !refused)
            return std::unexpected(refused.error());
    return {};
}

}  // namespace ravel::session
