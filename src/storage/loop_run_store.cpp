/*
 * Stores and reads rows of loop_runs, taking the database lock first in each method and holding it
 * until the method returns. Both reads build their SQL from one shared column list and decode rows
 * through one mapper, so list and mapper have to change together. The upsert leans on SQLite's
 * count of changed rows to tell a refused rewrite from a successful write.
 */
#include "storage/loop_run_store.h"

#include <fmt/format.h>

#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// Column order is a contract with map_loop_run_row, which reads by position. The trailing space
// lets callers append WHERE or ORDER BY directly.
constexpr std::string_view kLoopRunSelect =
    "SELECT id, project_path, session_id, status, data_json, created_at, updated_at FROM loop_runs ";

// Positions 0 to 6 follow kLoopRunSelect; the first column that fails to read ends the mapping
// with its error.
sqlite::Result<LoopRunRow> map_loop_run_row(sqlite::Statement const& s) {
    LoopRunRow r;
    r.id = TRY(storage::read_text(s, 0));
    r.project_path = TRY(storage::read_text(s, 1));
    r.session_id = TRY(storage::read_text(s, 2));
    r.status = TRY(storage::read_text(s, 3));
    r.data_json = TRY(storage::read_text(s, 4));
    r.created_at = TRY(storage::read_i64(s, 5));
    r.updated_at = TRY(storage::read_i64(s, 6));
    return r;
}

}  // namespace

Result<std::optional<LoopRunRow>> LoopRunStore::get_loop_run(std::string_view id) {
    auto guard = TRY(db_.lock());
    return storage::worded(storage::query_optional<LoopRunRow>(
                               guard.conn(), fmt::format("{}WHERE id = ?1", kLoopRunSelect), map_loop_run_row, id),
                           "Get loop_run failed");
}

Result<std::vector<LoopRunRow>> LoopRunStore::list_loop_runs(std::optional<std::string_view> project_path) {
    auto guard = TRY(db_.lock());
    storage::ListingWords const words{"Prepare list loop_runs failed", "Query list loop_runs failed",
                                      "Row iterate failed"};
    if (project_path)
        return storage::list_rows_worded<LoopRunRow>(
            guard.conn(), words, fmt::format("{}WHERE project_path = ?1 ORDER BY updated_at DESC", kLoopRunSelect),
            map_loop_run_row, *project_path);
    return storage::list_rows_worded<LoopRunRow>(
        guard.conn(), words, fmt::format("{}ORDER BY updated_at DESC", kLoopRunSelect), map_loop_run_row);
}

// The conflict clause leaves created_at out of its SET list and compares it in its WHERE. With a
// stored created_at of 100, a row given 100 is rewritten, while one given 200 changes nothing and
// raises no SQL error.
Result<void> LoopRunStore::upsert_loop_run(LoopRunRow const& r) {
    auto guard = TRY(db_.lock());
    auto changed = storage::worded(
        storage::exec_statement(
            guard.conn(),
            "INSERT INTO loop_runs (id, project_path, session_id, status, data_json, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET project_path = excluded.project_path, "
            "session_id = excluded.session_id, status = excluded.status, data_json = excluded.data_json, "
            "updated_at = excluded.updated_at WHERE loop_runs.created_at = excluded.created_at",
            r.id, r.project_path, r.session_id, r.status, r.data_json, r.created_at, r.updated_at),
        "Upsert loop_run failed");
    if (!changed) return std::unexpected(changed.error());
    // A fresh insert or an accepted rewrite counts one row, so zero can only mean that the id
    // exists with another creation time.
    if (*changed == 0)
        return std::unexpected(AppError::database("Update loop_run failed: created_at is immutable"));
    return {};
}

Result<void> LoopRunStore::delete_loop_run(std::string_view id) {
    auto guard = TRY(db_.lock());
    return storage::worded_done(storage::exec_statement(guard.conn(), "DELETE FROM loop_runs WHERE id = ?1", id),
                                "Delete loop_run failed");
}

}  // namespace ravel
