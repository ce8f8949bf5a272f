// The opening of the main database: one fixed sequence of idempotent steps
// that runs in full at every start. There is no schema version; every step is
// written so that a second run finds nothing to do.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "storage/database.h"
#include "storage/migrator.h"
#include "storage/schema.h"

namespace ravel {

namespace {

constexpr int kBusyTimeoutMs = 5000;

Result<sqlite::Connection> open_connection(std::string const& path) {
    if (auto nul = path.find('\0'); nul != std::string::npos)
        return std::unexpected(AppError::database(
            fmt::format("Failed to open database: nul byte found in provided data at position: {}", nul)));
    auto conn = sqlite::Connection::open(
        path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!conn) return std::unexpected(storage::step_error("Failed to open database: {}", conn.error()));
    conn->set_busy_timeout(kBusyTimeoutMs);
    return std::move(*conn);
}

Result<void> run_opening_sequence(storage::Migrator& m) {
    namespace schema = storage::schema;

    // 3. Connection pragmas.
    TRY_VOID(m.required("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", "Failed to set pragmas: {}"));
    // 4. The base tables.
    TRY_VOID(m.required(std::string(schema::session_base_tables_sql()) + std::string(schema::changelog_entries_base_sql()),
                        "Failed to create tables: {}"));
    // 5. Later session columns.
    schema::add_session_columns(m);
    // 6. A retired table.
    TRY_VOID(m.required("DROP TABLE IF EXISTS preserved_session_worktrees;",
                        "Failed to migrate preserved session worktrees: {}"));
    // 7. Activity columns, the compaction marker and the changelog columns.
    schema::add_session_activity_columns(m);
    schema::add_changelog_columns(m);
    // 8-9.
    TRY_VOID(schema::create_session_digests(m));
    TRY_VOID(schema::create_changelog_captures(m));
    // 10. API log, first task-plan shape and the retired planning chat.
    schema::create_api_logs(m);
    schema::create_task_plans_first_shape(m);
    // 11. Task plans, version 2.
    schema::migrate_task_plans_v2(m);
    // 12. Transcript.
    schema::create_session_messages(m);
    // 14 (part). Sessions created before reasoning effort existed.
    schema::add_session_reasoning_effort(m);
    // 28 (part). Team membership of a session.
    schema::add_session_team_columns(m);

    // 40-41. API log columns and their backfill.
    TRY_VOID(schema::add_missing_api_log_columns(m));
    TRY_VOID(schema::backfill_api_log_correlation(m));

    // 50. The retired planning chat never survives an opening.
    schema::drop_planning_messages(m);
    // 51. An API log created with a foreign key loses it.
    schema::remove_api_log_foreign_key(m);
    return {};
}

}  // namespace

Result<std::shared_ptr<Database>> Database::open(std::string const& path) {
    // 1-2. Open the connection.
    auto conn = TRY(open_connection(path));
    spdlog::info("[database] Opened: {}", path);
    // 3-52. The schema. On failure the connection closes here, which rolls
    // back a rebuild that did not reach its COMMIT.
    storage::Migrator migrator(conn);
    TRY_VOID(run_opening_sequence(migrator));
    // 53. The connection goes behind the mutex.
    return std::make_shared<Database>(std::move(conn));
}

}  // namespace ravel
