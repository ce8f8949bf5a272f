#include "storage/team_tasks.h"

#include "core/random.h"
#include "core/text.h"
#include "storage/row_reader.h"
#include "storage/statements.h"
#include "storage/team_sql.h"

namespace ravel::storage {

Result<std::vector<TeamTaskRow>> list_team_tasks(Database& db, std::string_view run_id) {
    auto guard = TRY(db.lock());
    return team_sql::list<TeamTaskRow>(
        guard.conn(),
        "SELECT id, run_id, label, title, goal, files_json, depends_on_json, wave_index, status, assigned_session_id, "
        "result_summary, assignment_generation, created_at, updated_at FROM team_tasks WHERE run_id = ?1 ORDER BY "
        "wave_index ASC, created_at ASC, id ASC",
        [](sqlite::Statement const& s) -> sqlite::Result<TeamTaskRow> {
            return TeamTaskRow{TRY(read_text(s, 0)),           TRY(read_text(s, 1)),
                               TRY(read_text(s, 2)),           TRY(read_text(s, 3)),
                               TRY(read_text(s, 4)),           TRY(read_text(s, 5)),
                               TRY(read_text(s, 6)),           TRY(read_i64(s, 7)),
                               TRY(read_text(s, 8)),           TRY(read_optional_text(s, 9)),
                               TRY(read_optional_text(s, 10)), TRY(read_u64(s, 11)),
                               TRY(read_i64(s, 12)),           TRY(read_i64(s, 13))};
        },
        "Prepare list team_tasks failed", "Query list team_tasks failed", "Row iterate failed", run_id);
}

Result<void> upsert_team_task(Database& db, TeamTaskRow const& task) {
    if (!team_sql::fits(task.assignment_generation))
        return std::unexpected(team_sql::unbindable("Upsert team_task failed"));
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "INSERT OR REPLACE INTO team_tasks (id, run_id, label, title, goal, files_json, "
                                      "depends_on_json, wave_index, status, assignment_generation, created_at, "
                                      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                                      task.id, task.run_id, task.label, task.title, task.goal, task.files_json,
                                      task.depends_on_json, task.wave_index, task.status,
                                      team_sql::sql(task.assignment_generation), task.created_at, task.updated_at),
                       "Upsert team_task failed");
}

Result<void> assign_team_task(Database& db, std::string_view id, std::optional<std::string_view> assigned_session_id,
                              std::string_view status, std::int64_t updated_at) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE team_tasks SET assigned_session_id = ?2, status = ?3, updated_at = ?4 "
                                      "WHERE id = ?1",
                                      id, assigned_session_id, status, updated_at),
                       "Assign team_task failed");
}

Result<void> set_team_task_status(Database& db, std::string_view id, std::string_view status,
                                  std::optional<std::string_view> result_summary, std::int64_t updated_at) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE team_tasks SET status = ?2, result_summary = COALESCE(?3, "
                                      "result_summary), updated_at = ?4 WHERE id = ?1",
                                      id, status, result_summary, updated_at),
                       "Set team_task status failed");
}

Result<std::vector<TeamClaimRow>> list_team_claims(Database& db, std::string_view run_id, bool active_only) {
    auto guard = TRY(db.lock());
    return team_sql::list<TeamClaimRow>(
        guard.conn(),
        active_only ? "SELECT id, run_id, task_id, session_id, path_glob, generation, status, created_at, released_at "
                      "FROM team_claims WHERE run_id = ?1 AND status = 'active' ORDER BY created_at ASC, id ASC"
                    : "SELECT id, run_id, task_id, session_id, path_glob, generation, status, created_at, released_at "
                      "FROM team_claims WHERE run_id = ?1 ORDER BY created_at ASC, id ASC",
        [](sqlite::Statement const& s) -> sqlite::Result<TeamClaimRow> {
            return TeamClaimRow{TRY(read_text(s, 0)), TRY(read_text(s, 1)), TRY(read_text(s, 2)),
                                TRY(read_text(s, 3)), TRY(read_text(s, 4)), TRY(read_u64(s, 5)),
                                TRY(read_text(s, 6)), TRY(read_i64(s, 7)),  TRY(read_optional_i64(s, 8))};
        },
        "Prepare list team_claims failed", "Query list team_claims failed", "Row iterate failed", run_id);
}

Result<void> replace_team_claims(Database& db, std::string_view run_id, std::string_view task_id,
                                 std::string_view session_id, std::uint64_t generation,
                                 std::vector<std::string> const& path_globs, std::int64_t now) {
    if (!team_sql::fits(generation)) return std::unexpected(team_sql::unbindable("Insert fenced team claim failed"));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin team claim replacement failed"));
    TRY_VOID(worded(exec_statement(conn,
                                   "UPDATE team_claims SET status = 'released', released_at = ?3 WHERE run_id = ?1 "
                                   "AND task_id = ?2 AND status = 'active'",
                                   run_id, task_id, now),
                    "Fence prior team claims failed"));
    for (auto const& glob : path_globs) {
        if (trim(glob).empty()) continue;
        TRY_VOID(
            worded(exec_statement(conn,
                                  "INSERT INTO team_claims (id, run_id, task_id, session_id, path_glob, "
                                  "generation, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'active', ?7)",
                                  "tc-" + uuid_v4(), run_id, task_id, session_id, glob, team_sql::sql(generation), now),
                   "Insert fenced team claim failed"));
    }
    return team_sql::commit(tx, "Commit team claim replacement failed");
}

Result<void> release_team_claims_for_task(Database& db, std::string_view task_id, std::int64_t now) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE team_claims SET status = 'released', released_at = ?2 WHERE task_id = "
                                      "?1 AND status = 'active'",
                                      task_id, now),
                       "Release team_claims failed");
}

}  // namespace ravel::storage
