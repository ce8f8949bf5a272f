// The smaller feature tables: implementation guides, run modes (Loop,
// Rev-Izadid, Vezu-Virov, Vezar-Oze), preflight status, browser-proof lists
// and scheduled jobs.
#include <fmt/format.h>

#include "storage/schema.h"

namespace ravel::storage::schema {

// Creates the feature tables and their indexes with IF NOT EXISTS, so running a step again leaves
// existing tables as they are. It also means that a changed CREATE text has no effect on a table
// already in the database. For the two scheduling tables, migrate_scheduled_jobs closes that gap
// with ALTER statements, which need scheduled_jobs to be there first. The functions share no state
// beyond the Migrator they are given. Only loop_runs goes through m.required with a failure
// message of its own; the other tables are best-effort.
Result<void> create_guide_and_mode_tables(Migrator& m) {
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS implementation_guides (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    data_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_impl_guides_project ON implementation_guides(project_path);
)sql"));
    // Neither timestamp has a default here, unlike in implementation_guides, so an insert that
    // leaves one out is refused.
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS super_bro_observations (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    text TEXT NOT NULL,
    category TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_referenced_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_super_bro_obs_project ON super_bro_observations(project_path);
)sql"));
    // The project path is the primary key, so a project has at most one row and a new run has to
    // replace or update the one before it.
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS self_drive_runs (
    project_path TEXT PRIMARY KEY,
    data_json TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_self_drive_runs_updated ON self_drive_runs(updated_at);
)sql"));
    return {};
}

// Creates the loop-run table as a required step, because the rule of one active run per session is
// kept by one of its indexes and not by a CHECK.
Result<void> create_loop_runs(Migrator& m) {
    // The partial unique index covers only the five listed statuses. A session with a 'paused' run
    // cannot also get a 'queued' one, while rows in other statuses may pile up freely. The status
    // column itself accepts any text, so a new unfinished status must join the list to count as
    // active, and a database that already has the index keeps its old list until the index is
    // dropped.
    return m.required(R"sql(
CREATE TABLE IF NOT EXISTS loop_runs (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    session_id TEXT NOT NULL,
    status TEXT NOT NULL,
    data_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_loop_runs_project_updated ON loop_runs(project_path, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_loop_runs_session_status ON loop_runs(session_id, status);
CREATE UNIQUE INDEX IF NOT EXISTS idx_loop_runs_one_active_per_session ON loop_runs(session_id)
    WHERE status IN ('queued', 'running', 'pausing', 'paused', 'waiting_quota');
)sql",
                      "Loop-run migration failed: {}");
}

Result<void> create_preflight_and_voz_tables(Migrator& m) {
    // Only id is unique: the table itself accepts two rows for the same project and capability, so
    // keeping one per pair is up to the writer.
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS preflight_capabilities (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    capability_id TEXT NOT NULL,
    catalog_ref TEXT,
    state TEXT NOT NULL,
    last_checked INTEGER NOT NULL,
    last_message TEXT,
    last_error TEXT,
    detection_source TEXT,
    user_acknowledged_optional_skip INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_preflight_capabilities_project ON preflight_capabilities(project_id);
)sql"));
    // Events and snapshots go with their run through ON DELETE CASCADE, which SQLite applies only
    // on connections where foreign keys are switched on. The (run_id, ts) indexes serve both that
    // lookup by run and reading one run in time order.
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS voz_runs (
    id TEXT PRIMARY KEY,
    primary_session_id TEXT NOT NULL,
    voz_session_id TEXT NOT NULL,
    project_path TEXT NOT NULL,
    status TEXT NOT NULL,
    config_json TEXT NOT NULL,
    outcome TEXT,
    created_at INTEGER NOT NULL,
    completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_voz_runs_project ON voz_runs(project_path);
CREATE INDEX IF NOT EXISTS idx_voz_runs_created ON voz_runs(created_at);
CREATE TABLE IF NOT EXISTS voz_events (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES voz_runs(id) ON DELETE CASCADE,
    ts INTEGER NOT NULL,
    kind TEXT NOT NULL,
    actor TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    diff_stats_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_voz_events_run ON voz_events(run_id, ts);
CREATE TABLE IF NOT EXISTS voz_analyst_snapshots (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES voz_runs(id) ON DELETE CASCADE,
    ts INTEGER NOT NULL,
    narrative TEXT NOT NULL,
    metrics_json TEXT NOT NULL,
    series_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_voz_snapshots_run ON voz_analyst_snapshots(run_id, ts);
)sql"));
    return {};
}

Result<void> create_browser_proof_and_scheduling_tables(Migrator& m) {
    // The findings index narrows by project, then severity, then status, so a query that gives no
    // severity gains mainly from the project part.
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS browser_proof_runs (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    environment TEXT NOT NULL,
    run_type TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at TEXT,
    finished_at TEXT,
    commit_hash TEXT,
    summary_json TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_bp_runs_project ON browser_proof_runs(project_path, started_at);
CREATE TABLE IF NOT EXISTS browser_proof_findings (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    journey_id TEXT NOT NULL,
    environment TEXT NOT NULL,
    severity TEXT NOT NULL,
    status TEXT NOT NULL,
    first_detected TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    commit_hash TEXT,
    session_id TEXT,
    summary_json TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_bp_findings_project ON browser_proof_findings(project_path, severity, status);
)sql"));
    // This text passes through fmt, so a literal brace in the SQL would have to be doubled. The
    // placeholder at the end takes the SQL from usage_windows_sql, which therefore runs in the
    // same batch. The due index suits a search for enabled jobs up to a given next_run_at; a job
    // whose next_run_at is NULL matches no such comparison.
    TRY_VOID(m.best_effort(fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS scheduled_jobs (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    name TEXT NOT NULL,
    query TEXT NOT NULL,
    agent_id TEXT NOT NULL DEFAULT 'claude_code',
    model TEXT,
    effort TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    kind TEXT NOT NULL DEFAULT 'daily',
    time_of_day TEXT,
    days_of_week TEXT,
    run_at INTEGER,
    interval_minutes INTEGER,
    next_run_at INTEGER,
    last_run_at INTEGER,
    last_status TEXT,
    task_ids TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    job_type TEXT NOT NULL DEFAULT 'standard',
    parallel_tasks INTEGER NOT NULL DEFAULT 0,
    reset_target TEXT NOT NULL DEFAULT 'job_agent',
    continue_until_done INTEGER NOT NULL DEFAULT 1,
    chain_part INTEGER NOT NULL DEFAULT 0,
    target_session_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_scheduled_jobs_project ON scheduled_jobs(project_path);
CREATE INDEX IF NOT EXISTS idx_scheduled_jobs_due ON scheduled_jobs(enabled, next_run_at);
{})sql",
                              usage_windows_sql())));
    return {};
}

// Brings an existing scheduled_jobs table up to the columns in the CREATE text above, then creates
// and extends the run history.
Result<void> migrate_scheduled_jobs(Migrator& m) {
    // SQLite has no ADD COLUMN IF NOT EXISTS, so on a table that already has a column its ALTER
    // fails; the statements are separate and best-effort for that reason. A NOT NULL column can
    // only be added with a default, which existing rows then show, such as job_type 'standard'.
    // Keep these defaults equal to those in the CREATE text.
    TRY_VOID(m.best_effort_each({
        "ALTER TABLE scheduled_jobs ADD COLUMN task_ids TEXT",
        "ALTER TABLE scheduled_jobs ADD COLUMN job_type TEXT NOT NULL DEFAULT 'standard'",
        "ALTER TABLE scheduled_jobs ADD COLUMN parallel_tasks INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE scheduled_jobs ADD COLUMN reset_target TEXT NOT NULL DEFAULT 'job_agent'",
        "ALTER TABLE scheduled_jobs ADD COLUMN continue_until_done INTEGER NOT NULL DEFAULT 1",
        "ALTER TABLE scheduled_jobs ADD COLUMN chain_part INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE scheduled_jobs ADD COLUMN target_session_id TEXT",
    }));
    // job_id is no foreign key, and the job's name and project are stored in each run, so the
    // history stays readable after the job is deleted.
    TRY_VOID(m.best_effort(R"sql(
CREATE TABLE IF NOT EXISTS scheduled_job_runs (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    project_path TEXT NOT NULL,
    job_name TEXT NOT NULL,
    session_id TEXT,
    status TEXT NOT NULL,
    outcome TEXT NOT NULL DEFAULT '',
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    report TEXT NOT NULL DEFAULT '',
    part_number INTEGER NOT NULL DEFAULT 1,
    ended_reason TEXT NOT NULL DEFAULT '',
    tasks_completed TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_scheduled_job_runs_job ON scheduled_job_runs(job_id);
CREATE INDEX IF NOT EXISTS idx_scheduled_job_runs_started ON scheduled_job_runs(started_at);
)sql"));
    // These columns are in the CREATE text too and matter only for a table that existed without
    // them. They must follow the CREATE, which makes sure there is a table to alter.
    return m.best_effort_each({
        "ALTER TABLE scheduled_job_runs ADD COLUMN report TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE scheduled_job_runs ADD COLUMN part_number INTEGER NOT NULL DEFAULT 1",
        "ALTER TABLE scheduled_job_runs ADD COLUMN ended_reason TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE scheduled_job_runs ADD COLUMN tasks_completed TEXT NOT NULL DEFAULT ''",
    });
}

}  // namespace ravel::storage::schema
