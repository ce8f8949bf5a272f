// The orchestration family: definitions, runs, start requests, step attempts,
// managed sessions, events, the merge saga, artifacts, approvals, command and
// review executions, and terminal attestations.
#include "storage/schema.h"

#include <fmt/format.h>

namespace ravel::storage::schema {

namespace {

// Columns added to older tables; the two cost_usd_known columns default to 0
// there (a row written before costs were tracked has no known cost).
constexpr ColumnAddition kTerminalAttestationColumns[] = {
    {"outcome", "TEXT NOT NULL DEFAULT 'succeeded' CHECK (outcome IN ('succeeded', 'failed', 'cancelled'))"},
    {"error_message", "TEXT"},
    {"cost_usd_known", "INTEGER NOT NULL DEFAULT 0 CHECK (cost_usd_known IN (0, 1))"},
};

// Where a review's snapshot was made, recorded with its reservation; a row
// written before holds none, and its snapshot is looked for as then.
constexpr ColumnAddition kReviewSnapshotColumns[] = {
    {"snapshot_path", "TEXT"},
};

// Every NOT NULL column here carries a default because SQLite refuses to add one without it to a
// table that may hold rows. Zero reservations satisfy the checks and count nothing against a
// budget for older attempts. budget_admitted_at is left nullable on purpose: NULL is how
// recover_steps_without_budget_admission recognises an attempt that was never admitted.
constexpr ColumnAddition kStepUsageColumns[] = {
    {"cost_usd_known", "INTEGER NOT NULL DEFAULT 0 CHECK (cost_usd_known IN (0, 1))"},
    {"reserved_cost_usd", "REAL NOT NULL DEFAULT 0.0 CHECK (reserved_cost_usd >= 0)"},
    {"reserved_input_tokens", "INTEGER NOT NULL DEFAULT 0 CHECK (reserved_input_tokens >= 0)"},
    {"reserved_output_tokens", "INTEGER NOT NULL DEFAULT 0 CHECK (reserved_output_tokens >= 0)"},
    {"budget_admitted_at", "INTEGER"},
};

// All of these are nullable, so approvals stored before the binding existed keep NULL in each. The
// NULL binding_key and request_hash also keep those rows out of the partial unique index built by
// index_approval_bindings. A timeout is either absent or positive; 0 is refused, so it cannot be
// used to mean no limit.
constexpr ColumnAddition kApprovalBindingColumns[] = {
    {"attempt", "INTEGER CHECK (attempt IS NULL OR attempt > 0)"},
    {"snapshot_sha", "TEXT"},
    {"binding_key", "TEXT"},
    {"request_hash", "TEXT"},
    {"command", "TEXT"},
    {"cwd", "TEXT"},
    {"timeout_ms", "INTEGER CHECK (timeout_ms IS NULL OR timeout_ms > 0)"},
};

}  // namespace

// Runs one script in which each statement has IF NOT EXISTS, so a repeat call leaves existing
// tables as they are. That also means a column written into this text never reaches a table made
// earlier: it needs its own add step as well, like those below. An index over such a column must
// wait until that step has run, which is why the approval binding index is not built here.
Result<void> create_orchestration_tables(Migrator& m) {
    // In the merge, command, review and attestation tables step_id holds the node_id of an
    // attempt, not its id: their foreign key points at (run_id, node_id, attempt), and the UNIQUE
    // constraint on step attempts is what makes that a valid parent key. Managed sessions have no
    // foreign key, so their rows outlast a deleted run. A run keeps its own plan_json, so deleting
    // its definition only clears definition_id. The review key includes both commits: repeating
    // gate g on attempt 1 with equal commits and branch is refused, while a new target_sha gets a
    // new row.
    return m.required(R"sql(
CREATE TABLE IF NOT EXISTS orchestration_definitions (
    id TEXT PRIMARY KEY,
    project_path TEXT,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    version INTEGER NOT NULL DEFAULT 1 CHECK (version > 0),
    plan_json TEXT NOT NULL CHECK (json_valid(plan_json)),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_orchestration_definitions_project
    ON orchestration_definitions(project_path, updated_at DESC);
CREATE TABLE IF NOT EXISTS orchestration_runs (
    id TEXT PRIMARY KEY,
    definition_id TEXT REFERENCES orchestration_definitions(id) ON DELETE SET NULL,
    definition_version INTEGER,
    project_path TEXT NOT NULL,
    project_key TEXT,
    objective TEXT NOT NULL,
    specification TEXT NOT NULL DEFAULT '',
    plan_json TEXT NOT NULL CHECK (json_valid(plan_json)),
    policy_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(policy_json)),
    budget_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(budget_json)),
    base_sha TEXT,
    status TEXT NOT NULL CHECK (status IN ('draft', 'validating', 'awaiting_approval', 'queued', 'running',
        'paused', 'waiting_user', 'succeeded', 'failed', 'cancelled', 'recovering')),
    last_event_seq INTEGER NOT NULL DEFAULT 0 CHECK (last_event_seq >= 0),
    error_message TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_orchestration_runs_project_time ON orchestration_runs(project_path, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_orchestration_runs_status ON orchestration_runs(status, updated_at DESC);
CREATE TABLE IF NOT EXISTS orchestration_start_requests (
    run_id TEXT PRIMARY KEY REFERENCES orchestration_runs(id) ON DELETE CASCADE,
    request_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS orchestration_step_attempts (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES orchestration_runs(id) ON DELETE CASCADE,
    node_id TEXT NOT NULL,
    attempt INTEGER NOT NULL CHECK (attempt > 0),
    status TEXT NOT NULL CHECK (status IN ('pending', 'ready', 'running', 'verifying', 'waiting_approval',
        'merging', 'succeeded', 'failed', 'skipped', 'cancelled')),
    executor_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(executor_json)),
    session_id TEXT,
    worktree_path TEXT,
    branch TEXT,
    input_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(input_json)),
    output_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(output_json)),
    error_message TEXT,
    cost_usd REAL NOT NULL DEFAULT 0.0 CHECK (cost_usd >= 0),
    cost_usd_known INTEGER NOT NULL DEFAULT 1 CHECK (cost_usd_known IN (0, 1)),
    input_tokens INTEGER NOT NULL DEFAULT 0 CHECK (input_tokens >= 0),
    output_tokens INTEGER NOT NULL DEFAULT 0 CHECK (output_tokens >= 0),
    reserved_cost_usd REAL NOT NULL DEFAULT 0.0 CHECK (reserved_cost_usd >= 0),
    reserved_input_tokens INTEGER NOT NULL DEFAULT 0 CHECK (reserved_input_tokens >= 0),
    reserved_output_tokens INTEGER NOT NULL DEFAULT 0 CHECK (reserved_output_tokens >= 0),
    budget_admitted_at INTEGER,
    started_at INTEGER,
    finished_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (run_id, node_id, attempt)
);
CREATE INDEX IF NOT EXISTS idx_orchestration_steps_run_status
    ON orchestration_step_attempts(run_id, status, node_id, attempt DESC);
CREATE INDEX IF NOT EXISTS idx_orchestration_steps_session
    ON orchestration_step_attempts(session_id) WHERE session_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS orchestration_managed_sessions (
    session_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    step_id TEXT NOT NULL,
    attempt INTEGER NOT NULL CHECK (attempt > 0),
    purpose TEXT NOT NULL CHECK (purpose IN ('agent_turn', 'workspace_materialization', 'private_review')),
    created_at INTEGER NOT NULL,
    settled_at INTEGER
);
CREATE TABLE IF NOT EXISTS orchestration_events (
    run_id TEXT NOT NULL REFERENCES orchestration_runs(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL CHECK (seq > 0),
    step_id TEXT,
    event_type TEXT NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(payload_json)),
    created_at INTEGER NOT NULL,
    PRIMARY KEY (run_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_orchestration_events_step ON orchestration_events(run_id, step_id, seq);
CREATE TABLE IF NOT EXISTS orchestration_merge_operations (
    operation_key TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    step_id TEXT NOT NULL,
    attempt INTEGER NOT NULL CHECK (attempt > 0),
    source_branch TEXT NOT NULL,
    target_branch TEXT NOT NULL,
    source_sha TEXT NOT NULL,
    target_sha TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('intent', 'completed')),
    result_json TEXT CHECK (result_json IS NULL OR json_valid(result_json)),
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    UNIQUE (run_id, step_id, attempt),
    FOREIGN KEY (run_id, step_id, attempt)
        REFERENCES orchestration_step_attempts(run_id, node_id, attempt) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_orchestration_merge_operations_run_status
    ON orchestration_merge_operations(run_id, status, created_at);
CREATE TABLE IF NOT EXISTS orchestration_artifacts (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES orchestration_runs(id) ON DELETE CASCADE,
    step_id TEXT,
    attempt INTEGER,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    uri TEXT NOT NULL DEFAULT '',
    sha256 TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(metadata_json)),
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_orchestration_artifacts_run_step
    ON orchestration_artifacts(run_id, step_id, created_at);
CREATE TABLE IF NOT EXISTS orchestration_approvals (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES orchestration_runs(id) ON DELETE CASCADE,
    step_id TEXT,
    attempt INTEGER CHECK (attempt IS NULL OR attempt > 0),
    snapshot_sha TEXT,
    binding_key TEXT,
    request_hash TEXT,
    command TEXT,
    cwd TEXT,
    timeout_ms INTEGER CHECK (timeout_ms IS NULL OR timeout_ms > 0),
    kind TEXT NOT NULL,
    prompt TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'rejected', 'cancelled')),
    requested_at INTEGER NOT NULL,
    decided_at INTEGER,
    decided_by TEXT,
    note TEXT
);
CREATE INDEX IF NOT EXISTS idx_orchestration_approvals_run_status
    ON orchestration_approvals(run_id, status, requested_at);
CREATE TABLE IF NOT EXISTS orchestration_command_executions (
    request_hash TEXT PRIMARY KEY,
    approval_id TEXT NOT NULL UNIQUE REFERENCES orchestration_approvals(id) ON DELETE CASCADE,
    run_id TEXT NOT NULL,
    step_id TEXT NOT NULL,
    attempt INTEGER NOT NULL CHECK (attempt > 0),
    binding_key TEXT NOT NULL,
    execution_id TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL CHECK (status IN ('reserved', 'completed', 'failed')),
    result_json TEXT CHECK (result_json IS NULL OR json_valid(result_json)),
    error_message TEXT,
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    FOREIGN KEY (run_id, step_id, attempt)
        REFERENCES orchestration_step_attempts(run_id, node_id, attempt) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_orchestration_command_executions_run_status
    ON orchestration_command_executions(run_id, status, created_at);
CREATE TABLE IF NOT EXISTS orchestration_review_executions (
    execution_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    step_id TEXT NOT NULL,
    attempt INTEGER NOT NULL CHECK (attempt > 0),
    gate_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    source_sha TEXT NOT NULL,
    target_sha TEXT NOT NULL,
    target_branch TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('reserved', 'completed', 'failed')),
    result_json TEXT CHECK (result_json IS NULL OR json_valid(result_json)),
    error_message TEXT,
    dispatched_at INTEGER,
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    UNIQUE (run_id, step_id, attempt, gate_id, source_sha, target_sha, target_branch),
    FOREIGN KEY (run_id, step_id, attempt)
        REFERENCES orchestration_step_attempts(run_id, node_id, attempt) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_orchestration_review_executions_run_status
    ON orchestration_review_executions(run_id, status, created_at);
CREATE INDEX IF NOT EXISTS idx_orchestration_review_executions_session
    ON orchestration_review_executions(session_id);
CREATE TABLE IF NOT EXISTS orchestration_agent_terminal_attestations (
    run_id TEXT NOT NULL,
    step_id TEXT NOT NULL,
    attempt INTEGER NOT NULL CHECK (attempt > 0),
    session_id TEXT NOT NULL UNIQUE,
    outcome TEXT NOT NULL DEFAULT 'succeeded' CHECK (outcome IN ('succeeded', 'failed', 'cancelled')),
    output_json TEXT NOT NULL CHECK (json_valid(output_json)),
    error_message TEXT,
    cost_usd REAL NOT NULL CHECK (cost_usd >= 0),
    cost_usd_known INTEGER NOT NULL DEFAULT 1 CHECK (cost_usd_known IN (0, 1)),
    input_tokens INTEGER NOT NULL CHECK (input_tokens >= 0),
    output_tokens INTEGER NOT NULL CHECK (output_tokens >= 0),
    created_at INTEGER NOT NULL,
    PRIMARY KEY (run_id, step_id, attempt),
    FOREIGN KEY (run_id, step_id, attempt)
        REFERENCES orchestration_step_attempts(run_id, node_id, attempt) ON DELETE CASCADE
);
)sql",
                      "Failed to migrate Orchestrator V2 control plane: {}");
}

