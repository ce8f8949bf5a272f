#include "storage/merge_integration_ledger.h"

#include <fmt/format.h>

#include "json/json.h"
#include "storage/database.h"

namespace ravel {

namespace {

// The receipt's own text field, or the fallback when the receipt has none.
std::string receipt_text(Json const& payload, char const* key, std::string fallback) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
    return fallback;
}

}  // namespace

Result<std::vector<MergeIntegrationLedgerRecord>> list_merge_integration_runs(Database& db, bool include_all) {
    auto guard = TRY(db.lock());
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
        MergeIntegrationLedgerRecord record;
        record.run.id = stmt->column_text(0);
        record.run.session_id = stmt->column_text(1);
        record.run.project_path = stmt->column_text(2);
        record.run.worktree_path = stmt->column_text(3);
        record.revision = stmt->column_int64(4);
        record.run.phase = receipt_text(*payload, "phase", "");
        record.run.status = receipt_text(*payload, "status", stmt->column_text(6));
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace ravel

namespace ravel {

Result<void> release_stranded_merge_integration_run(Database& db, std::string_view run_id,
                                                    std::int64_t expected_revision) {
    if (expected_revision < 1) return std::unexpected(AppError::database("expected_revision must be at least 1"));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto failed = [](sqlite::Error const& e) { return db_error("Release stranded merge integration run failed", e); };
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    if (!tx) return std::unexpected(failed(tx.error()));
    auto stmt = conn.prepare("SELECT revision, status, payload_json FROM merge_integration_runs WHERE run_id = ?1");
    if (!stmt) return std::unexpected(failed(stmt.error()));
    if (auto bound = stmt->bind_all(run_id); !bound) return std::unexpected(failed(bound.error()));
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(failed(has_row.error()));
    if (!*has_row)
        return std::unexpected(AppError::database(fmt::format("Merge integration run not found: {}", run_id)));
    auto const revision = stmt->column_int64(0);
    auto const ledger_status = stmt->column_text(1);
    auto const payload_text = stmt->column_text(2);
    stmt = conn.prepare("SELECT 1");  // finishes the read before the writes
    if (revision != expected_revision)
        return std::unexpected(AppError::database(
            fmt::format("Merge integration run {}, revision compare-and-swap failed: expected {}, found {}", run_id,
                        expected_revision, revision)));
    auto payload = parse_json(payload_text);
    bool const attention = payload && payload->is_object() && receipt_text(*payload, "status", "") == "attention";
    if (ledger_status != "active" || !attention)
        return std::unexpected(AppError::database(
            fmt::format("Merge integration run {} does not need attention and cannot be released here", run_id)));
    auto archived = conn.prepare(
        "INSERT INTO merge_integration_force_releases (run_id, prior_revision, prior_status, prior_row_json, outcome, "
        "released_at) VALUES (?1, ?2, ?3, ?4, 'cancelled', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
    if (!archived) return std::unexpected(failed(archived.error()));
    if (auto bound = archived->bind_all(run_id, revision, ledger_status, payload_text); !bound)
        return std::unexpected(failed(bound.error()));
    if (auto ran = archived->run(); !ran) return std::unexpected(failed(ran.error()));
    auto ended = conn.prepare(
        "UPDATE merge_integration_runs SET status = 'cancelled', revision = revision + 1, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE run_id = ?1 AND revision = ?2");
    if (!ended) return std::unexpected(failed(ended.error()));
    if (auto bound = ended->bind_all(run_id, revision); !bound) return std::unexpected(failed(bound.error()));
    if (auto ran = ended->run(); !ran) return std::unexpected(failed(ran.error()));
    if (auto committed = tx->commit(); !committed) return std::unexpected(failed(committed.error()));
    return {};
}

}  // namespace ravel
