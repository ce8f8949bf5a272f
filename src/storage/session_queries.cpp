/*
 * Builds the session listings by joining a fixed select list with a WHERE, ORDER BY and LIMIT
 * tail, then turns each result row into a PersistedSession by column position. The listings of
 * whole sessions go through list_persisted, which takes the database lock, runs the query and
 * hands each row to persisted_session_from_row. The id listing and the closing of orphaned rows
 * take the lock themselves and run their own SQL. The was_open flag ties the functions together:
 * the crash list selects on it, the resumable lists accept it in place of a closed status, and the
 * orphan close leaves flagged rows alone.
 */
#include "storage/session_queries.h"

#include <string>
#include <type_traits>

#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

using storage::read_flag_i32;
using storage::read_optional_text;
using storage::read_text;

// The select list every session listing begins with; its 23 expressions are
// read by position.
constexpr std::string_view kSelectList =
    "SELECT s.id, s.name, s.project_path, s.status, s.created_at, s.model, s.icon_index, s.cli_session_id, "
    "s.closed_at, EXISTS(SELECT 1 FROM session_messages sm WHERE sm.session_id = s.id), s.agent_id, "
    "s.goal_summary, s.goal_pinned, s.last_finished_at, s.last_seen_at, s.isolation, s.worktree_path, s.branch, "
    "s.had_activity, s.is_pinned, s.base_tree_sha, s.auto_continue, s.team_role FROM sessions s";

// Differs from kSelectList only in the alias on the tenth expression. Rows are read by position,
// so the alias has no effect on the mapping, but a column added to or moved in one list must
// change in the other and in persisted_session_from_row too.
constexpr std::string_view kSelectListNamedExists =
    "SELECT s.id, s.name, s.project_path, s.status, s.created_at, s.model, s.icon_index, s.cli_session_id, "
    "s.closed_at, EXISTS(SELECT 1 FROM session_messages sm WHERE sm.session_id = s.id) AS has_msgs, s.agent_id, "
    "s.goal_summary, s.goal_pinned, s.last_finished_at, s.last_seen_at, s.isolation, s.worktree_path, s.branch, "
    "s.had_activity, s.is_pinned, s.base_tree_sha, s.auto_continue, s.team_role FROM sessions s";

// Listings move rows into their vector; a copy there would cost per row.
static_assert(std::is_nothrow_move_constructible_v<PersistedSession>);

// The numbers are zero-based positions in the select list, so s.id is 0, the EXISTS test is 9 and
// s.team_role is 22. The first read that fails ends the mapping with its error, and no half-filled
// session is returned.
sqlite::Result<PersistedSession> persisted_session_from_row(sqlite::Statement const& s) {
    PersistedSession p;
    p.id = TRY(read_text(s, 0));
    p.name = TRY(read_text(s, 1));
    p.project_path = TRY(read_text(s, 2));
    p.status = TRY(read_text(s, 3));
    p.created_at = TRY(read_text(s, 4));
    p.model = TRY(read_optional_text(s, 5));
    p.icon_index = TRY(storage::read_i32(s, 6));
    p.cli_session_id = TRY(read_optional_text(s, 7));
    p.closed_at = TRY(read_optional_text(s, 8));
    p.has_stored_messages = TRY(read_flag_i32(s, 9));
    p.agent_id = TRY(read_text(s, 10));
    p.goal_summary = TRY(read_optional_text(s, 11));
    p.goal_pinned = TRY(read_flag_i32(s, 12));
    p.last_finished_at = TRY(read_optional_text(s, 13));
    p.last_seen_at = TRY(read_optional_text(s, 14));
    p.isolation = TRY(read_text(s, 15));
    p.worktree_path = TRY(read_optional_text(s, 16));
    p.branch = TRY(read_optional_text(s, 17));
    p.had_activity = TRY(read_flag_i32(s, 18));
    p.is_pinned = TRY(read_flag_i32(s, 19));
    p.base_tree_sha = TRY(read_optional_text(s, 20));
    p.auto_continue = TRY(read_flag_i32(s, 21));
    p.team_role = TRY(read_optional_text(s, 22));
    return p;
}

