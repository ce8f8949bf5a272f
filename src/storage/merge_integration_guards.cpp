#include "storage/merge_integration_guards.h"

#include <fmt/format.h>

#include "json/json.h"
#include "storage/database.h"

namespace ravel {

namespace {

// The guards read one field of a receipt; a payload without it as a boolean
// counts as undecodable (it then guards only the paths it names).
void decode_payload(std::string const& payload, MergeIntegrationGuardPath& out) {
    auto parsed = parse_json(payload);
    if (!parsed) {
        out.decode_error = parsed.error().message;
        return;
    }
    if (!parsed->is_object()) {
        out.decode_error = "the receipt payload is not a JSON object";
        return;
    }
    auto it = parsed->find("integrationVerified");
    if (it == parsed->end()) {
        out.decode_error = "missing field `integrationVerified`";
        return;
    }
    if (!it->is_boolean()) {
        out.decode_error = "invalid type for `integrationVerified`, expected a boolean";
        return;
    }
    out.integration_verified = it->get<bool>();
    if (auto run = read_merge_integration_run(*parsed)) out.run = std::move(*run);
}

}  // namespace

std::expected<std::vector<MergeIntegrationGuardPath>, std::string> list_merge_integration_guard_paths(Database& db) {
    auto guard = db.lock();
    if (!guard) return std::unexpected(guard.error().message());
    auto stmt = guard->conn().prepare(
        "SELECT run_id, current_session_id, project_path, source_worktree_path, revision, payload_json "
        "FROM merge_integration_runs WHERE status = 'active' ORDER BY created_at ASC, run_id ASC");
    if (!stmt) return std::unexpected(fmt::format("Prepare merge integration guard query failed: {}", stmt.error().message));
    std::vector<MergeIntegrationGuardPath> rows;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(fmt::format("Query merge integration guards failed: {}", more.error().message));
        if (!*more) break;
        for (int col : {0, 1, 2, 3, 5})
            if (stmt->column_type(col) != SQLITE_TEXT)
                return std::unexpected(fmt::format("Decode merge integration guard row failed: column {} is not text",
                                                   stmt->column_name(col)));
        if (stmt->column_type(4) != SQLITE_INTEGER)
            return std::unexpected(std::string("Decode merge integration guard row failed: column revision is not an integer"));
        MergeIntegrationGuardPath row;
        row.run_id = stmt->column_text(0);
        row.current_session_id = stmt->column_text(1);
        row.project_path = stmt->column_text(2);
        row.source_worktree_path = stmt->column_text(3);
        row.revision = stmt->column_int64(4);
        decode_payload(stmt->column_text(5), row);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace ravel
