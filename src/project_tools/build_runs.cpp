#include "project_tools/build_runs.h"

#include <memory>
#include <utility>
#include <vector>

#include <algorithm>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "process/absence_proofs.h"
#include "worktree/integration_guard.h"
#include "worktree/repository_identity.h"

namespace ravel {

std::expected<void, std::string> close_builds_for_session_or_worktree(AppState& state, std::string const& session_id,
                                                                      std::optional<std::string> const& checkout) {
    std::vector<std::pair<std::string, std::shared_ptr<BuildRun>>> selected = state.build_runs.with([&](auto& runs) {
        std::vector<std::pair<std::string, std::shared_ptr<BuildRun>>> out;
        for (auto const& [id, run] : runs) {
            if (!run) continue;
            bool const of_session = run->session_id && *run->session_id == session_id;
            bool const in_checkout = checkout && worktree::path_is_same_or_descendant(run->cwd, *checkout);
            if (of_session || in_checkout) out.emplace_back(id, run);
        }
        return out;
    });
    std::optional<std::string> first_failure;
    for (auto const& [id, run] : selected) {
        std::expected<void, std::string> stopped =
            run->shutdown_group ? run->shutdown_group()
                                : std::unexpected(std::string("the build has no process-group shutdown"));
        if (!stopped) {
            if (!first_failure) first_failure = stopped.error();
            continue;
        }
        state.build_runs.with([&](auto& runs) {
            auto it = runs.find(id);
            if (it != runs.end() && it->second == run) runs.erase(it);
        });
    }
    if (first_failure) return std::unexpected(*first_failure);
    return {};
}

std::expected<void, std::string> reject_workspace_build_writers(AppState& state, std::string const& session_id,
                                                                std::string const& checkout) {
    auto scope = pid_tracker::workspace_path_for_proof(checkout);
    if (!scope) return std::unexpected(fmt::format("Could not resolve build cleanup scope: {}", scope.error().message()));
    // Every run still in the map is running: a finished run leaves it.
    auto writers = state.build_runs.with([&](auto const& runs) -> std::expected<std::vector<std::string>, std::string> {
        std::vector<std::string> out;
        for (auto const& [id, run] : runs) {
            if (!run) continue;
            auto workspace = pid_tracker::workspace_path_for_proof(run->cwd);
            if (!workspace)
                return std::unexpected(fmt::format("Could not verify running build {} workspace {}: {}", id, run->cwd,
                                                   workspace.error().message()));
            bool const of_session = run->session_id && *run->session_id == session_id;
            bool const overlaps = worktree::same_path_components(*workspace, *scope) ||
                                  worktree::has_path_prefix(*workspace, *scope) ||
                                  worktree::has_path_prefix(*scope, *workspace);
            if (of_session || overlaps)
                out.push_back(fmt::format("{} (session {}, cwd {})", id, run->session_id.value_or("none"), run->cwd));
        }
        return out;
    });
    if (!writers) return std::unexpected(writers.error());
    if (writers->empty()) return {};
    std::sort(writers->begin(), writers->end());
    return std::unexpected(fmt::format("A running build can still write this checkout: {}", join(*writers, ", ")));
}

}  // namespace ravel
