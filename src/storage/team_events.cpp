#include "storage/team_events.h"

#include "core/random.h"
#include "storage/statements.h"

namespace ravel::storage {

std::string new_team_event_id() { return "te_" + uuid_v4_simple(); }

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

Result<void> update_team_run_status(Database& db, std::string_view run_id, std::string_view status,
                                    std::optional<std::int64_t> completed_at) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE team_runs SET status = ?2, completed_at = COALESCE(?3, completed_at) "
                                      "WHERE id = ?1",
                                      run_id, status, completed_at),
                       "Update team_run failed");
}

}  // namespace ravel::storage
