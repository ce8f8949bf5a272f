/*
 * Changes a session's user-set attributes in its stored row and, for some of them, in the live
 * record too. Each setter first refuses sessions owned by orchestration, then uses the database,
 * which must be open. The order of the two writes differs: a rename touches the live record first,
 * while the session pin and auto-continue touch it only after the row was updated. The goal
 * functions write the row alone.
 */
#include "session/session_attributes.h"

#include <utility>

#include "app_state/app_state.h"
#include "core/text.h"
#include "session/lock_ranks.h"
#include "session/orchestration_guard.h"
#include "session/session_lifecycle.h"
#include "storage/session_digests.h"
#include "storage/session_store.h"
#include "worktree/worktree_roots.h"

namespace ravel::session {

namespace {

// Applies change to the live record of the session when one is held; the
// table is held for that one write only.
template <class Change>
void update_live_record(AppState& state, std::string const& session_id, Change&& change) {
    // Declared before the lock so that it is destroyed after it, keeping the rank in force for as
    // long as the table is held.
    LockRankScope rank(LockRank::SessionSummaries);
    auto sessions = state.sessions.lock();
    if (auto it = sessions->find(session_id); it != sessions->end()) std::forward<Change>(change)(it->second);
}

}  // namespace

// For example, "  fix login " becomes "fix login", and a string of blanks becomes none. The result
// is a new string because the trimmed view points into the argument.
std::optional<std::string> normalize_goal_summary(std::optional<std::string> const& summary) {
    if (!summary) return std::nullopt;
    std::string_view const trimmed = trim(*summary);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::expected<void, std::string> rename_session(AppState& state, std::string const& session_id,
                                                std::string const& new_name) {
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "renamed"));
    // The live name changes first; a failed row update leaves it changed.
    update_live_record(state, session_id, [&](SessionInfo& info) { info.name = new_name; });
    // The ravel:: prefix selects the storage function of the same name instead of this one.
    if (auto renamed = ravel::rename_session(*state.db, session_id, new_name); !renamed)
        return std::unexpected(renamed.error().message());
    return {};
}

std::expected<void, std::string> set_session_goal(AppState& state, std::string const& session_id,
                                                  std::optional<std::string> const& summary, bool pinned) {
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "renamed"));
    // A blank summary reaches the store as none, and the pin is passed on as given, whether or not
    // there is a goal text.
    if (auto updated = update_session_goal(*state.db, session_id, normalize_goal_summary(summary), pinned); !updated)
        return std::unexpected(updated.error().message());
    return {};
}

std::expected<bool, std::string> refine_session_goal_if_unpinned(AppState& state, std::string const& session_id,
                                                                 std::optional<std::string> const& summary) {
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "renamed"));
    auto refined = ravel::refine_session_goal_if_unpinned(*state.db, session_id, normalize_goal_summary(summary));
    if (!refined) return std::unexpected(refined.error().message());
    // False is a normal answer and not an error: it means that no row was changed.
    return *refined;
}

std::expected<void, std::string> set_session_pinned(AppState& state, std::string const& session_id, bool is_pinned) {
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "pinned"));
    // Claim first (never waits), then the worktree lock (waits); both are
    // released in reverse order on every path once taken.
    LockRankScope claim_rank(LockRank::LifecycleClaim);
    auto claim = claim_session_lifecycle(state, session_id);
    if (!claim) return std::unexpected(std::move(claim.error()));
    LockRankScope worktree_rank(LockRank::WorktreeLifecycle);
    auto worktree_guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!worktree_guard) return std::unexpected(std::move(worktree_guard.error()));

    if (auto pinned = ravel::set_session_pinned(*state.db, session_id, is_pinned); !pinned)
        return std::unexpected(pinned.error().message());
    // Runs with the claim and the worktree lock still held, so both cover the row and the live
    // record together. The session table is locked last, inside them.
    update_live_record(state, session_id, [&](SessionInfo& info) { info.is_pinned = is_pinned; });
    return {};
}

std::expected<void, std::string> set_session_auto_continue(AppState& state, std::string const& session_id,
                                                           bool auto_continue) {
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "mutated"));
    // Unlike pinning, this takes neither the lifecycle claim nor the worktree lock, so a
    // transition in progress does not refuse it.
    if (auto set = ravel::set_session_auto_continue(*state.db, session_id, auto_continue); !set)
        return std::unexpected(set.error().message());
    update_live_record(state, session_id, [&](SessionInfo& info) { info.auto_continue = auto_continue; });
    return {};
}

}  // namespace ravel::session
