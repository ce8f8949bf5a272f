// The project task family: task_plans (and the retired planning_messages),
// project_tasks, shared_task_boards and the task-sync journal tables.
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "storage/schema.h"

namespace ravel::storage::schema {

namespace {

// This text goes straight into the CHECK lists of the outbox and the inbox, so it must stay a
// quoted, comma-separated SQL list. Sharing it keeps both tables accepting the same operations. A
// new class added here reaches only tables created afterwards, since SQLite cannot alter a CHECK
// in place.
constexpr std::string_view kOperationClasses =
    "'task.create', 'task.fields.patch', 'task.workflow.set', 'task.position.set', 'task.delete', "
    "'task.restore', 'task.assignment.set', 'task.assets.set'";

}  // namespace

// Creates the shape that migrate_task_plans_v2 expects to convert, so a new database passes
// through it as well, and this must run first. On a converted database the first statement does
// nothing, because a table with that name exists.
Result<void> create_task_plans_first_shape(Migrator& m) {
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS task_plans (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL UNIQUE,
    plan_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))sql"));
    // The retired planning chat matters only to the task-plan migration,
    // which drops it; once task_plans has its status column the table would
    // be created here and dropped again later in the opening, writing the
    // database at every start.
    if (auto migrated = m.column_count("task_plans", "status"); migrated && *migrated > 0) return {};
    // The foreign key needs project_path to be unique in task_plans, which holds only for this
    // first shape; the converted table drops that constraint.
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS planning_messages (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    message_type TEXT NOT NULL DEFAULT 'conversation',
    attachments_json TEXT,
    timestamp TEXT NOT NULL,
    FOREIGN KEY (project_path) REFERENCES task_plans(project_path) ON DELETE CASCADE
))sql"));
    return {};
}

