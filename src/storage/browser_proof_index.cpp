/*
 * Lists one project's stored runs and findings as records, without writing to the database. Both
 * listings take the database lock, then hand a query, its three error wordings and a row reader to
 * the same list helper, with the project path bound as ?1. The row readers fetch columns by
 * position, so a query's column list and its reader have to change together. Summary text passes
 * through one parsing helper on its way into the record.
 */
#include "storage/browser_proof_index.h"

#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// A stored summary that is not JSON lists as null.
Json bp_summary_value(std::string const& text) {
    // A parse failure ends here and is not passed on, so one unreadable summary costs its own
    // field and not the whole listing.
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : Json();
}

}  // namespace

Result<std::vector<BrowserProofRunSummary>> list_bp_runs(Database& db, std::string_view project_path) {
    auto guard = TRY(db.lock());
    // SQLite sorts NULL below every value, so descending order alone puts runs without a start
    // last.
    return storage::list_rows_worded<BrowserProofRunSummary>(
        guard.conn(), {"Prepare list_bp_runs failed", "Query list_bp_runs failed", "Row iterate failed"},
        "SELECT id, environment, run_type, status, started_at, finished_at, commit_hash, summary_json "
        "FROM browser_proof_runs WHERE project_path = ?1 ORDER BY started_at DESC",
        [](sqlite::Statement const& s) -> sqlite::Result<BrowserProofRunSummary> {
            BrowserProofRunSummary r;
            r.id = TRY(storage::read_text(s, 0));
            r.environment = TRY(storage::read_text(s, 1));
            r.run_type = TRY(storage::read_text(s, 2));
            r.status = TRY(storage::read_text(s, 3));
            r.started_at = TRY(storage::read_optional_text(s, 4));
            r.finished_at = TRY(storage::read_optional_text(s, 5));
            r.commit_hash = TRY(storage::read_optional_text(s, 6));
            r.summary = bp_summary_value(TRY(storage::read_text(s, 7)));
            return r;
        },
        project_path);
}

Result<std::vector<BrowserProofFindingSummary>> list_bp_findings(Database& db, std::string_view project_path) {
    auto guard = TRY(db.lock());
    // CASE turns the severity into a rank because its text would sort alphabetically. A "high"
    // finding (1) last seen yesterday thus comes before a "medium" one (2) seen today.
    return storage::list_rows_worded<BrowserProofFindingSummary>(
        guard.conn(), {"Prepare list_bp_findings failed", "Query list_bp_findings failed", "Row iterate failed"},
        "SELECT id, journey_id, environment, severity, status, first_detected, last_seen, commit_hash, session_id, "
        "summary_json FROM browser_proof_findings WHERE project_path = ?1 ORDER BY CASE severity "
        "WHEN 'blocking' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 WHEN 'low' THEN 3 ELSE 4 END, "
        "last_seen DESC",
        [](sqlite::Statement const& s) -> sqlite::Result<BrowserProofFindingSummary> {
            BrowserProofFindingSummary f;
            f.id = TRY(storage::read_text(s, 0));
            f.journey_id = TRY(storage::read_text(s, 1));
            f.environment = TRY(storage::read_text(s, 2));
            f.severity = TRY(storage::read_text(s, 3));
            f.status = TRY(storage::read_text(s, 4));
            f.first_detected = TRY(storage::read_text(s, 5));
            f.last_seen = TRY(storage::read_text(s, 6));
            f.commit_hash = TRY(storage::read_optional_text(s, 7));
            f.session_id = TRY(storage::read_optional_text(s, 8));
            f.summary = bp_summary_value(TRY(storage::read_text(s, 9)));
            return f;
        },
        project_path);
}

}  // namespace ravel
