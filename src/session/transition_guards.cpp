/*
 * Runs a session lifecycle change only after a fixed sequence of refusals and locks has been
 * passed. The first step that fails returns its own error text and the body never starts. The
 * guards are locals of one function, so the order of their declarations also fixes the order of
 * release.
 */
#include "session/transition_guards.h"

#include <utility>

#include "app_state/app_state.h"
#include "session/lock_ranks.h"
#include "session/orchestration_guard.h"
#include "session/ordinary_session_guard.h"
#include "session/session_lifecycle.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_roots.h"

namespace ravel::session {

std::expected<void, std::string> run_session_transition(AppState& state, std::string const& session_id,
                                                        std::string_view action, RepositoryCheck check,
                                                        std::function<std::expected<void, std::string>()> const& body) {
    if (auto refused = reject_orchestration_owned_session(state, session_id, action); !refused) return refused;
    // Declared before the claim it covers, so it is destroyed after it; the worktree lock below is
    // paired with its rank scope in the same way.
    LockRankScope claim_rank(LockRank::LifecycleClaim);
    auto claim = claim_session_lifecycle(state, session_id);
    if (!claim) return std::unexpected(std::move(claim.error()));
    LockRankScope worktree_rank(LockRank::WorktreeLifecycle);
    auto worktree_guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!worktree_guard) return std::unexpected(std::move(worktree_guard.error()));

    if (check == RepositoryCheck::OrdinarySession) {
        if (auto allowed = reject_ordinary_session_repository_mutation(state, session_id); !allowed) return allowed;
    } else {
        // This check needs a database reference, so a missing database is refused before the
        // dereference.
        if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
        if (auto allowed = worktree::reject_unsupervised_session_mutation(*state.db, session_id); !allowed)
            return allowed;
    }
    return body();
}

}  // namespace ravel::session
