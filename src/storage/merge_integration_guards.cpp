#include "storage/merge_integration_guards.h"

#include <fmt/format.h>

#include "json/json.h"
#include "storage/database.h"
#include "storage/merge_integration_store.h"

namespace ravel {

namespace {

namespace mi = storage::merge_integration;

// Columns of stored_row_columns() the guard entry is made of.
constexpr int kRunId = 0;
constexpr int kRevision = 2;
constexpr int kCurrentSession = 4;
constexpr int kProjectPath = 5;
constexpr int kWorktreePath = 7;
constexpr int kPayload = 14;

// The guards read one field of a receipt, leniently: a payload that says its
// integration is unverified keeps guarding the whole repository even when the
// rest of it is broken.
void read_verified_flag(std::string const& payload, MergeIntegrationGuardPath& out) {
    auto parsed = parse_json(payload);
    if (!parsed || !parsed->is_object()) return;
    auto it = parsed->find("integrationVerified");
    if (it != parsed->end() && it->is_boolean()) out.integration_verified = it->get<bool>();
}

// The receipt is handed on only when the row passes every rule a row must
// pass when it is written: the payload read strictly and validated, and the
// columns agreeing with it. Otherwise the entry carries the rule it broke.
void decode_receipt(sqlite::Statement const& stmt, MergeIntegrationGuardPath& out) {
    auto raw = mi::row_from_sql(stmt);
    if (!raw) {
        out.decode_error = db_error("Decode merge integration guard row failed", raw.error()).message();
        return;
    }
    auto record = mi::decode_row(*raw, {});
    if (!record) {
        out.decode_error = record.error().message();
        return;
    }
    out.run = std::move(record->run);
}

}  // namespace

std::expected<std::vector<MergeIntegrationGuardPath>, std::string> list_merge_integration_guard_paths(Database& db) {
    auto guard = db.lock();
    if (!guard) return std::unexpected(guard.error().message());
    auto stmt = guard->conn().prepare(
        fmt::format("SELECT {} FROM merge_integration_runs WHERE status = 'active' ORDER BY created_at ASC, run_id ASC",
                    mi::stored_row_columns()));
    if (!stmt) return std::unexpected(fmt::format("Prepare merge integration guard query failed: {}", stmt.error().message));
    std::vector<MergeIntegrationGuardPath> rows;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(fmt::format("Query merge integration guards failed: {}", more.error().message));
        if (!*more) break;
        for (int col : {kRunId, kCurrentSession, kProjectPath, kWorktreePath, kPayload})
            if (stmt->column_type(col) != SQLITE_TEXT)
                return std::unexpected(fmt::format("Decode merge integration guard row failed: column {} is not text",
                                                   stmt->column_name(col)));
        if (stmt->column_type(kRevision) != SQLITE_INTEGER)
            return std::unexpected(std::string("Decode merge integration guard row failed: column revision is not an integer"));
        MergeIntegrationGuardPath row;
        row.run_id = stmt->column_text(kRunId);
        row.current_session_id = stmt->column_text(kCurrentSession);
        row.project_path = stmt->column_text(kProjectPath);
        row.source_worktree_path = stmt->column_text(kWorktreePath);
        row.revision = stmt->column_int64(kRevision);
        read_verified_flag(stmt->column_text(kPayload), row);
        decode_receipt(*stmt, row);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace ravel