// Adds dispatched_at to review tables made before it existed and fills it from created_at, so that
// reviews already on record count as dispatched instead of as reserved and never sent. A failed
// inspection is returned as an error, because guessing wrong would either skip the column or add
// it twice.
Result<void> add_review_dispatch_column(Migrator& m) {
    auto count = m.column_count("orchestration_review_executions", "dispatched_at");
    if (!count)
        return std::unexpected(step_error("Failed to inspect Orchestrator review dispatch column: {}", count.error()));
    // The presence of the column is the only sign that this step is done, so the backfill is not
    // tried again once the column exists. A table created with dispatched_at also leaves here, and
    // its NULL values keep their meaning.
    if (*count > 0) return {};
    // The column and its backfill must be committed together. If the column could be stored alone,
    // the next call would see it, return early and leave the old rows NULL for good. IMMEDIATE
    // takes the write lock at the start, not at the first write. SQLite does not nest BEGIN, so no
    // transaction may be open on the connection here.
    return m.required(
        "BEGIN IMMEDIATE;\n"
        "ALTER TABLE orchestration_review_executions ADD COLUMN dispatched_at INTEGER;\n"
        "UPDATE orchestration_review_executions SET dispatched_at = created_at WHERE dispatched_at IS NULL;\n"
        "COMMIT;",
        "Failed to add Orchestrator review dispatch column: {}");
}

