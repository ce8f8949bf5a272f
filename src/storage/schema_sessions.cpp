// The session family: sessions, session_settings, terminal_instances,
// session_messages, session_digests and codex_compaction_failed.
#include "storage/schema.h"

namespace ravel::storage::schema {

// Hands back the script for the caller to run instead of running it. The view points at a string
// literal, so it stays valid for the life of the program. Settings and terminals go with their
// session through the cascades.
std::string_view session_base_tables_sql() {
    return R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    project_path TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'closed',
    created_at TEXT NOT NULL,
    model TEXT,
    reasoning_effort TEXT,
    icon_index INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS session_settings (
    session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
    auto_approve_read INTEGER NOT NULL DEFAULT 1,
    auto_approve_write INTEGER NOT NULL DEFAULT 0,
    auto_approve_bash INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS terminal_instances (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    shell TEXT,
    cwd TEXT
);
)sql";
}

// Session columns missing from the base script are added here, on new databases as well as old
// ones. SQLite has no IF NOT EXISTS for ADD COLUMN, so on later runs these statements fail with a
// duplicate column, which is why they go through best_effort_each and not required. The agent_id
// index must stay after the statement that adds agent_id.
Result<void> add_session_columns(Migrator& m) {
    return m.best_effort_each({
        "ALTER TABLE sessions ADD COLUMN cli_session_id TEXT",
        "ALTER TABLE sessions ADD COLUMN closed_at TEXT",
        "ALTER TABLE sessions ADD COLUMN was_open INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE sessions ADD COLUMN agent_id TEXT NOT NULL DEFAULT 'claude_code'",
        "CREATE INDEX IF NOT EXISTS idx_sessions_agent_id ON sessions(agent_id)",
        "ALTER TABLE sessions ADD COLUMN goal_summary TEXT",
        "ALTER TABLE sessions ADD COLUMN goal_pinned INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE sessions ADD COLUMN last_finished_at TEXT",
        "ALTER TABLE sessions ADD COLUMN last_seen_at TEXT",
        "ALTER TABLE sessions ADD COLUMN is_pinned INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE sessions ADD COLUMN auto_continue INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE sessions ADD COLUMN worktree_path TEXT",
        "ALTER TABLE sessions ADD COLUMN branch TEXT",
        "ALTER TABLE sessions ADD COLUMN isolation TEXT NOT NULL DEFAULT 'shared'",
    });
}

// The compaction marks have no foreign key to sessions, so deleting a session leaves its mark in
// place.
Result<void> add_session_activity_columns(Migrator& m) {
    TRY_VOID(m.best_effort("ALTER TABLE sessions ADD COLUMN base_tree_sha TEXT"));
    TRY_VOID(m.best_effort("ALTER TABLE sessions ADD COLUMN had_activity INTEGER NOT NULL DEFAULT 0"));
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS codex_compaction_failed (
    session_id TEXT PRIMARY KEY,
    marked_at TEXT NOT NULL
))sql"));
    return {};
}

// last_turn_index starts at -1, one below index 0, so a digest that covers no turn yet differs
// from one that covers turn 0. The primary key allows one digest per session.
Result<void> create_session_digests(Migrator& m) {
    return m.required(R"sql(
CREATE TABLE IF NOT EXISTS session_digests (
    session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
    digest TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_turn_index INTEGER NOT NULL DEFAULT -1
))sql",
                      "Failed to migrate session digests: {}");
}

// The CREATE TABLE text has multi_agent_delegations but not deliverables, so a new table also
// relies on the statements that follow.
Result<void> create_session_messages(Migrator& m) {
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS session_messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    thinking_content TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    multi_agent_delegations INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
))sql"));
    // For a table made by the statement above, adding multi_agent_delegations is a duplicate; it
    // matters for older tables.
    return m.best_effort_each({
        "CREATE INDEX IF NOT EXISTS idx_session_messages_session ON session_messages(session_id)",
        "ALTER TABLE session_messages ADD COLUMN multi_agent_delegations INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE session_messages ADD COLUMN deliverables TEXT",
    });
}

// The base script already lists this column, so the statement takes effect only on a sessions
// table created without it.
Result<void> add_session_reasoning_effort(Migrator& m) {
    TRY_VOID(m.best_effort("ALTER TABLE sessions ADD COLUMN reasoning_effort TEXT"));
    return {};
}

// Both columns are nullable, so a session outside a team needs no value for either.
Result<void> add_session_team_columns(Migrator& m) {
    TRY_VOID(m.best_effort("ALTER TABLE sessions ADD COLUMN team_run_id TEXT"));
    TRY_VOID(m.best_effort("ALTER TABLE sessions ADD COLUMN team_role TEXT"));
    return {};
}

}  // namespace ravel::storage::schema
