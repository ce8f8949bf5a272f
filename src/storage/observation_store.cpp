/*
 * Keeps the observations of a project in one table, with one SQL statement per method. Each method
 * takes the database lock itself, and SQL failures of the insert and the delete get a fixed label.
 */
#include "storage/observation_store.h"

#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// Reads by position, so the indexes must match the column order of the SELECT in
// list_observations.
sqlite::Result<ObservationRow> map_observation_row(sqlite::Statement const& s) {
    ObservationRow r;
    r.id = TRY(storage::read_text(s, 0));
    r.project_path = TRY(storage::read_text(s, 1));
    r.text = TRY(storage::read_text(s, 2));
    r.category = TRY(storage::read_text(s, 3));
    r.created_at = TRY(storage::read_text(s, 4));
    r.last_referenced_at = TRY(storage::read_text(s, 5));
    return r;
}

}  // namespace

// All six columns are written, since REPLACE drops the old row: a column left out would fall back
// to its default.
Result<void> ObservationStore::insert_observation(ObservationRow const& r) {
    auto guard = TRY(db_.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(),
                                "INSERT OR REPLACE INTO super_bro_observations (id, project_path, text, category, "
                                "created_at, last_referenced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                r.id, r.project_path, r.text, r.category, r.created_at, r.last_referenced_at),
        "Insert observation failed");
}

// The times are texts, so the newest come first only if their format sorts in time order.
Result<std::vector<ObservationRow>> ObservationStore::list_observations(std::string_view project_path) {
    auto guard = TRY(db_.lock());
    return storage::list_rows<ObservationRow>(
        guard.conn(),
        "SELECT id, project_path, text, category, created_at, last_referenced_at FROM super_bro_observations "
        "WHERE project_path = ?1 ORDER BY last_referenced_at DESC LIMIT 50",
        map_observation_row, project_path);
}

Result<void> ObservationStore::delete_observation(std::string_view id) {
    auto guard = TRY(db_.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(), "DELETE FROM super_bro_observations WHERE id = ?1", id),
        "Delete observation failed");
}

}  // namespace ravel
