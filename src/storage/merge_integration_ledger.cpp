/*
 * Reads the merge_integration_runs table for listing and deletes one stranded run from it. Both
 * entry points take the database lock first and hold it until they return. The table has its own
 * status column, while the JSON payload carries the receipt's finer status, and the code here
 * depends on keeping the two apart: the listing prefers the receipt's status, and the clearing
 * needs the column to say active and the receipt to say attention. Clearing follows a fixed order
 * of check, delete, commit and read back, and its revision argument has to come from an earlier
 * read of the row.
 */
#include "storage/merge_integration_ledger.h"

#include <fmt/format.h>

#include "json/json.h"
#include "storage/database.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// The receipt's own text field, or the fallback when the receipt has none.
std::string receipt_text(Json const& payload, char const* key, std::string fallback) {
    // A key that is present but holds something other than a string counts as missing, so the
    // caller gets its fallback instead of an error.
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
    return fallback;
}

}  // namespace

// Steps through the rows and builds a partial run from the columns plus two payload fields. A
// single payload that does not parse to an object fails the entire listing, so no shortened list
// is passed off as complete.
Result<std::vector<MergeIntegrationLedgerRecord>> list_merge_integration_runs(Database& db, bool include_all) {
    auto guard = TRY(db.lock());
    // Only one of two fixed pieces of text is formatted into the SQL, so no caller data reaches
    // the statement.
    auto stmt = guard.conn().prepare(
        fmt::format("SELECT run_id, current_session_id, project_path, source_worktree_path, revision, payload_json, "
                    "status FROM merge_integration_runs {} ORDER BY created_at ASC, run_id ASC",
                    include_all ? "" : "WHERE status = 'active'"));
    if (!stmt) return std::unexpected(db_error("Prepare merge integration ledger query failed", stmt.error()));
    std::vector<MergeIntegrationLedgerRecord> out;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(db_error("Query merge integration ledger failed", has_row.error()));
        if (!*has_row) break;
        auto payload = parse_json(stmt->column_text(5));
        if (!payload || !payload->is_object())
            return std::unexpected(AppError::database(fmt::format(
                "Decode merge integration ledger row failed: {}",
                payload ? std::string("the receipt payload is not a JSON object") : payload.error().message)));
        // The fields not set below keep their defaults. Such a record is for reading only:
        // max_repair_attempts stays 0, for example, which validate_run refuses.
        MergeIntegrationLedgerRecord record;
        record.run.id = stmt->column_text(0);
        record.run.session_id = stmt->column_text(1);
        record.run.project_path = stmt->column_text(2);
        record.run.worktree_path = stmt->column_text(3);
        record.revision = stmt->column_int64(4);
        record.run.phase = receipt_text(*payload, "phase", "");
        // A row whose column says active and whose receipt says attention is listed as attention;
        // the column is used when the receipt has no status string.
        record.run.status = receipt_text(*payload, "status", stmt->column_text(6));
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace ravel

namespace ravel {

Result<void> clear_stranded_merge_integration_run(Database& db, std::string_view run_id,
                                                  std::int64_t expected_revision) {
    if (expected_revision < 1) return std::unexpected(AppError::database("expected_revision must be at least 1"));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto failed = [](sqlite::Error const& e) { return db_error("Clear stranded merge integration run failed", e); };
    auto failed_with = [](std::string text) {
        return AppError::database(fmt::format("Clear stranded merge integration run failed: {}", text));
    };
    // An immediate transaction takes SQLite's write lock before the first read, so no other
    // connection can change the row between the checks and the delete.
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    if (!tx) return std::unexpected(failed(tx.error()));
    {
        // The inner block ends the life of the select statement before the delete and the commit
        // run.
        auto stmt =
            conn.prepare("SELECT revision, status, payload_json FROM merge_integration_runs WHERE run_id = ?1");
        if (!stmt) return std::unexpected(failed(stmt.error()));
        if (auto bound = stmt->bind_all(run_id); !bound) return std::unexpected(failed(bound.error()));
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(failed(has_row.error()));
        if (!*has_row)
            return std::unexpected(AppError::database(fmt::format("Merge integration run not found: {}", run_id)));
        auto const revision = stmt->column_int64(0);
        // With expected 4 and found 5 the caller has looked at an older row, so the call stops
        // before judging its status.
        if (revision != expected_revision)
            return std::unexpected(AppError::database(
                fmt::format("Merge integration run {}, revision compare-and-swap failed: expected {}, found {}",
                            run_id, expected_revision, revision)));
        auto payload = parse_json(stmt->column_text(2));
        // An unreadable payload counts as not needing attention, so such a row is refused here and
        // stays in the table.
        bool const attention =
            payload && payload->is_object() && receipt_text(*payload, "status", "") == "attention";
        if (stmt->column_text(1) != "active" || !attention)
            return std::unexpected(AppError::database(
                fmt::format("Merge integration run {} does not need attention and cannot be cleared here", run_id)));
    }
    // The checks above hold inside this transaction; the statement repeats
    // the revision so that it can only ever remove the row that was read.
    auto deleted = storage::exec_statement(
        conn, "DELETE FROM merge_integration_runs WHERE run_id = ?1 AND revision = ?2 AND status = 'active'", run_id,
        expected_revision);
    if (!deleted) return std::unexpected(failed(deleted.error()));
    if (*deleted != 1)
        return std::unexpected(failed_with(fmt::format("run {} changed while it was being cleared", run_id)));
    if (auto committed = tx->commit(); !committed) return std::unexpected(failed(committed.error()));
    // This count runs after the commit but still under the lock taken above, and anything but 0 is
    // reported as a failure although the delete was committed.
    auto left = storage::query_optional<std::int64_t>(
        conn, "SELECT COUNT(*) FROM merge_integration_runs WHERE run_id = ?1",
        [](sqlite::Statement const& s) -> sqlite::Result<std::int64_t> { return s.column_int64(0); }, run_id);
    if (!left) return std::unexpected(failed(left.error()));
    if (left->value_or(0) != 0)
        return std::unexpected(failed_with(fmt::format("run {} is still in the ledger after its deletion", run_id)));
    return {};
}

}  // namespace ravel
