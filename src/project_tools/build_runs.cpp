#include "project_tools/build_runs.h"

#include <memory>
#include <utility>
#include <vector>

#include "app_state/app_state.h"
#include "worktree/integration_guard.h"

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

}  // namespace ravel