// Rebuilds the table instead of adding a column, because SQLite cannot drop the UNIQUE constraint
// on project_path with ALTER TABLE. Afterwards one project can have several plans, told apart by
// status, and the plans carried over all become active. The planning chat is dropped before
// task_plans because it refers to it. The two indexes come last, so that they are made on the
// table under its final name.
Result<void> migrate_task_plans_v2(Migrator& m) {
    auto count = m.column_count("task_plans", "status");
    // The status column marks the conversion as done. A rebuild that was rolled back leaves the
    // column missing, so the next call tries again.
    if (count && *count > 0) return {};
    spdlog::info("[database] Running task_plans V2 migration (add status column)");
    // One transaction, so that a failure or a crash between dropping the old
    // table and renaming the new one cannot lose the plans.
    TRY_VOID(m.best_effort_atomic(R"sql(
CREATE TABLE IF NOT EXISTS task_plans_v2 (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    plan_json TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT OR IGNORE INTO task_plans_v2 (id, project_path, plan_json, status, created_at, updated_at)
    SELECT id, project_path, plan_json, 'active', created_at, updated_at FROM task_plans;
DROP TABLE IF EXISTS planning_messages;
DROP TABLE IF EXISTS task_plans;
ALTER TABLE task_plans_v2 RENAME TO task_plans;
CREATE INDEX IF NOT EXISTS idx_task_plans_project ON task_plans(project_path);
CREATE INDEX IF NOT EXISTS idx_task_plans_status ON task_plans(status);
)sql"));
    return {};
}

// The table text lists the full current set of columns, and the ALTER statements after it bring an
// older table up to the same set. A new column has to go in both places, with a default if it is
// NOT NULL. completion_percent is nullable, so no figure given stays distinct from 0.
Result<void> create_project_tasks(Migrator& m) {
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS project_tasks (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    title TEXT NOT NULL,
    details TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'open',
    order_index INTEGER NOT NULL DEFAULT 0,
    images TEXT NOT NULL DEFAULT '[]',
    completed_at INTEGER,
    completion_note TEXT NOT NULL DEFAULT '',
    completion_percent INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    spec TEXT NOT NULL DEFAULT '',
    merged_into TEXT NOT NULL DEFAULT '',
    parent_task_id TEXT NOT NULL DEFAULT '',
    needs_action INTEGER NOT NULL DEFAULT 0,
    owner_membership_id TEXT NOT NULL DEFAULT '',
    completed_session_id TEXT NOT NULL DEFAULT '',
    attachments TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_project_tasks_project ON project_tasks(project_path);
)sql"));
    // The last statement renames the old open status to backlog and runs on each call, not once.
    // The column default is still open, so a row inserted without a status becomes backlog at the
    // next call. updated_at is left alone, so the rename does not make a task look recently
    // edited.
    return m.best_effort_each({
        "ALTER TABLE project_tasks ADD COLUMN images TEXT NOT NULL DEFAULT '[]'",
        "ALTER TABLE project_tasks ADD COLUMN completed_at INTEGER",
        "ALTER TABLE project_tasks ADD COLUMN completion_note TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE project_tasks ADD COLUMN completion_percent INTEGER",
        "ALTER TABLE project_tasks ADD COLUMN spec TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE project_tasks ADD COLUMN merged_into TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE project_tasks ADD COLUMN parent_task_id TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE project_tasks ADD COLUMN needs_action INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE project_tasks ADD COLUMN owner_membership_id TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE project_tasks ADD COLUMN completed_session_id TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE project_tasks ADD COLUMN attachments TEXT NOT NULL DEFAULT '[]'",
        "UPDATE project_tasks SET status = 'backlog' WHERE status = 'open'",
    });
}

// The table argument is placed as it stands after CREATE TABLE, so it may carry more than a name:
// passing IF NOT EXISTS task_sync_outbox gives a statement that can be repeated, while a bare name
// fails if the table exists. Any literal brace added to this text must be doubled for fmt. The
// UNIQUE constraint refuses a second operation with the same project, device and actor_sequence,
// and server_sequence may stay NULL.
std::string task_sync_outbox_sql(std::string_view table) {
    return fmt::format(R"sql(
CREATE TABLE {} (
    operation_id TEXT PRIMARY KEY,
    shared_project_id TEXT NOT NULL,
    actor_device_id TEXT NOT NULL,
    actor_sequence INTEGER NOT NULL,
    membership_generation INTEGER NOT NULL,
    key_epoch INTEGER NOT NULL,
    schema_version INTEGER NOT NULL,
    operation_class TEXT NOT NULL CHECK (operation_class IN ({})),
    ciphertext TEXT NOT NULL,
    ciphertext_hash TEXT NOT NULL,
    signature TEXT NOT NULL,
    asset_refs_json TEXT NOT NULL DEFAULT '[]',
    state TEXT NOT NULL CHECK (state IN ('pending', 'accepted', 'rejected')),
    server_sequence INTEGER,
    rejection_code TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (shared_project_id, actor_device_id, actor_sequence)
);
)sql",
                       table, kOperationClasses);
}

// Takes its table argument in the same way as task_sync_outbox_sql. Here server_sequence is
// required and forms the key with the project, and operation_id is unique by itself, so an
// operation delivered twice is refused even if it arrives under another sequence number.
std::string task_sync_inbox_sql(std::string_view table) {
    return fmt::format(R"sql(
CREATE TABLE {} (
    shared_project_id TEXT NOT NULL,
    server_sequence INTEGER NOT NULL,
    operation_id TEXT NOT NULL UNIQUE,
    actor_device_id TEXT NOT NULL,
    actor_sequence INTEGER NOT NULL,
    membership_generation INTEGER NOT NULL,
    key_epoch INTEGER NOT NULL,
    schema_version INTEGER NOT NULL,
    operation_class TEXT NOT NULL CHECK (operation_class IN ({})),
    ciphertext TEXT NOT NULL,
    ciphertext_hash TEXT NOT NULL,
    signature TEXT NOT NULL,
    asset_refs_json TEXT NOT NULL DEFAULT '[]',
    state TEXT NOT NULL CHECK (state IN ('pending', 'applied', 'quarantined')),
    received_at INTEGER NOT NULL,
    applied_at INTEGER,
    PRIMARY KEY (shared_project_id, server_sequence)
);
)sql",
                       table, kOperationClasses);
}