// The CREATE TABLE text for review executions does not list snapshot_path, so a new database gets
// the column from this step too, not only an upgraded one. It therefore has to run after
// create_orchestration_tables.
Result<void> add_review_snapshot_column(Migrator& m) {
    return m.add_missing_columns("orchestration_review_executions", kReviewSnapshotColumns,
                                 "Failed to inspect Orchestrator review snapshot column {}: {}",
                                 "Failed to add Orchestrator review snapshot column {}: {}");
}

// Attestations written before these columns existed read as outcome succeeded, with no error
// message and with cost_usd_known at 0, whatever number their cost_usd holds. The table must exist
// first, and both message templates take the column name and then the error.
Result<void> add_terminal_attestation_columns(Migrator& m) {
    return m.add_missing_columns("orchestration_agent_terminal_attestations", kTerminalAttestationColumns,
                                 "Failed to inspect Orchestrator terminal column {}: {}",
                                 "Failed to add Orchestrator terminal column {}: {}");
}

// Must come before recover_steps_without_budget_admission, whose query names budget_admitted_at
// and would fail on an older table that lacks it.
Result<void> add_step_usage_columns(Migrator& m) {
    return m.add_missing_columns("orchestration_step_attempts", kStepUsageColumns,
                                 "Failed to inspect Orchestrator step usage column {}: {}",
                                 "Failed to add Orchestrator step usage column {}: {}");
}

