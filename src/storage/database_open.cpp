// The opening of the main database: one fixed sequence of idempotent steps
// that runs in full at every start. There is no schema version; every step is
// written so that a second run finds nothing to do.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "storage/database.h"
#include "storage/held_folder.h"
#include "storage/migrator.h"
#include "storage/new_file_schema.h"
#include "storage/ownership_heal.h"
#include "storage/schema.h"
#include "storage/startup_repairs.h"
#include "storage/task_sync_retirement.h"

namespace ravel {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Failed, cancelled and orphaned handover runs idle this long are released.
constexpr std::int64_t kOwnershipStaleHours = 24;

// Whether the opening may create the file at path: only where nothing is
// there yet. What is there (a file, or a link) is opened without creating, so
// a link whose target is missing (the folder of a disk that is not mounted)
// is refused rather than given a new, empty database, and so is a file
// removed after this look.
Result<bool> may_create(std::string const& path) {
    if (!sqlite::names_plain_file(path)) return true;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        std::error_code ec;
        std::string const target = std::filesystem::read_symlink(path, ec).string();
        return std::unexpected(AppError::database(
            fmt::format("Failed to open database: it is a link to {}, which is missing", debug_quote(target))));
    }
    return false;
}

// A plain file name is opened through its folder held (storage/held_folder.h),
// so what SQLite makes beside the file is the application's own; a URI or a
// database in memory as SQLite reads it.
Result<sqlite::Connection> open_connection(std::string const& path) {
    if (auto nul = path.find('\0'); nul != std::string::npos)
        return std::unexpected(AppError::database(
            fmt::format("Failed to open database: nul byte found in provided data at position: {}", nul)));
    bool const create = TRY(may_create(path));
    int const flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    sqlite::Result<sqlite::Connection> conn = sqlite::Connection();
    if (sqlite::names_plain_file(path)) {
        // A folder that cannot be held fails as SQLite fails to open a file
        // in it; files that keep the database from being opened are named.
        if (auto held = storage::hold_database_file(path, kDatabaseLogTag))
            conn = sqlite::Connection::open_in(std::move(held->folder), held->name, flags);
        else if (held.error().kind() == AppErrorKind::Database)
            conn = std::unexpected(sqlite::Error{SQLITE_CANTOPEN, SQLITE_CANTOPEN, held.error().text()});
        else
            conn = std::unexpected(sqlite::Error{SQLITE_CANTOPEN, SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN)});
    } else {
        conn = sqlite::Connection::open(path, flags);
    }
    if (!conn) return std::unexpected(storage::step_error("Failed to open database: {}", conn.error()));
    conn->set_busy_timeout(kBusyTimeoutMs);
    return std::move(*conn);
}

// Releases handover runs whose ownership was abandoned. Its outcome is only
// logged: opening never fails because of it.
void heal_abandoned_ownership(sqlite::Connection& conn) {
    auto released = storage::release_abandoned_handover_locks_on(conn, kOwnershipStaleHours);
    if (!released) {
        spdlog::error("[ownership-heal] could not release abandoned locks: {}", released.error().message());
        return;
    }
    if (released->empty()) return;
    for (auto const& lock : *released)
        spdlog::warn("[ownership-heal] released abandoned {} handover lock run={} source_session={} workspace={} "
                     "(idle since {}){}",
                     lock.status, lock.run_id, lock.source_session_id, lock.source_workspace_path, lock.updated_at,
                     lock.blocks_source_restore ? " \u2014 this session can be restored again" : "");
    spdlog::warn("[ownership-heal] released {} abandoned workspace-ownership lock(s); archived in handover_runs_released",
                 released->size());
}

