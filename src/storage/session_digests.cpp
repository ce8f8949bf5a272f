/*
 * Reads and writes a session's goal and its digest, each function with one statement under the
 * database lock. The goal lives in the session's own row, so writing it can only change a session
 * that exists, whereas the digest has its own table and is inserted when absent. The pinned flag
 * links the two goal writers: update_session_goal sets it, and refine_session_goal_if_unpinned
 * gives way to it.
 */
#include "storage/session_digests.h"

#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

using storage::worded;

Result<std::optional<std::string>> get_session_goal(Database& db, std::string_view session_id) {
    auto guard = TRY(db.lock());
    // The nested optional keeps two cases apart: the outer one is empty when there is no such
    // session, the inner one when goal_summary is NULL.
    auto goal = TRY(worded(storage::query_optional<std::optional<std::string>>(
                               guard.conn(), "SELECT goal_summary FROM sessions WHERE id = ?1",
                               [](sqlite::Statement const& s) { return storage::read_optional_text(s, 0); }, session_id),
                           "Load session goal failed"));
    // Both cases end as an empty optional for the caller.
    if (!goal) return std::optional<std::string>();
    return std::move(*goal);
}

Result<void> update_session_goal(Database& db, std::string_view session_id, std::optional<std::string> const& summary,
                                 bool pinned) {
    auto guard = TRY(db.lock());
    // Writes whatever the old flag was, so this is also the way to unpin a goal. An empty summary
    // is stored as NULL.
    return storage::worded_done(storage::exec_statement(guard.conn(),
                                          "UPDATE sessions SET goal_summary = ?1, goal_pinned = ?2 WHERE id = ?3",
                                          summary, pinned, session_id),
                  "Update session goal failed");
}

Result<bool> refine_session_goal_if_unpinned(Database& db, std::string_view session_id,
                                             std::optional<std::string> const& summary) {
    auto guard = TRY(db.lock());
    // The flag is tested inside the UPDATE itself, so no other writer can pin the goal between a
    // check and the write.
    auto changed = TRY(worded(
        storage::exec_statement(guard.conn(),
                                "UPDATE sessions SET goal_summary = ?1, goal_pinned = 0 WHERE id = ?2 AND goal_pinned = 0",
                                summary, session_id),
        "Refine session goal failed"));
    // SQLite counts matched rows even if the text stays the same, so a refinement to an equal goal
    // is still true. A pinned goal and a missing session both give false.
    return changed != 0;
}

Result<std::optional<SessionDigestRow>> get_session_digest(Database& db, std::string_view session_id) {
    auto guard = TRY(db.lock());
    return worded(storage::query_optional<SessionDigestRow>(
                      guard.conn(),
                      "SELECT session_id, digest, updated_at, last_turn_index FROM session_digests WHERE session_id = ?1",
                      [](sqlite::Statement const& s) -> sqlite::Result<SessionDigestRow> {
                          // The indices follow the column order of the SELECT above; change both
                          // together.
                          SessionDigestRow row;
                          row.session_id = TRY(storage::read_text(s, 0));
                          row.digest = TRY(storage::read_text(s, 1));
                          row.updated_at = TRY(storage::read_text(s, 2));
                          row.last_turn_index = TRY(storage::read_i32(s, 3));
                          return row;
                      },
                      session_id),
                  "Load session digest failed");
}

Result<void> upsert_session_digest(Database& db, std::string_view session_id, std::string_view digest,
                                   std::string_view updated_at, std::int32_t last_turn_index) {
    auto guard = TRY(db.lock());
    // The update reuses the bound parameters, so an insert and an overwrite store the same values.
    return storage::worded_done(storage::exec_statement(
                      guard.conn(),
                      "INSERT INTO session_digests (session_id, digest, updated_at, last_turn_index) VALUES (?1, ?2, "
                      "?3, ?4) ON CONFLICT(session_id) DO UPDATE SET digest = ?2, updated_at = ?3, last_turn_index = ?4",
                      session_id, digest, updated_at, last_turn_index),
                  "Upsert session digest failed");
}

}  // namespace ravel