// Moves runs that were under way without a budget admission to recovering, so that they are not
// simply carried on as running. Attempts in pending or ready do not count, since they have not
// started and can still be admitted. Only the run row changes; the attempts keep their status. A
// repeat call skips the runs it has already moved, because they are no longer running.
Result<void> recover_steps_without_budget_admission(Migrator& m) {
    // A plan without schemaVersion gives NULL from json_extract, which is not equal to 2, so that
    // run is left alone. One unadmitted attempt is enough: a run with one merging attempt admitted
    // and one running attempt at NULL is moved. strftime gives whole seconds and the factor turns
    // them into milliseconds, so 1700000000 is stored as 1700000000000.
    return m.required(R"sql(
UPDATE orchestration_runs
SET status = 'recovering', updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE status = 'running'
  AND json_extract(plan_json, '$.schemaVersion') = 2
  AND EXISTS (
      SELECT 1 FROM orchestration_step_attempts s
      WHERE s.run_id = orchestration_runs.id
        AND s.status IN ('running', 'verifying', 'waiting_approval', 'merging')
        AND s.budget_admitted_at IS NULL)
)sql",
                      "Failed to recover Orchestrator steps without budget admission: {}");
}

// Has to run before index_approval_bindings, because both indexes made there use columns that an
// older approvals table gains only here.
Result<void> add_approval_binding_columns(Migrator& m) {
    return m.add_missing_columns("orchestration_approvals", kApprovalBindingColumns,
                                 "Failed to inspect Orchestrator approval binding column {}: {}",
                                 "Failed to add Orchestrator approval binding column {}: {}");
}

