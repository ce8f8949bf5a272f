/*
 * Creates, deletes, updates and reads single rows of the sessions table, along with the table that
 * marks failed compactions. Updates go through update_lenient or update_strict, which differ in
 * whether a missing row is an error; mark_session_closed_if_stale runs its own statement because
 * it reports the row count. Reads go through read_row, which turns a missing row into an absent
 * value. Each public function takes the database lock for its whole run, while delete_session_rows
 * works on a connection whose lock the caller already holds. The status, was_open and closed_at
 * columns together describe a session's life, and functions differ in which of them they write.
 */
#include "storage/session_store.h"

#include <fmt/format.h>

#include "core/time_format.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

using storage::exec_statement;
using storage::query_optional;
using storage::worded;

// A lenient single-row update: the number of changed rows is not looked at.
template <class... A>
Result<void> update_lenient(Database& db, std::string_view operation, std::string_view sql, A const&... args) {
    // The lock is held until the function returns. An id that has no row still gives success, so
    // callers that must know the session exists need the strict form.
    auto guard = TRY(db.lock());
    auto changed = exec_statement(guard.conn(), sql, args...);
    if (!changed) return std::unexpected(db_error(operation, changed.error()));
    return {};
}

// A strict single-row update: no changed row means the id has no row.
template <class... A>
Result<void> update_strict(Database& db, std::string_view operation, std::string_view id, std::string_view sql,
                           A const&... args) {
    // The id is passed apart from args because it is used only in the error message; callers must
    // pass it again among args to bind it in the WHERE clause.
    auto guard = TRY(db.lock());
    auto changed = exec_statement(guard.conn(), sql, args...);
    if (!changed) return std::unexpected(db_error(operation, changed.error()));
    // SQLite counts the rows an UPDATE matches, even when the new value equals the old one. Zero
    // therefore means that no row has this id, not that nothing differed, and pinning a session
    // that is already pinned succeeds.
    if (*changed == 0) return std::unexpected(AppError::database(fmt::format("{}: session {} was not found", operation, id)));
    return {};
}

// A single-row reader: a missing row is an absent value.
template <class T, class Map, class... A>
Result<std::optional<T>> read_row(Database& db, std::string_view operation, std::string_view sql, Map&& map,
                                  A const&... args) {
    // Three outcomes stay apart: an error when the lock, the query or the mapping fails, an empty
    // optional when no row matches, and a value otherwise. T may itself be an optional, as in
    // get_cli_session_id, when the column can be NULL.
    auto guard = TRY(db.lock());
    return worded(query_optional<T>(guard.conn(), sql, std::forward<Map>(map), args...), operation);
}

}  // namespace

// ---- creating and deleting rows --------------------------------------------

// A clash on the id updates the existing row in place instead of replacing it:
// a replacing insert deletes the old row first, and the deletion would cascade
// to the session's transcript, changelog and digest. Every column is written,
// so the row reads exactly as a newly inserted one.
Result<void> insert_session(Database& db, NewSession const& s) {
    // The eight inserted columns take the new values through excluded, and the others are reset to
    // fixed ones. A reused id whose old row had was_open 1 and a branch ends with was_open 0 and
    // no branch. A column added to the table must be added to this reset as well, or a reused id
    // would keep the old session's value.
    static constexpr std::string_view kSql =
        "INSERT INTO sessions (id, name, project_path, status, created_at, model, icon_index, agent_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, project_path = excluded.project_path, "
        "status = excluded.status, created_at = excluded.created_at, model = excluded.model, "
        "icon_index = excluded.icon_index, agent_id = excluded.agent_id, reasoning_effort = NULL, "
        "cli_session_id = NULL, closed_at = NULL, was_open = 0, goal_summary = NULL, goal_pinned = 0, "
        "last_finished_at = NULL, last_seen_at = NULL, is_pinned = 0, auto_continue = 0, worktree_path = NULL, "
        "branch = NULL, isolation = 'shared', base_tree_sha = NULL, had_activity = 0, team_run_id = NULL, "
        "team_role = NULL";
    return update_lenient(db, "Insert session failed", kSql, s.id, s.name, s.project_path, s.status, s.created_at,
                          s.model, s.icon_index, s.agent_id);
}

// Takes a connection rather than the Database so that one caller can run it alone and another many
// times in a transaction, each under its own lock. Log and lineage rows are deleted by hand before
// the session row, and lineage goes whichever side of the handover the session was on. The result
// counts only the sessions row, so it is 1 for a stored id and 0 for an unknown one.
sqlite::Result<int> delete_session_rows(sqlite::Connection& conn, std::string_view id) {
    TRY_VOID(exec_statement(conn, "DELETE FROM api_logs WHERE session_id = ?1", id));
    TRY_VOID(exec_statement(conn, "DELETE FROM handover_lineage WHERE source_session_id = ?1 OR target_session_id = ?1",
                            id));
    return exec_statement(conn, "DELETE FROM sessions WHERE id = ?1", id);
}

