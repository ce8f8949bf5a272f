/*
 * Lists the sessions that a crash left open and closes them once they are acknowledged. Listing
 * also writes: it clears the open mark of unused sessions and retires duplicate owners of a
 * worktree before it builds the history entries. Acknowledging and the stale close ask the
 * orchestration guard about the ids first. All three hold the worktree lifecycle guard while they
 * change rows; dedup_recovery_worktree_owners takes no guard itself and is called by the listing
 * under its guard.
 */
#include "session/crash_list.h"

#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "session/lock_ranks.h"
#include "session/orchestration_guard.h"
#include "storage/session_queries.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_roots.h"

namespace ravel::session {

namespace {

// The order in which twins owning one recovery worktree are kept: stored
// messages first, then the latest seen, finished and created times (each
// compared as text; a present time beats a missing one).
auto recovery_owner_rank(PersistedSession const& row) {
    // The tuple holds references into the row and must not outlive it. As true sorts above false,
    // a row with stored messages beats one without, even if the other was seen later.
    return std::tie(row.has_stored_messages, row.last_seen_at, row.last_finished_at, row.created_at);
}

// Neither a transcript nor any activity: a session started and never used.
bool is_empty_placeholder(PersistedSession const& row) { return !row.has_stored_messages && !row.had_activity; }

// An empty token counts as none. The listing relies on this test when it dereferences
// cli_session_id further down.
bool has_resume_token(PersistedSession const& row) { return row.cli_session_id && !row.cli_session_id->empty(); }

}  // namespace

void dedup_recovery_worktree_owners(AppState& state, std::vector<PersistedSession>& rows, SystemTime now) {
    // Groups row indexes by trimmed path and branch, so "/w/a " and "/w/a" on the same branch are
    // one worktree. Rows without worktree isolation, a path or a branch join no group and are
    // never retired.
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> owners;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& row = rows[i];
        if (row.isolation != "worktree" || !row.worktree_path || !row.branch) continue;
        std::string_view const path = trim(*row.worktree_path);
        std::string_view const branch = trim(*row.branch);
        if (path.empty() || branch.empty()) continue;
        owners[{std::string(path), std::string(branch)}].push_back(i);
    }
    // Rows are only marked here and removed at the end, because the groups refer to them by index.
    std::vector<bool> retired(rows.size(), false);
    bool any = false;
    for (auto const& [key, members] : owners) {
        if (members.size() < 2) continue;
        std::size_t kept = members.front();
        for (std::size_t i : members)
            if (recovery_owner_rank(rows[i]) >= recovery_owner_rank(rows[kept])) kept = i;  // later wins a tie
        for (std::size_t i : members) {
            if (i == kept) continue;
            retired[i] = true;
            any = true;
        }
    }
    // Without duplicates the rows stay as they are and the database is not written.
    if (!any) return;

    std::string const closed_at = rfc3339_millis_utc(now);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!retired[i]) continue;
        auto const& row = rows[i];
        if (auto done = retire_duplicate_worktree_owner(*state.db, row.id, closed_at); done) {
            spdlog::info(
                "[list_crashed_sessions] retired duplicate worktree owner id={} name={} branch={} — kept the twin "
                "with the live transcript",
                row.id, debug_quote(row.name), optional_debug_form(row.branch));
        } else {
            spdlog::warn("[list_crashed_sessions] failed to retire duplicate worktree owner {}: {}", row.id,
                         done.error().message());
        }
    }
    // A row whose retirement failed keeps its open mark; the next listing
    // looks at it again.
    std::vector<PersistedSession> remaining;
    // Built from the unmarked rows in their old order, so retiring twins does not reorder the
    // listing.
    remaining.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!retired[i]) remaining.push_back(std::move(rows[i]));
    rows = std::move(remaining);
}

