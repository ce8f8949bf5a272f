/*
 * Reads and writes the rows of project_tasks with SQL built around one shared column list, so a
 * row is read and inserted in the same column order. The public functions hold the database lock
 * until they return; the upsert on a caller's connection leaves locking to that caller. SQLite
 * failures become an application error that names the operation. Listings share one loop that maps
 * row after row, and the atomic completion refuses bad input before it takes the lock and opens
 * its transaction.
 */
#include "storage/project_task_store.h"

#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/database.h"
#include "storage/row_reader.h"

namespace ravel {

namespace {

// The order is a contract: map_project_task reads positions 0 to 18, and the upsert binds ?1 to
// ?19 in the same order. It differs from the struct, where spec is the fifth member but here has
// position 12. A new column belongs at the end, together with a new read, placeholder, bound value
// and SET entry.
constexpr std::string_view kTaskColumns =
    "id, project_path, title, details, status, order_index, images, completed_at, completion_note, "
    "completion_percent, created_at, updated_at, spec, merged_into, parent_task_id, needs_action, "
    "owner_membership_id, completed_session_id, attachments";

sqlite::Result<ProjectTask> map_project_task(sqlite::Statement const& s) {
    using namespace storage;
    ProjectTask t;
    t.id = TRY(read_text(s, 0));
    t.project_path = TRY(read_text(s, 1));
    t.title = TRY(read_text(s, 2));
    t.details = TRY(read_text(s, 3));
    t.status = TRY(read_text(s, 4));
    t.order_index = TRY(read_i64(s, 5));
    t.images = TRY(read_text(s, 6));
    t.completed_at = TRY(read_optional_i64(s, 7));
    t.completion_note = TRY(read_text(s, 8));
    t.completion_percent = TRY(read_optional_i64(s, 9));
    t.created_at = TRY(read_i64(s, 10));
    t.updated_at = TRY(read_i64(s, 11));
    t.spec = TRY(read_text(s, 12));
    t.merged_into = TRY(read_text(s, 13));
    t.parent_task_id = TRY(read_text(s, 14));
    t.needs_action = TRY(read_flag_i32(s, 15));
    t.owner_membership_id = TRY(read_text(s, 16));
    t.completed_session_id = TRY(read_text(s, 17));
    t.attachments = TRY(read_text(s, 18));
    return t;
}

// Every row of a task listing; no partial list on failure.
template <class... A>
Result<std::vector<ProjectTask>> list_tasks(Database& db, std::string const& sql, std::string_view prepare_text,
                                            std::string_view query_text, A const&... args) {
    auto guard = TRY(db.lock());
    auto stmt = guard.conn().prepare(sql);
    if (!stmt) return std::unexpected(db_error(prepare_text, stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(db_error(query_text, bound.error()));
    std::vector<ProjectTask> tasks;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(db_error("Row iterate", has_row.error()));
        // The one successful way out, so a query without rows gives an empty list.
        if (!*has_row) return tasks;
        auto task = map_project_task(*stmt);
        if (!task) return std::unexpected(db_error("Row iterate", task.error()));
        tasks.push_back(std::move(*task));
    }
}

// Trims for the test alone; the completion stores the text as it was passed.
bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

Result<std::optional<ProjectTask>> get_project_task(Database& db, std::string_view id) {
    auto guard = TRY(db.lock());
    // The lambda gives the TRY steps a common sqlite result, so a failed prepare, bind, step or
    // read gets its message in one place below. An id without a row is a success holding no task.
    auto found = [&]() -> sqlite::Result<std::optional<ProjectTask>> {
        auto stmt = TRY(guard.conn().prepare(fmt::format("SELECT {} FROM project_tasks WHERE id = ?1", kTaskColumns)));
        TRY_VOID(stmt.bind_all(id));
        if (!TRY(stmt.step())) return std::nullopt;
        return TRY(map_project_task(stmt));
    }();
    if (!found) return std::unexpected(db_error("Get project_task", found.error()));
    return std::move(*found);
}

// Tasks sharing an order_index come oldest created_at first; if both are equal, SQL leaves their
// order open.
Result<std::vector<ProjectTask>> list_project_tasks(Database& db, std::string_view project_path) {
    return list_tasks(db,
                      fmt::format("SELECT {} FROM project_tasks WHERE project_path = ?1 "
                                  "ORDER BY order_index ASC, created_at ASC",
                                  kTaskColumns),
                      "Prepare list project_tasks", "Query project_tasks", project_path);
}

Result<std::vector<ProjectTask>> list_all_project_tasks(Database& db) {
    return list_tasks(db,
                      fmt::format("SELECT {} FROM project_tasks ORDER BY project_path ASC, order_index ASC, "
                                  "created_at ASC",
                                  kTaskColumns),
                      "Prepare list_all project_tasks", "Query all project_tasks");
}

Result<void> upsert_project_task(Database& db, ProjectTask const& t) {
    auto guard = TRY(db.lock());
    return upsert_project_task_on(guard.conn(), t);
}

Result<void> upsert_project_task_on(sqlite::Connection& conn, ProjectTask const& t) {
    auto done = [&]() -> sqlite::Result<void> {
        // On an existing id, excluded names the row that was to be inserted, so the stored one
        // takes over the values of t, order_index, status and completion fields included; a caller
        // must therefore pass the full record. created_at is left out of SET: a task stored with
        // 100 and upserted with 500 keeps 100.
        auto stmt = TRY(conn.prepare(fmt::format(
            "INSERT INTO project_tasks ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
            "?16, ?17, ?18, ?19) ON CONFLICT(id) DO UPDATE SET project_path = excluded.project_path, "
            "title = excluded.title, details = excluded.details, status = excluded.status, "
            "order_index = excluded.order_index, images = excluded.images, completed_at = excluded.completed_at, "
            "completion_note = excluded.completion_note, completion_percent = excluded.completion_percent, "
            "updated_at = excluded.updated_at, spec = excluded.spec, merged_into = excluded.merged_into, "
            "parent_task_id = excluded.parent_task_id, needs_action = excluded.needs_action, "
            "owner_membership_id = excluded.owner_membership_id, "
            "completed_session_id = excluded.completed_session_id, attachments = excluded.attachments",
            kTaskColumns)));
        // Values follow kTaskColumns, not the struct; swapping two of the same type would still
        // compile and fill the wrong columns.
        TRY_VOID(stmt.bind_all(t.id, t.project_path, t.title, t.details, t.status, t.order_index, t.images,
                               t.completed_at, t.completion_note, t.completion_percent, t.created_at, t.updated_at,
                               t.spec, t.merged_into, t.parent_task_id, static_cast<std::int64_t>(t.needs_action ? 1 : 0),
                               t.owner_membership_id, t.completed_session_id, t.attachments));
        TRY(stmt.run());
        return {};
    }();
    if (!done) return std::unexpected(db_error("Upsert project_task failed", done.error()));
    return {};
}

Result<void> set_project_task_status(Database& db, std::string_view id, std::string_view status, std::int64_t now) {
    auto guard = TRY(db.lock());
    // The match on "done" is exact, so "Done" takes the clearing branch. With completed_at 100,
    // "done" at 200 keeps 100 and sets updated_at to 200; another status at 300 then sets
    // completed_at to NULL. Neither branch touches merged_into or completion_note, and "done"
    // leaves completion_percent as it was. Both texts use ?1 to ?3 alike, so one bind serves them.
    std::string_view const sql =
        status == "done"
            ? "UPDATE project_tasks SET status = ?2, completed_at = COALESCE(completed_at, ?3), updated_at = ?3 "
              "WHERE id = ?1"
            : "UPDATE project_tasks SET status = ?2, completed_at = NULL, completion_percent = NULL, "
              "completed_session_id = '', updated_at = ?3 WHERE id = ?1";
    auto done = [&]() -> sqlite::Result<void> {
        auto stmt = TRY(guard.conn().prepare(sql));
        TRY_VOID(stmt.bind_all(id, status, now));
        TRY(stmt.run());
        return {};
    }();
    if (!done) return std::unexpected(db_error("Set project_task status", done.error()));
    return {};
}

Result<void> complete_project_tasks_atomic(Database& db, std::string_view project_path,
                                           std::vector<ProjectTaskCompletion> const& completions, std::int64_t now) {
    auto refuse = [](std::string text) -> Result<void> { return std::unexpected(AppError::database(std::move(text))); };
    if (blank(project_path)) return refuse("Complete project tasks requires a non-empty project path");
    if (completions.empty()) return refuse("Complete project tasks requires at least one task");
    std::set<std::string_view> seen;
    for (auto const& c : completions) {
        if (blank(c.id)) return refuse("Complete project tasks requires non-empty task ids");
        if (blank(c.completed_session_id))
            return refuse(fmt::format("Complete project task {} requires a non-empty completed session id", c.id));
        if (blank(c.merged_into))
            return refuse(fmt::format("Complete project task {} requires non-empty merge provenance", c.id));
        // A repeated id would match its row a second time and overwrite the session and merge text
        // of the first entry.
        if (!seen.insert(c.id).second) return refuse(fmt::format("Complete project tasks contains duplicate id {}", c.id));
    }

    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    // Begun after the lock and thus destroyed before it is released: an early return from the loop
    // drops the uncommitted transaction while the connection is still held.
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(db_error("Begin complete project tasks transaction", tx.error()));
    for (auto const& c : completions) {
        auto changed = [&]() -> sqlite::Result<int> {
            // The project is part of the WHERE, so a task of another project matches no row. A
            // task that is already done does match: it keeps its completed_at and takes the new
            // session and merge text.
            auto stmt = TRY(conn.prepare(
                "UPDATE project_tasks SET status = 'done', completion_percent = 100, "
                "completed_at = COALESCE(completed_at, ?1), updated_at = ?1, completed_session_id = ?2, "
                "merged_into = ?3 WHERE id = ?4 AND project_path = ?5"));
            TRY_VOID(stmt.bind_all(now, c.completed_session_id, c.merged_into, c.id, project_path));
            return stmt.run();
        }();
        if (!changed)
            return refuse(fmt::format("Complete project task {} failed: {}", c.id, changed.error().message));
        // id is unique, as the ON CONFLICT(id) of the upsert requires, so the count is 1 or 0.
        // With three completions and an unknown third id, this return also undoes the first two
        // updates.
        if (*changed != 1)
            return refuse(fmt::format("Complete project task {} failed: task does not exist in project {}", c.id,
                                      project_path));
    }
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_error("Commit complete project tasks transaction", committed.error()));
    return {};
}

}  // namespace ravel
