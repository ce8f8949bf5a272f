#include "storage/browser_proof_index.h"

#include <fmt/format.h>

#include "storage/database.h"
#include "storage/row_reader.h"

namespace ravel {

namespace {

// summary_json as any JSON value; null when the text is not well-formed.
Json parse_summary_json(std::string const& text) {
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

sqlite::Result<BpRunSummary> map_bp_run(sqlite::Statement const& s) {
    BpRunSummary r;
    r.id = TRY(storage::read_text(s, 0));
    r.environment = TRY(storage::read_text(s, 1));
    r.run_type = TRY(storage::read_text(s, 2));
    r.status = TRY(storage::read_text(s, 3));
    r.started_at = TRY(storage::read_optional_text(s, 4));
    r.finished_at = TRY(storage::read_optional_text(s, 5));
    r.commit_hash = TRY(storage::read_optional_text(s, 6));
    r.summary = parse_summary_json(TRY(storage::read_text(s, 7)));
    return r;
}

sqlite::Result<BpFindingSummary> map_bp_finding(sqlite::Statement const& s) {
    BpFindingSummary f;
    f.id = TRY(storage::read_text(s, 0));
    f.journey_id = TRY(storage::read_text(s, 1));
    f.environment = TRY(storage::read_text(s, 2));
    f.severity = TRY(storage::read_text(s, 3));
    f.status = TRY(storage::read_text(s, 4));
    f.first_detected = TRY(storage::read_text(s, 5));
    f.last_seen = TRY(storage::read_text(s, 6));
    f.commit_hash = TRY(storage::read_optional_text(s, 7));
    f.session_id = TRY(storage::read_optional_text(s, 8));
    f.summary = parse_summary_json(TRY(storage::read_text(s, 9)));
    return f;
}

// Runs one listing: prepare, bind the project path, map every row; one bad
// row fails the whole listing.
template <class Row, class Map>
Result<std::vector<Row>> list_index_rows(Database& db, std::string_view sql, std::string_view name,
                                         std::string_view project_path, Map map) {
    auto guard = TRY(db.lock());
    auto stmt = guard->prepare(sql);
    if (!stmt) return std::unexpected(db_error(fmt::format("Prepare {} failed", name), stmt.error()));
    if (auto bound = stmt->bind(1, project_path); !bound)
        return std::unexpected(db_error(fmt::format("Query {} failed", name), bound.error()));
    std::vector<Row> rows;
    rows.reserve(64);
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(db_error("Row iterate failed", more.error()));
        if (!*more) break;
        auto row = map(*stmt);
        if (!row) return std::unexpected(db_error("Row iterate failed", row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace

Result<std::vector<BpRunSummary>> BrowserProofIndex::list_bp_runs(std::string_view project_path) {
    return list_index_rows<BpRunSummary>(
        db_,
        "SELECT id, environment, run_type, status, started_at, finished_at, commit_hash, summary_json "
        "FROM browser_proof_runs WHERE project_path = ?1 "
        "ORDER BY started_at IS NULL, started_at DESC",
        "list_bp_runs", project_path, map_bp_run);
}

Result<std::vector<BpFindingSummary>> BrowserProofIndex::list_bp_findings(std::string_view project_path) {
    return list_index_rows<BpFindingSummary>(
        db_,
        "SELECT id, journey_id, environment, severity, status, first_detected, last_seen, commit_hash, session_id, "
        "summary_json FROM browser_proof_findings WHERE project_path = ?1 "
        "ORDER BY CASE severity WHEN 'blocking' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 "
        "WHEN 'low' THEN 3 ELSE 4 END ASC, last_seen DESC",
        "list_bp_findings", project_path, map_bp_finding);
}

}  // namespace ravel
