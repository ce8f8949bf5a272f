/*
 * Deletes project tasks and rewrites their order within a project. Both functions hold the
 * database lock until they return, and only the reorder needs a transaction, because it issues one
 * UPDATE per task.
 */
#include "storage/project_task_order.h"

#include "storage/database.h"

namespace ravel {

Result<void> delete_project_task(Database& db, std::string_view id) {
    auto guard = TRY(db.lock());
    auto done = [&]() -> sqlite::Result<void> {
        auto stmt = TRY(guard.conn().prepare("DELETE FROM project_tasks WHERE id = ?1"));
        TRY_VOID(stmt.bind_all(id));
        // The row count is ignored, so deleting an unknown id succeeds.
        TRY(stmt.run());
        return {};
    }();
    if (!done) return std::unexpected(db_error("Delete project_task", done.error()));
    return {};
}

Result<void> reorder_project_tasks(Database& db, std::string_view project_path, std::vector<std::string> const& ids) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(db_error("Begin reorder tx", tx.error()));
    // Each id gets its list position: {"b", "a"} stores 0 for b and 1 for a. Tasks left out keep
    // their old index, and a repeated id ends with its last position.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto done = [&]() -> sqlite::Result<void> {
            // The project_path test makes an id from another project match no row, though it still
            // uses up a position.
            auto stmt = TRY(conn.prepare("UPDATE project_tasks SET order_index = ?2 WHERE id = ?1 AND project_path = ?3"));
            TRY_VOID(stmt.bind_all(ids[i], static_cast<std::int64_t>(i), project_path));
            TRY(stmt.run());
            return {};
        }();
        if (!done) return std::unexpected(db_error("Reorder project_task", done.error()));
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(db_error("Commit reorder tx", committed.error()));
    return {};
}

}  // namespace ravel
