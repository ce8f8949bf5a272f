/*
 * Keeps a run's task rows and the file claims taken on those tasks. Each function takes the
 * database lock and runs its own SQL, and failures come back worded with the name of the step that
 * failed. Tasks are written whole by the upsert and then changed in part by the assign and status
 * updates. Claims move from 'active' to 'released' and stay in the table, and replacing a task's
 * claims is the one operation here that needs a transaction, because it releases old rows and
 * inserts new ones.
 */
#include "storage/team_tasks.h"

#include "core/random.h"
#include "core/text.h"
#include "storage/row_reader.h"
#include "storage/statements.h"
#include "storage/team_sql.h"

namespace ravel::storage {

// The row reader addresses columns by position, so the SELECT list and the indexes 0 to 13 must
// change together. The id as last sort key keeps the order stable when wave and creation time are
// equal.
Result<std::vector<TeamTaskRow>> list_team_tasks(Database& db, std::string_view run_id) {
    auto guard = TRY(db.lock());
    return team_sql::list<TeamTaskRow>(
        guard.conn(),
        "SELECT id, run_id, label, title, goal, files_json, depends_on_json, wave_index, status, assigned_session_id, "
        "result_summary, assignment_generation, created_at, updated_at FROM team_tasks WHERE run_id = ?1 ORDER BY "
        "wave_index ASC, created_at ASC, id ASC",
        [](sqlite::Statement const& s) -> sqlite::Result<TeamTaskRow> {
            auto id = TRY(read_text(s, 0));
            auto run_id = TRY(read_text(s, 1));
            auto label = TRY(read_text(s, 2));
            auto title = TRY(read_text(s, 3));
            auto goal = TRY(read_text(s, 4));
            auto files_json = TRY(read_text(s, 5));
            auto depends_on_json = TRY(read_text(s, 6));
            auto const wave_index = TRY(read_i64(s, 7));
            auto status = TRY(read_text(s, 8));
            // Assignee and summary are read as optional because a freshly upserted task holds NULL
            // in both.
            auto assigned_session_id = TRY(read_optional_text(s, 9));
            auto result_summary = TRY(read_optional_text(s, 10));
            auto const assignment_generation = TRY(read_u64(s, 11));
            auto const created_at = TRY(read_i64(s, 12));
            auto const updated_at = TRY(read_i64(s, 13));
            return TeamTaskRow{std::move(id), std::move(run_id), std::move(label), std::move(title), std::move(goal),
                               std::move(files_json), std::move(depends_on_json), wave_index, std::move(status),
                               std::move(assigned_session_id), std::move(result_summary), assignment_generation,
                               created_at, updated_at};
        },
        "Prepare list team_tasks failed", "Query list team_tasks failed", "Row iterate failed", run_id);
}

// The statement leaves out assigned_session_id and result_summary, so whatever the passed row
// holds there is not stored. Replacing an existing id also drops the values set earlier, so a
// caller that must keep them has to write them again afterwards.
Result<void> upsert_team_task(Database& db, TeamTaskRow const& task) {
    // Checked before the lock is taken, since SQLite integers are signed 64-bit and a larger
    // unsigned generation has no faithful stored form.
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

// Matches by id alone and does not look at the number of rows changed, so an unknown id is not
// reported by a check here.
Result<void> assign_team_task(Database& db, std::string_view id, std::optional<std::string_view> assigned_session_id,
                              std::string_view status, std::int64_t updated_at) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE team_tasks SET assigned_session_id = ?2, status = ?3, updated_at = ?4 "
                                      "WHERE id = ?1",
                                      id, assigned_session_id, status, updated_at),
                       "Assign team_task failed");
}

// COALESCE makes an absent summary keep the stored one, while a present one, even an empty string,
// overwrites it.
Result<void> set_team_task_status(Database& db, std::string_view id, std::string_view status,
                                  std::optional<std::string_view> result_summary, std::int64_t updated_at) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE team_tasks SET status = ?2, result_summary = COALESCE(?3, "
                                      "result_summary), updated_at = ?4 WHERE id = ?1",
                                      id, status, result_summary, updated_at),
                       "Set team_task status failed");
}

// Both statements select the same columns in the same order, so one row reader serves them; a
// change to one list must be made in the other.
Result<std::vector<TeamClaimRow>> list_team_claims(Database& db, std::string_view run_id, bool active_only) {
    auto guard = TRY(db.lock());
    return team_sql::list<TeamClaimRow>(
        guard.conn(),
        active_only ? "SELECT id, run_id, task_id, session_id, path_glob, generation, status, created_at, released_at "
                      "FROM team_claims WHERE run_id = ?1 AND status = 'active' ORDER BY created_at ASC, id ASC"
                    : "SELECT id, run_id, task_id, session_id, path_glob, generation, status, created_at, released_at "
                      "FROM team_claims WHERE run_id = ?1 ORDER BY created_at ASC, id ASC",
        [](sqlite::Statement const& s) -> sqlite::Result<TeamClaimRow> {
            auto id = TRY(read_text(s, 0));
            auto run_id = TRY(read_text(s, 1));
            auto task_id = TRY(read_text(s, 2));
            auto session_id = TRY(read_text(s, 3));
            auto path_glob = TRY(read_text(s, 4));
            auto const generation = TRY(read_u64(s, 5));
            auto status = TRY(read_text(s, 6));
            auto const created_at = TRY(read_i64(s, 7));
            // NULL while the claim is still active, since the insert does not set it.
            auto const released_at = TRY(read_optional_i64(s, 8));
            return TeamClaimRow{std::move(id), std::move(run_id), std::move(task_id), std::move(session_id),
                                std::move(path_glob), generation, std::move(status), created_at, released_at};
        },
        "Prepare list team_claims failed", "Query list team_claims failed", "Row iterate failed", run_id);
}

Result<void> replace_team_claims(Database& db, std::string_view run_id, std::string_view task_id,
                                 std::string_view session_id, std::uint64_t generation,
                                 std::vector<std::string> const& path_globs, std::int64_t now) {
    if (!team_sql::fits(generation)) return std::unexpected(team_sql::unbindable("Insert fenced team claim failed"));
    // Lock, transaction, release and inserts follow in this order, so a failure before the commit
    // returns without committing a half-replaced set.
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin team claim replacement failed"));
    // Must run before the inserts: the filter is run, task and 'active', with no regard to
    // generation, so running it later would release the new claims too.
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

// Filters by task id without the run. Claims already released are skipped, so their first
// released_at survives a repeated call.
Result<void> release_team_claims_for_task(Database& db, std::string_view task_id, std::int64_t now) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE team_claims SET status = 'released', released_at = ?2 WHERE task_id = "
                                      "?1 AND status = 'active'",
                                      task_id, now),
                       "Release team_claims failed");
}

}  // namespace ravel::storage
