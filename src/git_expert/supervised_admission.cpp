#include "git_expert/supervised_admission.h"

#include "app_state/app_state.h"
#include "worktree/integration_guard.h"

namespace ravel::git_expert {

WriteAdmission supervised_admission(AppState& state) {
    return [db = state.db](std::string const& path) -> std::expected<void, std::string> {
        // Without the database ownership cannot be read, and that refuses.
        if (!db) return std::unexpected(std::string("Couldn't inspect supervised integration ownership: no database"));
        return worktree::reject_unsupervised_git_mutation(*db, path);
    };
}

}  // namespace ravel::git_expert
