#include "storage/team_rows.h"

#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel::storage {

Result<std::optional<TeamRunRow>> get_team_run(Database& db, std::string_view run_id) {
    auto guard = TRY(db.lock());
    return worded(query_optional<TeamRunRow>(
                      guard.conn(),
                      "SELECT id, lead_session_id, project_path, workspace_path, multiplier, status, mode, "
                      "config_json, created_at, completed_at FROM team_runs WHERE id = ?1",
                      [](sqlite::Statement const& s) -> sqlite::Result<TeamRunRow> {
                          return TeamRunRow{TRY(read_text(s, 0)), TRY(read_text(s, 1)), TRY(read_text(s, 2)),
                                            TRY(read_text(s, 3)), TRY(read_i64(s, 4)),  TRY(read_text(s, 5)),
                                            TRY(read_text(s, 6)), TRY(read_text(s, 7)), TRY(read_i64(s, 8)),
                                            TRY(read_optional_i64(s, 9))};
                      },
                      run_id),
                  "Get team_run failed");
}

Result<std::vector<TeamMemberRow>> list_team_members(Database& db, std::string_view run_id) {
    auto guard = TRY(db.lock());
    auto stmt = guard.conn().prepare(
        "SELECT id, run_id, session_id, slot, role, status, created_at, closed_at FROM team_members "
        "WHERE run_id = ?1 ORDER BY slot ASC");
    if (!stmt) return std::unexpected(db_error("Prepare list team_members failed", stmt.error()));
    if (auto bound = stmt->bind_all(run_id); !bound)
        return std::unexpected(db_error("Query list team_members failed", bound.error()));
    std::vector<TeamMemberRow> rows;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(db_error("Query list team_members failed", has_row.error()));
        if (!*has_row) break;
        auto const& s = *stmt;
        auto row = [&]() -> sqlite::Result<TeamMemberRow> {
            return TeamMemberRow{TRY(read_text(s, 0)), TRY(read_text(s, 1)), TRY(read_text(s, 2)),
                                 TRY(read_i32(s, 3)),  TRY(read_text(s, 4)), TRY(read_text(s, 5)),
                                 TRY(read_i64(s, 6)),  TRY(read_optional_i64(s, 7))};
        }();
        if (!row) return std::unexpected(db_error("Row iterate failed", row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

Result<void> set_session_team(Database& db, std::string_view session_id, std::string_view run_id,
                              std::string_view role) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(), "UPDATE sessions SET team_run_id = ?2, team_role = ?3 WHERE id = ?1",
                                      session_id, run_id, role),
                       "Set session team failed");
}

}  // namespace ravel::storage
