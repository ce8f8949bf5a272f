/*
 * Writes and reads the journal rows of a Team run, one statement per call under the database lock.
 * The caller supplies the id and the timestamp, and these two alone fix the order in which the
 * journal is read back.
 */
#include "storage/team_events.h"

#include "core/random.h"
#include "storage/row_reader.h"
#include "storage/statements.h"
#include "storage/team_sql.h"

namespace ravel::storage {

// The id is random and says nothing about creation order, so events with the same timestamp are
// listed in a stable but arbitrary order.
std::string new_team_event_id() { return "te_" + uuid_v4_simple(); }

// Writing an id a second time replaces the earlier row whole, including its run, time and payload,
// instead of failing or adding a duplicate.
Result<void> insert_team_event(Database& db, std::string_view id, std::string_view run_id, std::int64_t ts_ms,
                               std::string_view kind, std::optional<std::string_view> actor_session_id,
                               std::string_view payload_json) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "INSERT OR REPLACE INTO team_events (id, run_id, ts, kind, actor_session_id, "
                                      "payload_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                      id, run_id, ts_ms, kind, actor_session_id, payload_json),
                       "Insert team_event failed");
}

Result<std::vector<TeamEventRow>> list_team_events(Database& db, std::string_view run_id) {
    auto guard = TRY(db.lock());
    return team_sql::list<TeamEventRow>(
        guard.conn(),
        "SELECT id, run_id, ts, kind, actor_session_id, payload_json FROM team_events WHERE run_id = ?1 "
        "ORDER BY ts ASC, id ASC",
        [](sqlite::Statement const& s) -> sqlite::Result<TeamEventRow> {
            // Positions follow the column list of the SELECT above; only the actor may be NULL.
            auto id = TRY(read_text(s, 0));
            auto run_id = TRY(read_text(s, 1));
            auto const ts = TRY(read_i64(s, 2));
            auto kind = TRY(read_text(s, 3));
            auto actor_session_id = TRY(read_optional_text(s, 4));
            auto payload_json = TRY(read_text(s, 5));
            return TeamEventRow{std::move(id), std::move(run_id), ts, std::move(kind), std::move(actor_session_id),
                                std::move(payload_json)};
        },
        "Prepare list team_events failed", "Query list team_events failed", "Row iterate failed", run_id);
}

}  // namespace ravel::storage
