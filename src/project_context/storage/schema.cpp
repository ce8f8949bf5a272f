/*
 * Supplies the complete table layout of a project store as one SQL text and, apart from it, a list
 * of the tables that text creates. Neither function touches a database: the caller executes the
 * batch on its own connection, and the list can then be held against what the file contains. Both
 * are written by hand and nothing derives one from the other, so a table added, renamed or dropped
 * in the batch needs the same change in the list. The SQL and the names are string literals, so
 * views of them stay valid for the whole run of the program.
 */
#include "project_context/storage/schema.h"

namespace ravel::project_context::storage {

// Column order is the file format: files stay interchangeable between
// versions only while every table keeps its columns exactly as here.
std::string_view schema_batch() {
    // IF NOT EXISTS compares names alone: a table already in the file keeps its old columns
    // whatever this text says, and an index added on a new column then fails the batch there. Each
    // index follows its table, which must exist first. Project-wide rows store workspace_key as ''
    // because SQLite treats NULLs in a key as distinct: two pc_sources rows with the same project,
    // '' and source collide, while NULLs would let both in. No foreign keys or triggers are
    // declared, so deleting a claim leaves its evidence rows, and pc_claims_fts, which holds its
    // own text, must be written separately.
    return R"SQL(
CREATE TABLE IF NOT EXISTS pc_meta (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE IF NOT EXISTS pc_projects (
    project_key TEXT NOT NULL PRIMARY KEY,
    project_path TEXT NOT NULL,
    git_common_dir TEXT,
    git_top_level TEXT,
    is_git INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    schema_version INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS pc_workspaces (
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL,
    workspace_path TEXT NOT NULL,
    branch TEXT,
    head_commit TEXT,
    detached INTEGER NOT NULL DEFAULT 0,
    is_worktree INTEGER NOT NULL DEFAULT 0,
    dirty_generation INTEGER NOT NULL DEFAULT 0,
    index_generation INTEGER NOT NULL DEFAULT 0,
    last_seen_at TEXT,
    PRIMARY KEY (project_key, workspace_key)
);
CREATE INDEX IF NOT EXISTS idx_pc_workspaces_project ON pc_workspaces(project_key);
CREATE TABLE IF NOT EXISTS pc_sources (
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    source_id TEXT NOT NULL,
    provider_version TEXT NOT NULL DEFAULT '',
    capability TEXT NOT NULL DEFAULT 'generic',
    completion TEXT NOT NULL DEFAULT 'unavailable',
    healthy INTEGER NOT NULL DEFAULT 1,
    last_run_at TEXT,
    last_success_at TEXT,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    message TEXT,
    PRIMARY KEY (project_key, workspace_key, source_id)
);
CREATE INDEX IF NOT EXISTS idx_pc_sources_scope ON pc_sources(project_key, workspace_key);
CREATE TABLE IF NOT EXISTS pc_provider_snapshot_items (
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    source_id TEXT NOT NULL,
    item_kind TEXT NOT NULL,
    item_id TEXT NOT NULL,
    PRIMARY KEY (project_key, workspace_key, source_id, item_kind, item_id)
);
CREATE INDEX IF NOT EXISTS idx_pc_provider_snapshot_source ON pc_provider_snapshot_items(project_key, workspace_key, source_id);
CREATE INDEX IF NOT EXISTS idx_pc_provider_snapshot_item ON pc_provider_snapshot_items(item_kind, item_id);
CREATE TABLE IF NOT EXISTS pc_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    path TEXT NOT NULL,
    content_hash TEXT NOT NULL DEFAULT '',
    size INTEGER NOT NULL DEFAULT 0,
    mtime_ms INTEGER NOT NULL DEFAULT 0,
    git_status TEXT NOT NULL DEFAULT '',
    is_untracked INTEGER NOT NULL DEFAULT 0,
    classification TEXT NOT NULL DEFAULT '',
    language TEXT,
    excluded INTEGER NOT NULL DEFAULT 0,
    exclusion_reason TEXT,
    indexed_at TEXT,
    UNIQUE (project_key, workspace_key, path)
);
CREATE INDEX IF NOT EXISTS idx_pc_files_scope ON pc_files(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_files_path ON pc_files(path);
CREATE INDEX IF NOT EXISTS idx_pc_files_hash ON pc_files(content_hash);
CREATE TABLE IF NOT EXISTS pc_nodes (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    path TEXT,
    symbol TEXT,
    branch TEXT,
    head_commit TEXT,
    dirty_generation INTEGER,
    confidence REAL NOT NULL DEFAULT 0.0,
    source_fingerprint TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pc_nodes_scope ON pc_nodes(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_nodes_path ON pc_nodes(path);
CREATE INDEX IF NOT EXISTS idx_pc_nodes_symbol ON pc_nodes(symbol);
CREATE INDEX IF NOT EXISTS idx_pc_nodes_kind ON pc_nodes(project_key, kind);
CREATE TABLE IF NOT EXISTS pc_edges (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL,
    from_id TEXT NOT NULL,
    to_id TEXT NOT NULL,
    branch TEXT,
    head_commit TEXT,
    dirty_generation INTEGER,
    confidence REAL NOT NULL DEFAULT 0.0,
    provenance TEXT NOT NULL DEFAULT '',
    source_fingerprint TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pc_edges_scope ON pc_edges(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_edges_from ON pc_edges(from_id);
CREATE INDEX IF NOT EXISTS idx_pc_edges_to ON pc_edges(to_id);
CREATE INDEX IF NOT EXISTS idx_pc_edges_kind ON pc_edges(project_key, kind);
CREATE TABLE IF NOT EXISTS pc_claims (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    claim_type TEXT NOT NULL,
    claim_text TEXT NOT NULL,
    negative_knowledge INTEGER NOT NULL DEFAULT 0,
    branch TEXT,
    head_commit TEXT,
    dirty_generation INTEGER,
    paths TEXT NOT NULL DEFAULT '',
    symbols TEXT NOT NULL DEFAULT '',
    authority INTEGER NOT NULL DEFAULT 1,
    confidence REAL NOT NULL DEFAULT 0.0,
    status TEXT NOT NULL DEFAULT 'provisional',
    verified_at_commit TEXT,
    source_id TEXT NOT NULL DEFAULT '',
    source_fingerprint TEXT NOT NULL DEFAULT '',
    invalidated_by TEXT NOT NULL DEFAULT '',
    verification_recipe_ids TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pc_claims_scope ON pc_claims(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_claims_status ON pc_claims(project_key, status);
CREATE INDEX IF NOT EXISTS idx_pc_claims_type ON pc_claims(project_key, claim_type);
CREATE INDEX IF NOT EXISTS idx_pc_claims_negative ON pc_claims(project_key, negative_knowledge);
CREATE TABLE IF NOT EXISTS pc_evidence_refs (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    claim_id TEXT,
    source_type TEXT NOT NULL DEFAULT '',
    source_uri TEXT NOT NULL DEFAULT '',
    path TEXT,
    line_start INTEGER,
    line_end INTEGER,
    symbol TEXT,
    revision TEXT,
    content_hash TEXT,
    excerpt_hash TEXT,
    captured_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pc_evidence_refs_scope ON pc_evidence_refs(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_evidence_refs_claim ON pc_evidence_refs(claim_id);
CREATE INDEX IF NOT EXISTS idx_pc_evidence_refs_path ON pc_evidence_refs(path);
CREATE TABLE IF NOT EXISTS pc_conflicts (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    claim_id TEXT NOT NULL,
    other_claim_id TEXT NOT NULL,
    reason TEXT NOT NULL DEFAULT '',
    resolution TEXT NOT NULL DEFAULT 'unresolved',
    winner_claim_id TEXT,
    detected_at TEXT NOT NULL,
    resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_pc_conflicts_scope ON pc_conflicts(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_conflicts_claim ON pc_conflicts(claim_id);
CREATE TABLE IF NOT EXISTS pc_invalidations (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    target_kind TEXT NOT NULL DEFAULT 'claim',
    target_id TEXT NOT NULL,
    invalidation_key TEXT NOT NULL DEFAULT '',
    path TEXT,
    reason TEXT NOT NULL DEFAULT '',
    occurred_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pc_invalidations_scope ON pc_invalidations(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_invalidations_target ON pc_invalidations(target_id);
CREATE INDEX IF NOT EXISTS idx_pc_invalidations_key ON pc_invalidations(invalidation_key);
CREATE INDEX IF NOT EXISTS idx_pc_invalidations_path ON pc_invalidations(path);
CREATE TABLE IF NOT EXISTS pc_verification_recipes (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    label TEXT NOT NULL DEFAULT '',
    commands TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL DEFAULT '',
    proves TEXT NOT NULL DEFAULT '',
    does_not_prove TEXT NOT NULL DEFAULT '',
    paths TEXT NOT NULL DEFAULT '',
    symbols TEXT NOT NULL DEFAULT '',
    source_fingerprint TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pc_verification_recipes_scope ON pc_verification_recipes(project_key, workspace_key);
CREATE TABLE IF NOT EXISTS pc_runtime_proofs (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    command_or_check TEXT NOT NULL DEFAULT '',
    outcome TEXT NOT NULL DEFAULT '',
    scope TEXT NOT NULL DEFAULT '',
    evidence_ref TEXT,
    session_id TEXT NOT NULL DEFAULT '',
    verified INTEGER NOT NULL DEFAULT 0,
    version_kind TEXT NOT NULL DEFAULT 'legacy',
    branch TEXT,
    detached INTEGER NOT NULL DEFAULT 0,
    head_commit TEXT,
    dirty_generation INTEGER,
    workspace_generation INTEGER,
    provenance_complete INTEGER NOT NULL DEFAULT 0,
    recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pc_runtime_proofs_scope ON pc_runtime_proofs(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_runtime_proofs_session ON pc_runtime_proofs(session_id);
CREATE TABLE IF NOT EXISTS pc_git_commits (
    project_key TEXT NOT NULL,
    commit_hash TEXT NOT NULL,
    author TEXT,
    committed_at TEXT,
    subject TEXT,
    parents TEXT NOT NULL DEFAULT '',
    is_merge INTEGER NOT NULL DEFAULT 0,
    ingested_at TEXT NOT NULL,
    PRIMARY KEY (project_key, commit_hash)
);
CREATE INDEX IF NOT EXISTS idx_pc_git_commits_time ON pc_git_commits(project_key, committed_at);
CREATE TABLE IF NOT EXISTS pc_git_path_changes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_key TEXT NOT NULL,
    commit_hash TEXT NOT NULL,
    path TEXT NOT NULL,
    old_path TEXT,
    change_type TEXT NOT NULL DEFAULT '',
    insertions INTEGER NOT NULL DEFAULT 0,
    deletions INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_pc_git_path_changes_commit ON pc_git_path_changes(project_key, commit_hash);
CREATE INDEX IF NOT EXISTS idx_pc_git_path_changes_path ON pc_git_path_changes(project_key, path);
CREATE TABLE IF NOT EXISTS pc_observations (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    agent_id TEXT NOT NULL DEFAULT '',
    session_id TEXT NOT NULL DEFAULT '',
    task_outcome TEXT NOT NULL DEFAULT '',
    claim_id TEXT NOT NULL DEFAULT '',
    claim_text TEXT NOT NULL DEFAULT '',
    claim_type TEXT NOT NULL DEFAULT '',
    negative_knowledge INTEGER NOT NULL DEFAULT 0,
    branch TEXT,
    head_commit TEXT,
    status TEXT NOT NULL DEFAULT 'provisional',
    dedupe_hash TEXT NOT NULL DEFAULT '',
    journal_offset INTEGER,
    schema_version INTEGER NOT NULL DEFAULT 1,
    recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pc_observations_scope ON pc_observations(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_observations_session ON pc_observations(session_id);
CREATE INDEX IF NOT EXISTS idx_pc_observations_dedupe ON pc_observations(project_key, dedupe_hash);
CREATE TABLE IF NOT EXISTS pc_jobs (
    job_id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL DEFAULT '',
    stage TEXT NOT NULL DEFAULT '',
    outcome TEXT NOT NULL DEFAULT 'running',
    files_seen INTEGER NOT NULL DEFAULT 0,
    files_indexed INTEGER NOT NULL DEFAULT 0,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    cancel_reason TEXT,
    error_class TEXT,
    started_at TEXT NOT NULL,
    finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_pc_jobs_scope ON pc_jobs(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_jobs_started ON pc_jobs(project_key, started_at);
CREATE TABLE IF NOT EXISTS pc_compilations (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    session_id TEXT NOT NULL DEFAULT '',
    agent_id TEXT NOT NULL DEFAULT '',
    phase TEXT NOT NULL DEFAULT 'initial',
    status TEXT NOT NULL DEFAULT 'abstained',
    abstention_reason TEXT,
    error_class TEXT,
    task_type TEXT NOT NULL DEFAULT 'mixed',
    risk TEXT NOT NULL DEFAULT 'low',
    latency_ms INTEGER NOT NULL DEFAULT 0,
    candidate_count INTEGER NOT NULL DEFAULT 0,
    selected_count INTEGER NOT NULL DEFAULT 0,
    injected_chars INTEGER NOT NULL DEFAULT 0,
    estimated_tokens INTEGER NOT NULL DEFAULT 0,
    citation_count INTEGER NOT NULL DEFAULT 0,
    stale_excluded INTEGER NOT NULL DEFAULT 0,
    conflict_excluded INTEGER NOT NULL DEFAULT 0,
    source_mix TEXT NOT NULL DEFAULT '',
    index_generation INTEGER NOT NULL DEFAULT 0,
    live_state_generation INTEGER NOT NULL DEFAULT 0,
    packet_text TEXT,
    expires_at TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pc_compilations_scope ON pc_compilations(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_compilations_created ON pc_compilations(project_key, created_at);
CREATE INDEX IF NOT EXISTS idx_pc_compilations_expires ON pc_compilations(expires_at);
CREATE TABLE IF NOT EXISTS pc_packet_items (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    compilation_id TEXT NOT NULL,
    section TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL DEFAULT 0,
    claim_id TEXT,
    node_id TEXT,
    chars INTEGER NOT NULL DEFAULT 0,
    score REAL NOT NULL DEFAULT 0.0
);
CREATE INDEX IF NOT EXISTS idx_pc_packet_items_compilation ON pc_packet_items(compilation_id);
CREATE INDEX IF NOT EXISTS idx_pc_packet_items_scope ON pc_packet_items(project_key, workspace_key);
CREATE TABLE IF NOT EXISTS pc_citations (
    id TEXT NOT NULL PRIMARY KEY,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    compilation_id TEXT NOT NULL,
    evidence_id TEXT,
    path TEXT,
    revision TEXT,
    line INTEGER,
    symbol TEXT,
    used INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pc_citations_compilation ON pc_citations(compilation_id);
CREATE INDEX IF NOT EXISTS idx_pc_citations_scope ON pc_citations(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_citations_path ON pc_citations(path);
CREATE TABLE IF NOT EXISTS pc_usage (
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    day TEXT NOT NULL,
    packets_compiled INTEGER NOT NULL DEFAULT 0,
    abstentions INTEGER NOT NULL DEFAULT 0,
    unavailable INTEGER NOT NULL DEFAULT 0,
    citations_used INTEGER NOT NULL DEFAULT 0,
    injected_chars INTEGER NOT NULL DEFAULT 0,
    ai_tokens_used INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (project_key, workspace_key, day)
);
CREATE INDEX IF NOT EXISTS idx_pc_usage_day ON pc_usage(project_key, day);
CREATE TABLE IF NOT EXISTS pc_telemetry (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_key TEXT NOT NULL,
    workspace_key TEXT NOT NULL DEFAULT '',
    metric TEXT NOT NULL,
    bucket TEXT NOT NULL DEFAULT '',
    value REAL NOT NULL DEFAULT 0.0,
    count INTEGER NOT NULL DEFAULT 0,
    expires_at TEXT,
    recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pc_telemetry_scope ON pc_telemetry(project_key, workspace_key);
CREATE INDEX IF NOT EXISTS idx_pc_telemetry_metric ON pc_telemetry(project_key, metric);
CREATE INDEX IF NOT EXISTS idx_pc_telemetry_expires ON pc_telemetry(expires_at);
CREATE VIRTUAL TABLE IF NOT EXISTS pc_claims_fts USING fts5(claim_text, paths, symbols, tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE IF NOT EXISTS pc_paths_fts USING fts5(path, tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE IF NOT EXISTS pc_symbols_fts USING fts5(symbol, path, tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE IF NOT EXISTS pc_docs_fts USING fts5(title, body, tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE IF NOT EXISTS pc_notes_fts USING fts5(title, body, tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE IF NOT EXISTS pc_verification_fts USING fts5(label, commands, proves, tokenize='unicode61 remove_diacritics 2');
)SQL";
}

// Hands out one shared list, built on the first call and reused by later ones; C++ makes that
// first construction happen once even when several threads arrive together. The names are literals
// here, not parsed from schema_batch, so a table renamed only in the batch leaves the list asking
// for one that a fresh file doesn't have. The order follows the batch, ordinary tables first and
// the full-text ones after them, which lets the two be compared side by side.
std::vector<std::string_view> const& schema_table_names() {
    // These are the tables the batch names, not all that SQLite lists for the file. AUTOINCREMENT
    // in pc_files, pc_git_path_changes and pc_telemetry makes SQLite keep its own sqlite_sequence
    // table, and each FTS5 table brings shadow tables such as pc_claims_fts_data and
    // pc_claims_fts_idx. A check against sqlite_master should therefore ask whether each name here
    // is present; expecting equal sets or equal counts would fail on a sound file. Indexes are
    // left out too, so a complete match says nothing about them or about a table's columns.
    static std::vector<std::string_view> const names = {
        "pc_meta",          "pc_projects",         "pc_workspaces",       "pc_sources",
        "pc_provider_snapshot_items", "pc_files",  "pc_nodes",            "pc_edges",
        "pc_claims",        "pc_evidence_refs",    "pc_conflicts",        "pc_invalidations",
        "pc_verification_recipes", "pc_runtime_proofs", "pc_git_commits", "pc_git_path_changes",
        "pc_observations",  "pc_jobs",             "pc_compilations",     "pc_packet_items",
        "pc_citations",     "pc_usage",            "pc_telemetry",        "pc_claims_fts",
        "pc_paths_fts",     "pc_symbols_fts",      "pc_docs_fts",         "pc_notes_fts",
        "pc_verification_fts",
    };
    // The reference stays good after the call because the vector is static, and const keeps one
    // caller from changing what the others see. Copying the vector copies just the views, which go
    // on pointing at the same literals.
    return names;
}

}  // namespace ravel::project_context::storage