// The row count is dropped, so deleting an id that has no row succeeds just as it does in the
// lenient updates.
Result<void> delete_session(Database& db, std::string_view id) {
    auto guard = TRY(db.lock());
    return storage::worded_done(delete_session_rows(guard.conn(), id), "Delete session failed");
}

// All the ids are deleted or none are. The total counts the session rows that were really removed:
// for the ids a, b, a with both stored it is 1 + 1 + 0 = 2. An empty span commits an empty
// transaction and returns 0.
Result<std::size_t> delete_sessions(Database& db, std::span<std::string const> ids) {
    auto guard = TRY(db.lock());
    // Declared after guard, so it is destroyed first: on an early return the rollback happens
    // while the lock is still held. Swapping the two would let the rollback run after the lock is
    // released.
    auto tx = sqlite::Transaction::begin(guard.conn(), sqlite::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(db_error("Begin transaction failed", tx.error()));
    std::size_t total = 0;
    for (auto const& id : ids) {
        auto deleted = delete_session_rows(guard.conn(), id);
        if (!deleted) return std::unexpected(db_error("Delete session failed", deleted.error()));  // rolls back
        total += static_cast<std::size_t>(*deleted);
    }
    // The total is returned only once the commit has succeeded, so a caller never gets a count for
    // rows that are still stored.
    if (auto committed = tx->commit(); !committed) return std::unexpected(db_error("Commit failed", committed.error()));
    return total;
}

// ---- updating one row --------------------------------------------------------

Result<void> rename_session(Database& db, std::string_view id, std::string_view name) {
    // The arguments follow the placeholder numbers, with the new value first and the id last, the
    // reverse of the function's own parameters. Both are string views, so swapping them would
    // compile and match the wrong rows.
    return update_lenient(db, "Rename session failed", "UPDATE sessions SET name = ?1 WHERE id = ?2", name, id);
}

// Writes the status alone; was_open and closed_at keep their values. Use update_session_lifecycle
// when the open flag has to change along with the status.
Result<void> update_session_status(Database& db, std::string_view id, std::string_view status) {
    return update_lenient(db, "Update session status failed", "UPDATE sessions SET status = ?1 WHERE id = ?2", status,
                          id);
}

// Both columns change in one statement, so no reader can see the new status with the old flag.
// Being strict, it reports a session that has been deleted in the meantime.
Result<void> update_session_lifecycle(Database& db, std::string_view id, std::string_view status, bool was_open) {
    return update_strict(db, "Update session lifecycle failed", id,
                         "UPDATE sessions SET status = ?1, was_open = ?2 WHERE id = ?3", status, was_open, id);
}

// This flag decides whether list_crashed_sessions and list_was_open_session_ids return the row, so
// a session that ends normally has to have it cleared.
Result<void> set_session_was_open(Database& db, std::string_view id, bool was_open) {
    return update_lenient(db, "Set was_open failed", "UPDATE sessions SET was_open = ?1 WHERE id = ?2", was_open, id);
}

// Only sets the flag; in this store it goes back to 0 when insert_session reuses the id. With the
// flag set, a session meets the activity condition of the resumable listings even when it has no
// stored messages.
Result<void> mark_session_had_activity(Database& db, std::string_view id) {
    return update_lenient(db, "Set had_activity failed", "UPDATE sessions SET had_activity = 1 WHERE id = ?1", id);
}

Result<void> mark_session_seen(Database& db, std::string_view id, std::string_view seen_at) {
    return update_lenient(db, "Mark session seen failed", "UPDATE sessions SET last_seen_at = ?1 WHERE id = ?2",
                          seen_at, id);
}

// The time is stored as given, without comparing it to the one already there, so the last call
// wins. mark_session_seen works the same way on its own column.
Result<void> mark_session_finished(Database& db, std::string_view id, std::string_view finished_at) {
    return update_lenient(db, "Mark session finished failed",
                          "UPDATE sessions SET last_finished_at = ?1 WHERE id = ?2", finished_at, id);
}

// All three columns are written on each call, so an absent path or branch clears the stored one
// instead of keeping it.
Result<void> set_session_worktree(Database& db, std::string_view id, std::string_view isolation,
                                  std::optional<std::string> const& worktree_path,
                                  std::optional<std::string> const& branch) {
    return update_lenient(db, "Set session worktree failed",
                          "UPDATE sessions SET isolation = ?1, worktree_path = ?2, branch = ?3 WHERE id = ?4",
                          isolation, worktree_path, branch, id);
}

// The first value wins: COALESCE keeps a stored hash and uses the argument only while the column
// is NULL. Storing "abc" and then "def" leaves "abc", and the second call still succeeds because
// the row was matched. An absent argument changes nothing.
Result<void> set_session_base_tree_sha(Database& db, std::string_view id,
                                       std::optional<std::string> const& base_tree_sha) {
    return update_strict(db, "Set session base tree failed", id,
                         "UPDATE sessions SET base_tree_sha = COALESCE(base_tree_sha, ?1) WHERE id = ?2", base_tree_sha,
                         id);
}

Result<void> set_cli_session_id(Database& db, std::string_view id, std::string_view cli_session_id) {
    return update_lenient(db, "Set cli_session_id failed", "UPDATE sessions SET cli_session_id = ?1 WHERE id = ?2",
                          cli_session_id, id);
}

// Runs the same statement as set_cli_session_id, but fails when the session has no row, for
// callers that must not lose the id unnoticed.
Result<void> set_cli_session_id_strict(Database& db, std::string_view id, std::string_view cli_session_id) {
    return update_strict(db, "Set cli_session_id failed", id,
                         "UPDATE sessions SET cli_session_id = ?1 WHERE id = ?2", cli_session_id, id);
}

Result<void> set_session_pinned(Database& db, std::string_view id, bool pinned) {
    return update_strict(db, "Set session pinned failed", id, "UPDATE sessions SET is_pinned = ?1 WHERE id = ?2",
                         pinned, id);
}

Result<void> set_session_auto_continue(Database& db, std::string_view id, bool auto_continue) {
    return update_strict(db, "Set session auto_continue failed", id,
                         "UPDATE sessions SET auto_continue = ?1 WHERE id = ?2", auto_continue, id);
}

// An absent model or reasoning effort clears its column, unlike in close_session_with_details,
// where an absent model keeps the stored one. To change just one of the two, pass the other's
// current value as well.
Result<void> set_session_runtime_config_strict(Database& db, std::string_view id,
                                               std::optional<std::string> const& model,
                                               std::optional<std::string> const& reasoning_effort) {
    return update_strict(db, "Set session runtime config failed", id,
                         "UPDATE sessions SET model = ?1, reasoning_effort = ?2 WHERE id = ?3", model,
                         reasoning_effort, id);
}

// The two optional arguments behave differently when absent: the model stays as stored, while
// cli_session_id becomes NULL, which takes the session out of the resumable listings because they
// require that id. Clearing was_open in the same statement keeps the closed session off the crash
// list.
Result<void> close_session_with_details(Database& db, std::string_view id,
                                        std::optional<std::string> const& cli_session_id,
                                        std::optional<std::string> const& model, std::string_view closed_at) {
    return update_lenient(db, "Close session with details failed",
                          "UPDATE sessions SET status = 'closed', cli_session_id = ?1, model = COALESCE(?2, model), "
                          "closed_at = ?3, was_open = 0 WHERE id = ?4",
                          cli_session_id, model, closed_at, id);
}

// The status test sits in the WHERE clause, so check and change are one step. True means this call
// closed the session; false means it was already closed or errored, or has no row. A second call
// returns false and leaves the first closed_at in place. The was_open flag is not touched.
Result<bool> mark_session_closed_if_stale(Database& db, std::string_view id, std::string_view closed_at) {
    auto guard = TRY(db.lock());
    auto changed = exec_statement(guard.conn(),
                                  "UPDATE sessions SET status = 'closed', closed_at = ?1 WHERE id = ?2 AND status NOT "
                                  "IN ('closed', 'errored')",
                                  closed_at, id);
    if (!changed) return std::unexpected(db_error("mark_session_closed_if_stale failed", changed.error()));
    return *changed > 0;
}

// Closes the row whatever its status, so closed_at is overwritten even on a session that was
// already closed. The worktree path and branch stay in the row.
Result<void> retire_duplicate_worktree_owner(Database& db, std::string_view id, std::string_view closed_at) {
    return update_lenient(db, "Retire duplicate worktree owner failed",
                          "UPDATE sessions SET status = 'closed', was_open = 0, closed_at = ?1 WHERE id = ?2",
                          closed_at, id);
}

// ---- reading one row ---------------------------------------------------------

Result<std::optional<std::string>> get_cli_session_id(Database& db, std::string_view id) {
    // The result is an optional inside an optional: the outer one says whether the row exists, the
    // inner one whether the column holds a value.
    auto row = TRY(read_row<std::optional<std::string>>(
        db, "Get cli_session_id failed", "SELECT cli_session_id FROM sessions WHERE id = ?1",
        [](sqlite::Statement const& s) { return storage::read_optional_text(s, 0); }, id));
    // A missing session and a session without a CLI id both come back as an absent value, so
    // callers cannot tell them apart here.
    if (!row) return std::optional<std::string>();
    return std::move(*row);
}

// An absent value means the session has no row, which differs from false, a stored session that is
// not pinned. get_session_auto_continue keeps the same distinction.
Result<std::optional<bool>> get_session_pinned(Database& db, std::string_view id) {
    return read_row<bool>(
        db, "Get session pinned failed", "SELECT is_pinned FROM sessions WHERE id = ?1",
        [](sqlite::Statement const& s) { return storage::read_flag_i64(s, 0); }, id);
}

Result<std::optional<bool>> get_session_auto_continue(Database& db, std::string_view id) {
    return read_row<bool>(
        db, "Get session auto_continue failed", "SELECT auto_continue FROM sessions WHERE id = ?1",
        [](sqlite::Statement const& s) { return storage::read_flag_i64(s, 0); }, id);
}

Result<std::optional<SessionRuntimeConfig>> get_session_runtime_config(Database& db, std::string_view id) {
    // The lambda names its return type because it ends by returning a plain struct while a failed
    // read returns an error; both have to convert to the same result type.
    return read_row<SessionRuntimeConfig>(
        db, "Get session runtime config failed", "SELECT model, reasoning_effort FROM sessions WHERE id = ?1",
        [](sqlite::Statement const& s) -> sqlite::Result<SessionRuntimeConfig> {
            auto model = TRY(storage::read_optional_text(s, 0));
            auto reasoning_effort = TRY(storage::read_optional_text(s, 1));
            return SessionRuntimeConfig{std::move(model), std::move(reasoning_effort)};
        },
        id);
}

Result<std::optional<SessionWorktreeInfo>> get_session_worktree_info(Database& db, std::string_view id) {
    return read_row<SessionWorktreeInfo>(
        db, "Get session worktree info failed",
        "SELECT project_path, worktree_path, branch FROM sessions WHERE id = ?1",
        [](sqlite::Statement const& s) -> sqlite::Result<SessionWorktreeInfo> {
            auto project_path = TRY(storage::read_text(s, 0));
            auto worktree_path = TRY(storage::read_optional_text(s, 1));
            auto branch = TRY(storage::read_optional_text(s, 2));
            return SessionWorktreeInfo{std::move(project_path), std::move(worktree_path), std::move(branch)};
        },
        id);
}

// The reads follow the order of the SELECT, and the struct is filled by position. Several
// neighbouring values share a type, so changing the order in only one of these places would
// compile and put, say, the branch into the worktree path.
Result<std::optional<SessionWorkspaceInfo>> get_session_workspace_info(Database& db, std::string_view id) {
    return read_row<SessionWorkspaceInfo>(
        db, "Get session workspace info failed",
        "SELECT project_path, isolation, worktree_path, branch, base_tree_sha FROM sessions WHERE id = ?1",
        [](sqlite::Statement const& s) -> sqlite::Result<SessionWorkspaceInfo> {
            auto project_path = TRY(storage::read_text(s, 0));
            auto isolation = TRY(storage::read_text(s, 1));
            auto worktree_path = TRY(storage::read_optional_text(s, 2));
            auto branch = TRY(storage::read_optional_text(s, 3));
            auto base_tree_sha = TRY(storage::read_optional_text(s, 4));
            return SessionWorkspaceInfo{std::move(project_path), std::move(isolation), std::move(worktree_path),
                                        std::move(branch), std::move(base_tree_sha)};
        },
        id);
}

// Cycles through 0 to 9 by the number of stored sessions: with 23 rows the next index is 3.
// Deleting sessions lowers the count, so an index can come up again early. COUNT(*) yields a row
// even for an empty table, which gives 0, and the remainder always fits the narrower type.
Result<std::int32_t> get_next_icon_index(Database& db) {
    auto count = TRY(read_row<std::int64_t>(db, "Count failed", "SELECT COUNT(*) FROM sessions",
                                            [](sqlite::Statement const& s) { return storage::read_i64(s, 0); }));
    return static_cast<std::int32_t>(count.value_or(0) % 10);
}

// ---- the failed-compaction marker --------------------------------------------

Result<void> mark_codex_compaction_failed(Database& db, std::string_view id) {
    return update_lenient(db, "Mark codex compaction failed",
                          "INSERT OR REPLACE INTO codex_compaction_failed (session_id, marked_at) VALUES (?1, ?2)", id,
                          rfc3339_utc());
}

// Only the presence of a marker row matters; the stored time is not looked at. An unknown session
// gives false, not an error.
Result<bool> is_codex_compaction_failed(Database& db, std::string_view id) {
    auto count = TRY(read_row<std::int64_t>(
        db, "Query codex compaction failed", "SELECT COUNT(*) FROM codex_compaction_failed WHERE session_id = ?1",
        [](sqlite::Statement const& s) { return storage::read_i64(s, 0); }, id));
    return count.value_or(0) > 0;
}

}  // namespace ravel