std::expected<std::vector<SessionHistoryEntry>, std::string> list_crashed_sessions(AppState& state, SystemTime now) {
    // Declared before the guard and therefore destroyed after it, so the rank scope spans the
    // whole time the guard is held.
    LockRankScope rank(LockRank::WorktreeLifecycle);
    auto worktree_guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!worktree_guard) return std::unexpected(std::move(worktree_guard.error()));

    // The ravel:: prefix selects the query that takes the database, not this function of the same
    // name.
    auto crashed = ravel::list_crashed_sessions(*state.db);
    if (!crashed) return std::unexpected(crashed.error().message());
    auto rows = retain_generic_sessions(state, std::move(*crashed));
    if (!rows) return std::unexpected(std::move(rows.error()));

    std::vector<PersistedSession> resumable;
    for (auto& row : *rows) {
        // There is nothing to resume in such a row, so its open mark is cleared. If clearing
        // fails, the row is still left out of this listing.
        if (is_empty_placeholder(row)) {
            if (auto cleared = set_session_was_open(*state.db, row.id, false); cleared)
                spdlog::info("[list_crashed_sessions] skipping + cleaning empty placeholder id={} name={}", row.id,
                             debug_quote(row.name));
            else
                spdlog::warn("[list_crashed_sessions] failed to clear was_open for empty placeholder {}: {}", row.id,
                             cleared.error().message());
            continue;
        }
        // Such a row has messages or activity, so unlike a placeholder it keeps its open mark and
        // is only left out of the result.
        if (!has_resume_token(row)) {
            spdlog::info("[list_crashed_sessions] skipping session with no resume token id={} name={} (was_open kept)",
                         row.id, debug_quote(row.name));
            continue;
        }
        resumable.push_back(std::move(row));
    }
    // Runs after the token filter, so a twin that cannot be resumed never displaces one that can.
    dedup_recovery_worktree_owners(state, resumable, now);

    std::vector<SessionHistoryEntry> out;
    out.reserve(resumable.size());
    for (auto const& row : resumable) {
        RecentChangelogHeadlines summary = changelog_summary_or_empty(state, row.id);
        spdlog::info(
            "[list_crashed_sessions] entry id={} name={} project_path={} cli_session_id={} had_activity={} "
            "has_stored_messages={}",
            row.id, debug_quote(row.name), debug_quote(row.project_path), *row.cli_session_id, row.had_activity,
            row.has_stored_messages);
        // A row without a close time is listed under its creation time.
        out.push_back(history_entry_from_row(row, row.closed_at.value_or(row.created_at), *row.cli_session_id,
                                             std::move(summary)));
    }
    return out;
}

std::expected<void, std::string> acknowledge_crashed_sessions_inner(AppState& state,
                                                                    std::vector<std::string> const& session_ids,
                                                                    SystemTime now) {
    // Every id is vetted before anything changes.
    for (auto const& id : session_ids)
        TRY_VOID(reject_orchestration_owned_session(state, id, "acknowledged through crash recovery"));

    LockRankScope rank(LockRank::WorktreeLifecycle);
    auto worktree_guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!worktree_guard) return std::unexpected(std::move(worktree_guard.error()));

    // One reading of the clock; each later id one millisecond later, so the
    // given order is the order of the close times.
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < session_ids.size(); ++i) {
        std::string const& id = session_ids[i];
        // With now at 12:00:00.000, the first id gets .000 and the third, with i = 2, gets .002.
        std::string const closed_at = rfc3339_millis_utc(now + std::chrono::milliseconds(i));
        // A success holding false means that no row was promoted; it is not counted as a failure,
        // and the open mark is still cleared below.
        auto promoted = mark_session_closed_if_stale(*state.db, id, closed_at);
        if (!promoted) {
            spdlog::warn("Failed to promote stale session {}: {}", id, promoted.error().message());
            failures.push_back(fmt::format("{}: {}", id, promoted.error().message()));
        } else if (*promoted) {
            spdlog::info("[acknowledge_crashed_sessions] Promoted {} to closed for Resume list", id);
        }
        // Attempted even when the promotion failed, so one id can add two entries to the failures.
        if (auto cleared = set_session_was_open(*state.db, id, false); !cleared) {
            spdlog::warn("Failed to clear was_open for {}: {}", id, cleared.error().message());
            failures.push_back(fmt::format("{}: {}", id, cleared.error().message()));
        }
    }
    // Reported only after every id has been tried: an error here does not undo the ids that
    // succeeded.
    if (!failures.empty())
        return std::unexpected(
            fmt::format("Failed to acknowledge one or more recovered sessions: {}", join(failures, "; ")));
    return {};
}

std::expected<bool, std::string> mark_session_closed_if_stale_inner(AppState& state, std::string const& session_id,
                                                                    std::string const& closed_at) {
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "closed as stale"));
    LockRankScope rank(LockRank::WorktreeLifecycle);
    auto worktree_guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!worktree_guard) return std::unexpected(std::move(worktree_guard.error()));
    // Asked while the lifecycle guard is held, so other holders of that guard cannot change the
    // answer between this check and the close.
    TRY_VOID(worktree::reject_unsupervised_session_mutation(*state.db, session_id));
    auto closed = mark_session_closed_if_stale(*state.db, session_id, closed_at);
    if (!closed) return std::unexpected(closed.error().message());
    // False is a success too: the call went through but did not close the session.
    return *closed;
}

}  // namespace ravel::session