Result<void> run_opening_sequence(storage::Migrator& m) {
    namespace schema = storage::schema;
    auto& conn = m.conn();

    // The base tables.
    TRY_VOID(m.required(fmt::format("{}{}", schema::session_base_tables_sql(), schema::changelog_entries_base_sql()),
                        "Failed to create tables: {}"));
    // Later session columns.
    TRY_VOID(schema::add_session_columns(m));
    // A retired table.
    TRY_VOID(m.required("DROP TABLE IF EXISTS preserved_session_worktrees;",
                        "Failed to migrate preserved session worktrees: {}"));
    // Activity columns, the compaction marker and the changelog columns.
    TRY_VOID(schema::add_session_activity_columns(m));
    TRY_VOID(schema::add_changelog_columns(m));
    TRY_VOID(schema::create_session_digests(m));
    TRY_VOID(schema::create_changelog_captures(m));
    // API log, first task-plan shape and the retired planning chat.
    TRY_VOID(schema::create_api_logs(m));
    TRY_VOID(schema::create_task_plans_first_shape(m));
    // Task plans, version 2.
    TRY_VOID(schema::migrate_task_plans_v2(m));
    // Transcript.
    TRY_VOID(schema::create_session_messages(m));
    // Handover lineage.
    TRY_VOID(schema::migrate_handover_lineage(m));
    // Handover runs, their later columns, and the key seeding.
    TRY_VOID(schema::create_handover_runs(m));
    TRY_VOID(schema::add_handover_run_columns(m));
    TRY_VOID(schema::add_session_reasoning_effort(m));
    TRY_VOID(schema::seed_handover_workspace_keys(m));
    // Older handover run shapes.
    TRY_VOID(schema::widen_handover_runs(m));
    // The release archive.
    TRY_VOID(schema::create_handover_release_archive(m));
    // Abandoned ownership.
    heal_abandoned_ownership(conn);
    // Canonical workspace keys of active handovers.
    TRY_VOID(storage::normalize_active_handover_workspace_keys(conn));
    // One active handover per source session and per workspace.
    TRY_VOID(schema::enforce_handover_ownership_indexes(m));
    // Merge handovers and the merge integration ledger.
    TRY_VOID(schema::migrate_merge_handover_runs(m));
    TRY_VOID(schema::create_merge_integration_tables(m));
    // Guides, run modes and Loop runs.
    TRY_VOID(schema::create_guide_and_mode_tables(m));
    TRY_VOID(schema::create_loop_runs(m));
    // Preflight, Rev-Izadid and the agent teams.
    TRY_VOID(schema::create_preflight_and_voz_tables(m));
    TRY_VOID(schema::create_team_base_tables(m));
    TRY_VOID(schema::migrate_team_safety_tables(m));
    // Team membership of a session, browser proof and scheduling.
    TRY_VOID(schema::add_session_team_columns(m));
    TRY_VOID(schema::create_browser_proof_and_scheduling_tables(m));
    // Account usage windows.
    TRY_VOID(schema::migrate_account_usage_windows(m));
    // Scheduled job columns and runs, project tasks.
    TRY_VOID(schema::migrate_scheduled_jobs(m));
    TRY_VOID(schema::create_project_tasks(m));
    // Shared boards and the task-sync journal.
    TRY_VOID(schema::create_shared_boards_and_journal(m));
    TRY_VOID(storage::migrate_task_sync_v2_transport_journal(conn));
    TRY_VOID(schema::create_task_sync_state_tables(m));
    TRY_VOID(storage::retire_unsupported_task_sync_boards_from_connection(conn));
    TRY_VOID(schema::drop_retired_task_sync_journal(m));
    // Monitoring.
    TRY_VOID(schema::create_monitor_tables(m));
    // Orchestration and the managed-session lifecycle.
    TRY_VOID(schema::create_orchestration_tables(m));
    TRY_VOID(storage::migrate_orchestration_managed_session_lifecycle(conn));
    // Review dispatch and terminal attestation columns.
    TRY_VOID(schema::add_review_dispatch_column(m));
    TRY_VOID(schema::add_terminal_attestation_columns(m));
    // Where a review's snapshot was made.
    TRY_VOID(schema::add_review_snapshot_column(m));
    // API log columns and their backfill.
    TRY_VOID(schema::add_missing_api_log_columns(m));
    TRY_VOID(schema::backfill_api_log_correlation(m));
    // Step usage columns; running steps admitted before budgets existed.
    TRY_VOID(schema::add_step_usage_columns(m));
    TRY_VOID(schema::recover_steps_without_budget_admission(m));
    // Approval bindings.
    TRY_VOID(schema::add_approval_binding_columns(m));
    TRY_VOID(schema::index_approval_bindings(m));
    // Project keys of orchestration runs.
    TRY_VOID(schema::add_run_project_key_column(m));
    TRY_VOID(storage::normalize_orchestration_project_keys(conn));
    // Git operations.
    TRY_VOID(schema::migrate_git_operation_records(m));
    // Recall index and remote access.
    TRY_VOID(schema::create_recall_tables(m));
    TRY_VOID(schema::create_remote_tables(m));
    // The retired planning chat never survives an opening.
    TRY_VOID(schema::drop_planning_messages(m));
    // An API log created with a foreign key loses it.
    TRY_VOID(schema::remove_api_log_foreign_key(m));
    // Loop metrics.
    TRY_VOID(schema::create_loop_events(m));
    return {};
}