// Builds the lookup index by attempt and the unique index that stops the same bound request from
// being stored twice. The unique index covers just the rows with both a binding_key and a
// request_hash, so unbound approvals may repeat freely. SQLite treats NULLs as distinct in a
// unique index, so two bound rows whose step_id or attempt is NULL do not collide either.
Result<void> index_approval_bindings(Migrator& m) {
    constexpr std::string_view kMessage = "Failed to index Orchestrator approval bindings: {}";
    // The text SQLite stores for the binding index is its statement without
    // the closing semicolon.
    constexpr std::string_view kBindingIndex = R"sql(CREATE UNIQUE INDEX idx_orchestration_approvals_binding
    ON orchestration_approvals(run_id, step_id, attempt, kind, binding_key, request_hash)
    WHERE binding_key IS NOT NULL AND request_hash IS NOT NULL)sql";
    // IF NOT EXISTS is enough for this index as long as its columns stay the same; it looks at the
    // name alone and would keep an index with an older definition.
    TRY_VOID(m.required(R"sql(
CREATE INDEX IF NOT EXISTS idx_orchestration_approvals_step_attempt
    ON orchestration_approvals(run_id, step_id, attempt, status);
)sql",
                        kMessage));
    // An index that already has this definition is kept: rebuilding it wrote
    // the database at every start.
    if (auto stored = m.index_sql("idx_orchestration_approvals_binding"); stored && *stored == kBindingIndex) return {};
    // The old index has to go first, since IF NOT EXISTS would keep one with the same name but
    // other columns. This path is also taken when there is no index yet or its text could not be
    // read. The comparison is exact, so even a changed line break in kBindingIndex causes one
    // rebuild. Creation fails if the table already holds duplicate bound rows.
    return m.required(fmt::format("DROP INDEX IF EXISTS idx_orchestration_approvals_binding;\n{};\n", kBindingIndex),
                      kMessage);
}

// The key stays NULL for runs stored before the column existed, and nothing is filled in here, so
// readers must allow for a run that has only its project_path.
Result<void> add_run_project_key_column(Migrator& m) {
    auto count = m.column_count("orchestration_runs", "project_key");
    if (!count)
        return std::unexpected(step_error("Failed to inspect Orchestrator project-key column: {}", count.error()));
    // Tables created with project_key stop here; a second ALTER TABLE would fail with a duplicate
    // column, and required would report that as a failed migration. Being a single statement, the
    // change needs no transaction of its own.
    if (*count > 0) return {};
    return m.required("ALTER TABLE orchestration_runs ADD COLUMN project_key TEXT;",
                      "Failed to add Orchestrator project-key column: {}");
}

}  // namespace ravel::storage::schema