// Creates the boards, brings older board tables up to date, then creates the journal. The journal
// tables have no foreign key to the boards, so removing a board leaves its queued operations and
// cursors for other code to clear.
Result<void> create_shared_boards_and_journal(Migrator& m) {
    TRY_VOID(m.required(R"sql(
CREATE TABLE IF NOT EXISTS shared_task_boards (
    shared_project_id TEXT PRIMARY KEY,
    board_path TEXT NOT NULL UNIQUE,
    board_title TEXT NOT NULL DEFAULT '',
    role TEXT NOT NULL CHECK (role IN ('owner', 'editor')),
    owner_display_name TEXT NOT NULL DEFAULT '',
    membership_id TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL CHECK (state IN ('key_pending', 'active', 'paused', 'left', 'revoked')),
    membership_generation INTEGER NOT NULL DEFAULT 1,
    key_epoch INTEGER NOT NULL DEFAULT 1,
    last_server_sequence INTEGER NOT NULL DEFAULT 0,
    protocol_version TEXT NOT NULL DEFAULT 'task-sync-v2',
    schema_version INTEGER NOT NULL DEFAULT 2,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_shared_task_boards_visible ON shared_task_boards(state, updated_at DESC);
)sql",
                        "Failed to migrate shared task boards: {}"));
    // This and the next two statements repeat columns that the CREATE TABLE text already has, so
    // they matter only for board tables made earlier. Rows there take the same defaults as new
    // ones.
    TRY_VOID(m.best_effort(
        "ALTER TABLE shared_task_boards ADD COLUMN protocol_version TEXT NOT NULL DEFAULT 'task-sync-v2'"));
    TRY_VOID(m.best_effort("ALTER TABLE shared_task_boards ADD COLUMN schema_version INTEGER NOT NULL DEFAULT 2"));
    TRY_VOID(m.best_effort("ALTER TABLE shared_task_boards ADD COLUMN board_title TEXT NOT NULL DEFAULT ''"));
    // The pieces are joined into one script, so each must end with its own semicolon, as the two
    // builders do. Both indexes put project and state first and the sort column last: pending
    // outbox rows can be read by created_at, and pending inbox rows by server_sequence, without a
    // separate sort.
    return m.required(task_sync_outbox_sql("IF NOT EXISTS task_sync_outbox") +
                          "CREATE INDEX IF NOT EXISTS idx_task_sync_outbox_flush "
                          "ON task_sync_outbox(shared_project_id, state, created_at ASC);\n" +
                          task_sync_inbox_sql("IF NOT EXISTS task_sync_inbox") +
                          "CREATE INDEX IF NOT EXISTS idx_task_sync_inbox_apply "
                          "ON task_sync_inbox(shared_project_id, state, server_sequence ASC);\n" +
                          R"sql(
CREATE TABLE IF NOT EXISTS task_sync_cursors (
    shared_project_id TEXT PRIMARY KEY,
    downloaded_high_water INTEGER NOT NULL DEFAULT 0,
    applied_high_water INTEGER NOT NULL DEFAULT 0,
    acknowledged_high_water INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL
);
)sql",
                      "Failed to migrate task-sync transport journal: {}");
}

// Holds one reconstructed state per shared project, with the high_water, membership generation and
// key epoch that belong to it. Those have no defaults, so a row cannot be stored without saying
// which point it stands for.
Result<void> create_task_sync_state_tables(Migrator& m) {
    TRY_VOID(m.required(R"sql(
CREATE TABLE IF NOT EXISTS task_sync_reconstruction_state (
    shared_project_id TEXT PRIMARY KEY,
    canonical_state TEXT NOT NULL,
    high_water INTEGER NOT NULL,
    membership_generation INTEGER NOT NULL,
    key_epoch INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
))sql",
                        "Failed to migrate task-sync reconstruction state: {}"));
    // The key is the project and device pair, the same pair within which the outbox demands a
    // unique actor_sequence. next_sequence has no default, so whoever inserts the first row must
    // choose the starting number.
    return m.required(R"sql(
CREATE TABLE IF NOT EXISTS task_sync_actor_sequences (
    shared_project_id TEXT NOT NULL,
    actor_device_id TEXT NOT NULL,
    next_sequence INTEGER NOT NULL,
    PRIMARY KEY (shared_project_id, actor_device_id)
))sql",
                      "Failed to migrate task-sync actor sequences: {}");
}

// IF EXISTS makes this a no-op on databases that never had the table or have already lost it, so
// it can run at each opening.
Result<void> drop_retired_task_sync_journal(Migrator& m) {
    return m.required("DROP TABLE IF EXISTS task_sync_rotation_commands;",
                      "Failed to remove the retired task-sync control journal: {}");
}

// Also removes a planning chat left beside an already converted task_plans, which
// migrate_task_plans_v2 skips. It has to run after create_task_plans_first_shape, which may have
// just created the table.
Result<void> drop_planning_messages(Migrator& m) { return m.best_effort("DROP TABLE IF EXISTS planning_messages"); }

}  // namespace ravel::storage::schema