// Whether the file holds no schema object yet.
bool is_new_file(sqlite::Connection& conn) {
    auto stmt = conn.prepare("SELECT 1 FROM sqlite_master LIMIT 1");
    if (!stmt) return false;
    auto row = stmt->step();
    return row && !*row;
}

// Gives a new file the statements of an up-to-date schema inside the
// enclosing transaction, under a savepoint of its own: when one of them fails
// (an object exists already, or the text is not what it should be) none of
// them stays, and the opening sequence creates what is missing itself.
void apply_new_schema(sqlite::Connection& conn, std::string_view new_schema) {
    if (new_schema.empty() || !conn.execute_batch("SAVEPOINT ravel_new_schema")) return;
    if (auto applied = conn.execute_batch(new_schema); !applied) {
        spdlog::warn("[database] the new file's schema did not apply ({}); the opening sequence creates it",
                     applied.error().message);
        (void)conn.execute_batch("ROLLBACK TO ravel_new_schema");
    }
    (void)conn.execute_batch("RELEASE ravel_new_schema");
}

// The connection pragmas, then the sequence and the stores' steps. A new file
// gets its whole schema in one transaction, committed and synced once, as an
// up-to-date one is opened; given the statements of an up-to-date schema, it
// receives them first, so that the steps find nothing left to create, and
// the steps' own transactions become savepoints inside it. Should that fail,
// the sequence runs again step by step and reports its own error.
Result<void> run_opening(storage::Migrator& m, std::span<StoreMigration const> store_migrations,
                         std::string_view new_schema) {
    TRY_VOID(m.required("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", "Failed to set pragmas: {}"));
    auto& conn = m.conn();
    auto const whole_sequence = [&]() -> Result<void> {
        TRY_VOID(run_opening_sequence(m));
        for (StoreMigration const step : store_migrations) TRY_VOID(step(m));
        return {};
    };
    if (is_new_file(conn) && conn.begin_enclosing()) {
        // Another process may have created the schema since the look above;
        // inside the transaction the file stays as it is now.
        if (is_new_file(conn)) apply_new_schema(conn, new_schema);
        auto created = whole_sequence();
        if (created) {
            auto committed = conn.commit_enclosing();
            if (committed) return {};
            created = std::unexpected(storage::step_error("{}", committed.error()));
        }
        conn.rollback_enclosing();
        spdlog::warn("[database] the new schema could not be created in one transaction ({}); creating it step by step",
                     created.error().message());
    }
    return whole_sequence();
}

Result<std::shared_ptr<Database>> open_database(std::string const& path,
                                               std::span<StoreMigration const> store_migrations,
                                               std::string_view new_schema) {
    // Open the connection.
    auto conn = TRY(open_connection(path));
    spdlog::info("[database] Opened: {}", path);
    // The schema. On failure the connection closes here, which rolls
    // back a rebuild that did not reach its COMMIT.
    storage::Migrator migrator(conn);
    TRY_VOID(run_opening(migrator, store_migrations, new_schema));
    // The connection goes behind the mutex.
    return std::make_shared<Database>(std::move(conn));
}

}  // namespace

Result<std::shared_ptr<Database>> Database::open(std::string const& path,
                                                 std::span<StoreMigration const> store_migrations) {
    return open_database(path, store_migrations, {});
}

namespace storage {

sqlite::Result<std::string> schema_statements(sqlite::Connection& conn) {
    // A new object's row id is above every row id in use when it was created,
    // so this order creates each object after those it stands on. The tables
    // a virtual table keeps its data in come with it.
    auto stmt = conn.prepare(
        "SELECT m.sql FROM main.sqlite_master AS m WHERE m.sql IS NOT NULL "
        "AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "AND NOT EXISTS (SELECT 1 FROM pragma_table_list AS t WHERE t.schema = 'main' AND t.name = m.name "
        "AND t.type = 'shadow') "
        "ORDER BY m.rowid");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::string out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        out += stmt->column_text(0);
        out += ";\n";
    }
    return out;
}

Result<std::shared_ptr<Database>> open_with_new_schema(std::string const& path, std::string_view new_schema,
                                                       std::span<StoreMigration const> store_migrations) {
    return open_database(path, store_migrations, new_schema);
}

}  // namespace storage

}  // namespace ravel
