// The monitoring tables: configuration, sources, read positions, findings,
// scan runs, source health and received trace spans. Their creation is
// best-effort: a failure leaves the statements over them failing instead.
#include "storage/schema.h"

namespace ravel::storage::schema {

// Creates the monitoring tables and extends the read positions with the identity of the file they
// belong to. The tables are linked by plain id and path columns without foreign keys, so deleting
// a source or a run leaves its positions, findings and health rows for other code to remove. The
// ALTER statements must follow the batch that creates monitor_watermarks. Every step can be
// repeated on an existing database.
Result<void> create_monitor_tables(Migrator& m) {
    // A read position is keyed by source and item, so one source can track many files; a source
    // with a single stream can leave item_key at its default ''. The unique index on project and
    // fingerprint allows one finding per problem in a project: a repeat has to update occurrences
    // and last_seen on the existing row, and the same fingerprint from another source or
    // environment meets that same row. "trigger" is quoted because it is an SQL keyword.
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS monitor_configs (
    project_path TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 1,
    git_repo_url TEXT NOT NULL DEFAULT '',
    report_branch TEXT NOT NULL DEFAULT '',
    triage_provider TEXT NOT NULL DEFAULT '',
    triage_model TEXT NOT NULL DEFAULT '',
    investigate_agent_id TEXT NOT NULL DEFAULT 'claude_code',
    investigate_model TEXT NOT NULL DEFAULT '',
    investigate_effort TEXT NOT NULL DEFAULT '',
    schedule_time TEXT NOT NULL DEFAULT '03:00',
    auto_investigate INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS monitor_sources (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    environment TEXT NOT NULL DEFAULT 'prod',
    source_type TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    config_json TEXT NOT NULL DEFAULT '{}',
    secret_ref TEXT NOT NULL DEFAULT '',
    env_url TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 1,
    error_patterns TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_monitor_sources_project ON monitor_sources(project_path);
CREATE TABLE IF NOT EXISTS monitor_watermarks (
    source_id TEXT NOT NULL,
    item_key TEXT NOT NULL DEFAULT '',
    byte_offset INTEGER NOT NULL DEFAULT 0,
    last_ts TEXT NOT NULL DEFAULT '',
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (source_id, item_key)
);
CREATE TABLE IF NOT EXISTS monitor_findings (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    source_id TEXT NOT NULL,
    environment TEXT NOT NULL DEFAULT 'prod',
    fingerprint TEXT NOT NULL,
    severity TEXT NOT NULL DEFAULT 'error',
    title TEXT NOT NULL,
    sample TEXT NOT NULL DEFAULT '',
    occurrences INTEGER NOT NULL DEFAULT 1,
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'new',
    diagnosis TEXT NOT NULL DEFAULT '',
    session_id TEXT NOT NULL DEFAULT '',
    fix_branch TEXT NOT NULL DEFAULT '',
    regressed_count INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_monitor_findings_fp ON monitor_findings(project_path, fingerprint);
CREATE INDEX IF NOT EXISTS idx_monitor_findings_status ON monitor_findings(project_path, status);
CREATE INDEX IF NOT EXISTS idx_monitor_findings_last_seen ON monitor_findings(last_seen);
CREATE TABLE IF NOT EXISTS monitor_runs (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    "trigger" TEXT NOT NULL DEFAULT 'scheduled',
    status TEXT NOT NULL DEFAULT 'running',
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    sources_total INTEGER NOT NULL DEFAULT 0,
    sources_failed INTEGER NOT NULL DEFAULT 0,
    events_scanned INTEGER NOT NULL DEFAULT 0,
    findings_new INTEGER NOT NULL DEFAULT 0,
    findings_updated INTEGER NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT '',
    report TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_monitor_runs_project ON monitor_runs(project_path, started_at);
CREATE TABLE IF NOT EXISTS monitor_source_health (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    source_id TEXT NOT NULL,
    checked_at INTEGER NOT NULL,
    ok INTEGER NOT NULL DEFAULT 1,
    message TEXT NOT NULL DEFAULT '',
    events INTEGER NOT NULL DEFAULT 0,
    latency_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_monitor_source_health_source ON monitor_source_health(source_id, checked_at);
)sql"));
    // The file a read position belongs to, so that a log replaced at its
    // path is read from its start.
    TRY_VOID(m.best_effort("ALTER TABLE monitor_watermarks ADD COLUMN file_device INTEGER"));
    // Each column has its own statement, since SQLite adds one per ALTER and a column that already
    // exists must not keep the other from being added. Both are nullable, so positions stored
    // before have NULL, meaning that no file identity was recorded.
    TRY_VOID(m.best_effort("ALTER TABLE monitor_watermarks ADD COLUMN file_inode INTEGER"));
    // A span is identified by its trace and span ids together, so receiving the same span twice
    // conflicts on the primary key instead of adding a second row. A span without a parent has ''
    // and not NULL, so within a trace the second index finds root spans by parent_span_id = '' and
    // children by their parent's id. The first index serves reading a project's spans by start
    // time.
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS monitor_telemetry_spans (
    trace_id TEXT NOT NULL,
    span_id TEXT NOT NULL,
    parent_span_id TEXT NOT NULL DEFAULT '',
    project_path TEXT NOT NULL,
    service_name TEXT NOT NULL,
    operation_name TEXT NOT NULL,
    span_kind TEXT NOT NULL DEFAULT 'internal',
    environment TEXT NOT NULL DEFAULT 'dev',
    started_at INTEGER NOT NULL,
    finished_at INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    status_code TEXT NOT NULL DEFAULT 'unset',
    http_status INTEGER NOT NULL DEFAULT 0,
    attributes_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    PRIMARY KEY (trace_id, span_id)
);
CREATE INDEX IF NOT EXISTS idx_monitor_telemetry_project_time ON monitor_telemetry_spans(project_path, started_at);
CREATE INDEX IF NOT EXISTS idx_monitor_telemetry_trace ON monitor_telemetry_spans(trace_id, parent_span_id);
)sql"));
    return {};
}

}  // namespace ravel::storage::schema