// The tail is appended directly after "sessions s", so rest has to begin with a space. The args
// fill ?1, ?2 and so on in the order given. The guard lives until the function returns, which
// keeps the lock held while the rows are being read.
template <class... A>
Result<std::vector<PersistedSession>> list_persisted(Database& db, std::string_view select_list,
                                                     std::string_view rest, A const&... args) {
    auto guard = TRY(db.lock());
    std::string sql(select_list);
    sql += rest;
    return storage::list_rows<PersistedSession>(guard.conn(), sql, persisted_session_from_row, args...);
}

}  // namespace

Result<std::vector<PersistedSession>> list_sessions(Database& db) {
    return list_persisted(db, kSelectList, " ORDER BY s.created_at DESC");
}

Result<std::vector<PersistedSession>> list_crashed_sessions(Database& db) {
    // The IS NULL test is needed because NULL <> 'worker' gives NULL in SQL, which WHERE treats as
    // not true; without it, sessions that have no team role would drop out of the list.
    return list_persisted(db, kSelectList,
                          " WHERE s.was_open = 1 AND (s.team_role IS NULL OR s.team_role <> 'worker') "
                          "ORDER BY s.created_at ASC");
}

Result<std::vector<PersistedSession>> list_recent_closed_sessions(Database& db, std::int32_t limit) {
    // A row that is still open may have no closed_at, so its created_at takes that place in the
    // order. For example, an open session created at 10:00 sorts between sessions closed at 11:00
    // and at 09:00.
    return list_persisted(db, kSelectListNamedExists,
                          " WHERE (s.status = 'closed' OR s.was_open = 1) AND s.cli_session_id IS NOT NULL AND "
                          "(s.had_activity = 1 OR EXISTS(SELECT 1 FROM session_messages sm WHERE sm.session_id = "
                          "s.id)) ORDER BY COALESCE(s.closed_at, s.created_at) DESC LIMIT ?1",
                          limit);
}

Result<std::vector<PersistedSession>> list_closed_sessions_for_project(Database& db, std::string_view project_path,
                                                                       std::int32_t limit) {
    // The conditions and order match list_recent_closed_sessions, so a change to what counts as
    // resumable belongs in both. The path is ?1 here, which moves the limit to ?2.
    return list_persisted(db, kSelectList,
                          " WHERE s.project_path = ?1 AND (s.status = 'closed' OR s.was_open = 1) AND "
                          "s.cli_session_id IS NOT NULL AND (s.had_activity = 1 OR EXISTS(SELECT 1 FROM "
                          "session_messages sm WHERE sm.session_id = s.id)) ORDER BY COALESCE(s.closed_at, "
                          "s.created_at) DESC LIMIT ?2",
                          project_path, limit);
}

Result<std::vector<std::string>> list_was_open_session_ids(Database& db) {
    auto guard = TRY(db.lock());
    return storage::list_rows<std::string>(guard.conn(), "SELECT id FROM sessions WHERE was_open = 1 ORDER BY created_at ASC",
                                           [](sqlite::Statement const& s) { return read_text(s, 0); });
}

// Rows with was_open set are skipped, so list_crashed_sessions returns the same sessions whether
// it runs before or after this. Finding nothing to close is a success with 0, and a repeated call
// finds nothing because the closed rows no longer say "connected".
Result<std::size_t> close_orphaned_connected_sessions(Database& db, std::string_view closed_at) {
    auto guard = TRY(db.lock());
    auto changed = storage::exec_statement(
        guard.conn(), "UPDATE sessions SET status = 'closed', closed_at = ?1 WHERE status = 'connected' AND was_open = 0",
        closed_at);
    if (!changed) return std::unexpected(db_error("close_orphaned_connected_sessions failed", changed.error()));
    return static_cast<std::size_t>(*changed);
}

}  // namespace ravel
