#include "storage/task_plan_store.h"

#include "storage/database.h"

namespace ravel {

namespace {

/// One statement with its bindings; the failure under the method's text.
template <class... A>
Result<void> run_plan_statement(Database& db, std::string_view failure, char const* sql, A const&... args) {
    auto guard = TRY(db.lock());
    auto done = [&]() -> sqlite::Result<void> {
        auto stmt = TRY(guard.conn().prepare(sql));
        TRY_VOID(stmt.bind_all(args...));
        TRY(stmt.run());
        return {};
    }();
    if (!done) return std::unexpected(db_error(failure, done.error()));
    return {};
}

Result<std::optional<std::string>> read_active_plan_column(Database& db, std::string_view failure, char const* sql,
                                                           std::string_view project_path) {
    auto guard = TRY(db.lock());
    auto found = [&]() -> sqlite::Result<std::optional<std::string>> {
        auto stmt = TRY(guard.conn().prepare(sql));
        TRY_VOID(stmt.bind_all(project_path));
        if (!TRY(stmt.step())) return std::nullopt;
        return stmt.column_optional_text(0);
    }();
    if (!found) return std::unexpected(db_error(failure, found.error()));
    return std::move(*found);
}

}  // namespace

Result<std::optional<std::string>> get_task_plan(Database& db, std::string_view project_path) {
    return read_active_plan_column(db, "Get task plan failed",
                                   "SELECT plan_json FROM task_plans WHERE project_path = ?1 AND status = 'active' "
                                   "ORDER BY updated_at DESC LIMIT 1",
                                   project_path);
}

Result<std::optional<std::string>> get_active_plan_id(Database& db, std::string_view project_path) {
    return read_active_plan_column(db, "Get active plan ID failed",
                                   "SELECT id FROM task_plans WHERE project_path = ?1 AND status = 'active' "
                                   "ORDER BY updated_at DESC LIMIT 1",
                                   project_path);
}

Result<void> insert_task_plan(Database& db, std::string_view id, std::string_view project_path,
                              std::string_view plan_json) {
    return run_plan_statement(db, "Insert task plan failed",
                              "INSERT INTO task_plans (id, project_path, plan_json, status, created_at, updated_at) "
                              "VALUES (?1, ?2, ?3, 'active', datetime('now'), datetime('now'))",
                              id, project_path, plan_json);
}

Result<void> update_task_plan(Database& db, std::string_view project_path, std::string_view plan_json) {
    return run_plan_statement(db, "Update task plan failed",
                              "UPDATE task_plans SET plan_json = ?1, updated_at = datetime('now') "
                              "WHERE project_path = ?2 AND status = 'active'",
                              plan_json, project_path);
}

Result<void> archive_task_plan(Database& db, std::string_view id) {
    return run_plan_statement(db, "Archive task plan failed",
                              "UPDATE task_plans SET status = 'archived', updated_at = datetime('now') WHERE id = ?1",
                              id);
}

Result<void> delete_task_plan_by_id(Database& db, std::string_view id) {
    return run_plan_statement(db, "Delete task plan failed", "DELETE FROM task_plans WHERE id = ?1", id);
}

}  // namespace ravel
