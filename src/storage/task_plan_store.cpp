/*
 * Stores task plans as rows of task_plans, found by project path while active and by id when they
 * are archived or deleted. The single-statement functions go through read_one or write_one, which
 * take the database lock, run one statement and attach the caller's text to a SQLite error.
 * save_active_task_plan does not use them, since its lookup and its write must share one lock and
 * one transaction; it calls select_optional_text and run on the connection itself.
 */
#include "storage/task_plan_store.h"

#include "storage/database.h"
#include "storage/sqlite.h"

namespace ravel {

namespace {

// The order and the limit reduce several active rows to the one updated last; insert_task_plan
// does not look for an earlier active row.
constexpr std::string_view kActivePlanJson =
    "SELECT plan_json FROM task_plans WHERE project_path = ?1 AND status = 'active' ORDER BY updated_at DESC LIMIT 1";
constexpr std::string_view kActivePlanId =
    "SELECT id FROM task_plans WHERE project_path = ?1 AND status = 'active' ORDER BY updated_at DESC LIMIT 1";
constexpr std::string_view kInsertPlan =
    "INSERT INTO task_plans (id, project_path, plan_json, status, created_at, updated_at) VALUES (?1, ?2, ?3, "
    "'active', datetime('now'), datetime('now'))";
// Having no active row is no error here: the update then matches nothing and still succeeds.
constexpr std::string_view kUpdatePlan =
    "UPDATE task_plans SET plan_json = ?1, updated_at = datetime('now') WHERE project_path = ?2 AND status = 'active'";

// No row gives nullopt, which callers can tell from a failed query and from a row holding an empty
// text.
sqlite::Result<std::optional<std::string>> select_optional_text(sqlite::Connection& conn, std::string_view sql,
                                                                 std::string_view project_path) {
    auto stmt = TRY(conn.prepare(sql));
    TRY_VOID(stmt.bind_all(project_path));
    if (!TRY(stmt.step())) return std::nullopt;
    return stmt.column_text(0);
}

// One step is enough: SQLite carries out a whole INSERT, UPDATE or DELETE in it. The count of
// changed rows is not passed on.
sqlite::Result<void> run(sqlite::Connection& conn, std::string_view sql, auto const&... args) {
    auto stmt = TRY(conn.prepare(sql));
    TRY_VOID(stmt.bind_all(args...));
    (void)TRY(stmt.step());
    return {};
}

Result<std::optional<std::string>> read_one(Database& db, std::string_view sql, std::string_view project_path,
                                            std::string_view failure) {
    auto guard = TRY(db.lock());
    auto found = select_optional_text(guard.conn(), sql, project_path);
    if (!found) return std::unexpected(db_error(failure, found.error()));
    return std::move(*found);
}

// The args bind to ?1, ?2 and so on in the order given, so a caller must follow its own SQL:
// kInsertPlan wants id, path, JSON, but kUpdatePlan wants JSON, path.
Result<void> write_one(Database& db, std::string_view sql, std::string_view failure, auto const&... args) {
    auto guard = TRY(db.lock());
    auto done = run(guard.conn(), sql, args...);
    if (!done) return std::unexpected(db_error(failure, done.error()));
    return {};
}

}  // namespace

Result<std::optional<std::string>> get_task_plan(Database& db, std::string_view project_path) {
    return read_one(db, kActivePlanJson, project_path, "Get task plan failed");
}

Result<std::optional<std::string>> get_active_plan_id(Database& db, std::string_view project_path) {
    return read_one(db, kActivePlanId, project_path, "Get active plan ID failed");
}

Result<void> insert_task_plan(Database& db, std::string_view id, std::string_view project_path,
                              std::string_view plan_json) {
    return write_one(db, kInsertPlan, "Insert task plan failed", id, project_path, plan_json);
}

Result<void> update_task_plan(Database& db, std::string_view project_path, std::string_view plan_json) {
    return write_one(db, kUpdatePlan, "Update task plan failed", plan_json, project_path);
}

Result<void> archive_task_plan(Database& db, std::string_view id) {
    return write_one(db, "UPDATE task_plans SET status = 'archived', updated_at = datetime('now') WHERE id = ?1",
                     "Archive task plan failed", id);
}

Result<void> delete_task_plan_by_id(Database& db, std::string_view id) {
    return write_one(db, "DELETE FROM task_plans WHERE id = ?1", "Delete task plan failed", id);
}

std::expected<void, TaskPlanSaveError> save_active_task_plan(Database& db, std::string_view project_path,
                                                             std::string_view plan_json, std::string_view new_id) {
    auto fail = [](TaskPlanSaveStep step, AppError error) {
        return std::unexpected(TaskPlanSaveError{step, std::move(error)});
    };
    auto guard = db.lock();
    if (!guard) return fail(TaskPlanSaveStep::Lookup, guard.error());
    auto& conn = guard->conn();
    // Immediate takes SQLite's write lock before the lookup, so no other connection can add an
    // active plan between the lookup and the insert.
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    if (!tx) return fail(TaskPlanSaveStep::Lookup, db_error("Get active plan ID failed", tx.error()));
    auto active = select_optional_text(conn, kActivePlanId, project_path);
    if (!active) return fail(TaskPlanSaveStep::Lookup, db_error("Get active plan ID failed", active.error()));
    // With an active plan the row keeps its id and new_id goes unused.
    if (*active) {
        auto updated = run(conn, kUpdatePlan, plan_json, project_path);
        if (!updated) return fail(TaskPlanSaveStep::Update, db_error("Update task plan failed", updated.error()));
    } else {
        auto inserted = run(conn, kInsertPlan, new_id, project_path, plan_json);
        if (!inserted) return fail(TaskPlanSaveStep::Insert, db_error("Insert task plan failed", inserted.error()));
    }
    auto committed = tx->commit();
    if (!committed) {
        // A failed commit loses the write, so it is reported as the step that made it.
        auto const step = *active ? TaskPlanSaveStep::Update : TaskPlanSaveStep::Insert;
        return fail(step, db_error(*active ? "Update task plan failed" : "Insert task plan failed", committed.error()));
    }
    return {};
}

}  // namespace ravel
