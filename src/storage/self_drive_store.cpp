/*
 * Keeps one JSON text per project path and passes it through without parsing it. Each method takes
 * the database lock, runs a single statement under it and puts its own wording on a failure, so no
 * method may be called by a thread's code that needs two of them to act as one step.
 */
#include "storage/self_drive_store.h"

#include "core/time_format.h"
#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

// A project without a row gives an empty optional inside a successful result; only a database
// failure gives an error.
Result<std::optional<std::string>> SelfDriveStore::get_self_drive_run(std::string_view project_path) {
    auto guard = TRY(db_.lock());
    return storage::worded(
        storage::query_optional<std::string>(
            guard.conn(), "SELECT data_json FROM self_drive_runs WHERE project_path = ?1",
            [](sqlite::Statement const& s) { return storage::read_text(s, 0); }, project_path),
        "Get self_drive_run failed");
}

// The three messages tell apart a failure to prepare, to run and to read a row.
Result<std::vector<std::pair<std::string, std::string>>> SelfDriveStore::list_self_drive_runs() {
    using Pair = std::pair<std::string, std::string>;
    auto guard = TRY(db_.lock());
    return storage::list_rows_worded<Pair>(
        guard.conn(),
        {"Prepare list self_drive_runs failed", "Query list self_drive_runs failed", "Row iterate failed"},
        "SELECT project_path, data_json FROM self_drive_runs ORDER BY updated_at DESC",
        [](sqlite::Statement const& s) -> sqlite::Result<Pair> {
            Pair p;
            p.first = TRY(storage::read_text(s, 0));
            p.second = TRY(storage::read_text(s, 1));
            return p;
        });
}

// ON CONFLICT needs project_path to be unique in the table; a second save then overwrites the row.
Result<void> SelfDriveStore::upsert_self_drive_run(std::string_view project_path, std::string_view data_json) {
    auto guard = TRY(db_.lock());
    // Read after the lock is held, so a save that had to wait is not stamped earlier than the one
    // it waited for.
    std::int64_t const now = unix_millis();
    return storage::worded_done(
        storage::exec_statement(guard.conn(),
                                "INSERT INTO self_drive_runs (project_path, data_json, updated_at) VALUES (?1, ?2, ?3) "
                                "ON CONFLICT(project_path) DO UPDATE SET data_json = excluded.data_json, "
                                "updated_at = excluded.updated_at",
                                project_path, data_json, now),
        "Upsert self_drive_run failed");
}

// Deleting a project that has no row succeeds too, as the count of changed rows is dropped.
Result<void> SelfDriveStore::delete_self_drive_run(std::string_view project_path) {
    auto guard = TRY(db_.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(), "DELETE FROM self_drive_runs WHERE project_path = ?1", project_path),
        "Delete self_drive_run failed");
}

}  // namespace ravel
