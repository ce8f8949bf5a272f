/*
 * Builds the lists of closed sessions that can be resumed, either the recent ones or those of one
 * project. Both listings query the database with a bounded limit and pass the outcome, error
 * included, to history_entries, which filters the rows, drops those without a CLI session id or
 * close time, and adds a changelog summary to each remaining one. A failed query or filter fails
 * the listing; a failed summary only leaves its entry without headlines.
 */
#include "session/resumable_history.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "session/orchestration_guard.h"
#include "storage/session_queries.h"

namespace ravel::session {

namespace {

constexpr std::int32_t kDefaultProjectHistoryLimit = 20;

// Which listing a history is built for; only the project's listing logs its
// entries.
enum class HistoryListing { Recent, Project };

std::expected<std::vector<SessionHistoryEntry>, std::string> history_entries(
    AppState& state, Result<std::vector<PersistedSession>> candidates, HistoryListing listing) {
    if (!candidates) return std::unexpected(candidates.error().message());
    // The filter runs after the database's limit: fewer entries may come back.
    auto rows = retain_generic_sessions(state, std::move(*candidates));
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<SessionHistoryEntry> out;
    // An upper bound, as the loop may skip rows.
    out.reserve(rows->size());
    for (auto const& row : *rows) {
        // A row still open without a close time belongs to the crash list.
        if (!row.cli_session_id || !row.closed_at) continue;
        if (listing == HistoryListing::Project)
            spdlog::info("[list_session_history] session={} name={} has_stored_messages={} closed_at={}", row.id,
                         row.name, row.has_stored_messages, *row.closed_at);
        // Both optionals were checked above, so they can be dereferenced here. The summary is
        // queried once per kept row, so the number of queries grows with the length of the
        // listing.
        out.push_back(history_entry_from_row(row, *row.closed_at, *row.cli_session_id,
                                             changelog_summary_or_empty(state, row.id)));
    }
    return out;
}

}  // namespace

// closed_at and cli_session_id come as plain strings because the row holds them as optionals; the
// caller settles that they exist.
SessionHistoryEntry history_entry_from_row(PersistedSession const& row, std::string closed_at,
                                           std::string cli_session_id, RecentChangelogHeadlines summary) {
    SessionHistoryEntry e;
    e.session_id = row.id;
    e.name = row.name;
    e.project_path = row.project_path;
    e.model = row.model;
    e.closed_at = std::move(closed_at);
    e.cli_session_id = std::move(cli_session_id);
    e.icon_index = row.icon_index;
    e.recent_headlines = std::move(summary.headlines);
    e.changelog_entry_count = summary.total;
    e.has_stored_messages = row.has_stored_messages;
    e.agent_id = row.agent_id;
    e.goal_summary = row.goal_summary;
    e.goal_pinned = row.goal_pinned;
    e.is_pinned = row.is_pinned;
    e.auto_continue = row.auto_continue;
    e.last_finished_at = row.last_finished_at;
    e.last_seen_at = row.last_seen_at;
    e.isolation = row.isolation;
    e.worktree_path = row.worktree_path;
    e.branch = row.branch;
    e.base_tree_sha = row.base_tree_sha;
    e.team_role = row.team_role;
    return e;
}

RecentChangelogHeadlines changelog_summary_or_empty(AppState& state, std::string const& session_id) {
    // An error from this query becomes an empty summary, so callers cannot tell it from a session
    // without changelog entries.
    auto summary = recent_changelog_headlines(*state.db, session_id, kHistoryHeadlineCount);
    return summary ? std::move(*summary) : RecentChangelogHeadlines{};
}

// Out-of-range limits are adjusted, not refused: 0 and -5 give 1, and 500 gives 100.
std::int32_t clamp_history_limit(std::int32_t limit) { return std::clamp(limit, 1, 100); }

std::expected<std::vector<SessionHistoryEntry>, std::string> list_recent_sessions(AppState& state, std::int32_t limit) {
    return history_entries(state, list_recent_closed_sessions(*state.db, clamp_history_limit(limit)),
                           HistoryListing::Recent);
}

std::expected<std::vector<SessionHistoryEntry>, std::string> list_session_history(AppState& state,
                                                                                  std::string const& project_path,
                                                                                  std::optional<std::int32_t> limit) {
    // Only a missing limit gives the default of 20; an explicit 0 is clamped to 1.
    std::int32_t const effective = limit ? clamp_history_limit(*limit) : kDefaultProjectHistoryLimit;
    return history_entries(state, list_closed_sessions_for_project(*state.db, project_path, effective),
                           HistoryListing::Project);
}

}  // namespace ravel::session
