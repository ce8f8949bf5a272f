// The merge, handover and git-operation family: handover_lineage,
// handover_runs, handover_runs_released, merge_handover_runs, the merge
// integration ledger with its two archives, and git_operation_records.
#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/schema.h"

namespace ravel::storage::schema {

namespace {

// Builds the tables that record handovers, merges and git operations, and reshapes existing ones.
// SQLite cannot alter a CHECK in place, so a widening step searches the stored CREATE text for a
// telltale string and, if needed, rebuilds the table in one transaction: rename, create, copy,
// drop. Creation and rebuild share the same SQL constants and builders, so both give the same
// constraints. For handover_runs the order matters: add the columns, seed the workspace keys,
// widen, and then enforce the ownership indexes, because a rebuild drops those indexes without
// restoring them.
constexpr std::string_view kHandoverLineageSql = R"sql(
CREATE TABLE IF NOT EXISTS handover_lineage (
    target_session_id TEXT PRIMARY KEY CHECK (length(trim(target_session_id)) > 0),
    source_session_id TEXT NOT NULL CHECK (length(trim(source_session_id)) > 0),
    source_provider TEXT NOT NULL CHECK (length(trim(source_provider)) > 0),
    source_model TEXT,
    checkpoint_content TEXT NOT NULL CHECK (
        length(trim(checkpoint_content)) > 0 AND length(CAST(checkpoint_content AS BLOB)) <= 8388608),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The handover run table with the given provider list.
std::string handover_runs_sql(std::string_view providers) {
    // The provider list is pasted into the CHECK as SQL text, so it must already be quoted and
    // separated by commas. Casting the snapshot to BLOB makes length count bytes and not
    // characters; the limit of 524288 is 512 KiB. Nullable columns may be NULL but not blank.
    return fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS handover_runs (
    run_id TEXT PRIMARY KEY CHECK (length(trim(run_id)) > 0),
    source_session_id TEXT NOT NULL CHECK (length(trim(source_session_id)) > 0),
    target_session_id TEXT CHECK (target_session_id IS NULL OR length(trim(target_session_id)) > 0),
    source_workspace_path TEXT NOT NULL CHECK (length(trim(source_workspace_path)) > 0),
    source_workspace_key TEXT NOT NULL CHECK (length(trim(source_workspace_key)) > 0),
    source_branch TEXT CHECK (source_branch IS NULL OR length(trim(source_branch)) > 0),
    target_provider TEXT NOT NULL CHECK (target_provider IN ({})),
    phase TEXT NOT NULL CHECK (phase IN ('preparing', 'pre_ack', 'target_owned', 'target_verified', 'uncertain')),
    status TEXT NOT NULL CHECK (status IN ('active', 'completed', 'failed', 'cancelled')),
    recovery_snapshot TEXT CHECK (recovery_snapshot IS NULL OR length(CAST(recovery_snapshot AS BLOB)) <= 524288),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
)sql",
                       providers);
}

// A provider added here reaches new tables only, since IF NOT EXISTS leaves an existing CHECK
// alone. Existing tables need a further detect-and-rebuild step, like the ones that look for
// 'grok'. The merge handover table uses this list for its source agents as well.
constexpr std::string_view kFourProviders = "'claude_code', 'codex', 'opencode', 'grok'";
// Used by the first two rebuilds in widen_handover_runs, whose result then still lacks 'grok' and
// is picked up by the last one.
constexpr std::string_view kThreeProviders = "'claude_code', 'codex', 'opencode'";

// The copy names its columns because ALTER TABLE appends new ones at the end. In a table extended
// that way source_workspace_key comes after updated_at, and a plain SELECT * would put values in
// the wrong columns.
constexpr std::string_view kHandoverRunColumns =
    "run_id, source_session_id, target_session_id, source_workspace_path, source_workspace_key, source_branch, "
    "target_provider, phase, status, recovery_snapshot, created_at, updated_at";

// A renamed table keeps its indexes under their old names. Left in place, they would make a later
// CREATE INDEX IF NOT EXISTS do nothing, and then vanish with the legacy table.
constexpr std::string_view kDropHandoverRunIndexes =
    "DROP INDEX IF EXISTS idx_handover_runs_active_source;\n"
    "DROP INDEX IF EXISTS idx_handover_runs_active_workspace;\n"
    "DROP INDEX IF EXISTS idx_handover_runs_active;\n";

// NULL needs its own test because length(trim(NULL)) is NULL, not 0. A row with path '/work/a' and
// a NULL or blank key gets the key '/work/a'; keys already filled stay, so the statement can be
// repeated.
constexpr std::string_view kSeedHandoverWorkspaceKeys =
    "UPDATE handover_runs SET source_workspace_key = source_workspace_path "
    "WHERE source_workspace_key IS NULL OR length(trim(source_workspace_key)) = 0;";

// The rebuild of handover_runs under legacy_name into the given providers'
// shape; select_key is the expression that fills source_workspace_key.
std::string handover_runs_rebuild(std::string_view prologue, std::string_view legacy_name, std::string_view providers,
                                  std::string_view select_key) {
    // Source and target lists differ in one place: the key column is swapped for select_key. With
    // the COALESCE expression the SELECT reads source_workspace_path,
    // COALESCE(source_workspace_key, source_workspace_path), source_branch, and so on, still in
    // the order of the INSERT list.
    std::string select_columns(kHandoverRunColumns);
    // The result is not compared with npos because the constant contains the name; keep it there
    // when editing the list.
    auto at = select_columns.find("source_workspace_key");
    select_columns.replace(at, std::string_view("source_workspace_key").size(), select_key);
    // The prologue runs first, while the table still has its normal name. The rename then frees
    // that name, without which CREATE TABLE IF NOT EXISTS would do nothing. The legacy table is
    // dropped only after the copy, and a row that breaks a new CHECK makes the copy fail. BEGIN
    // IMMEDIATE takes the write lock at the start, so no other connection can write between the
    // steps.
    return fmt::format(
        "BEGIN IMMEDIATE;\n{}"
        "ALTER TABLE handover_runs RENAME TO {};\n{}{}"
        "INSERT INTO handover_runs ({}) SELECT {} FROM {};\n"
        "DROP TABLE {};\nCOMMIT;",
        prologue, legacy_name, kDropHandoverRunIndexes, handover_runs_sql(providers), kHandoverRunColumns,
        select_columns, legacy_name, legacy_name);
}

// Makes constraint text comparable whatever its spacing and case: "CHECK (status != 'completed')"
// becomes "check(status!='completed')". Spaces inside quoted literals go too, so the result is fit
// for searching but not for running.
std::string squash_lower(std::string_view text) {
    std::string out;
    // The cast is needed because std::isspace is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    return to_lower_ascii(out);
}

// The CHECKs across columns tie each stage to the data that goes with it, so linked columns must
// change in one UPDATE. Leaving 'merge-pending' has to set merge_sha, leaving 'seed-target' has to
// clear seed_restore_snapshot, and leaving 'failed' has to clear last_error. Status and stage
// reach 'completed' together: a run may be 'failed' at 'verify-target', but 'failed' at
// 'completed' is refused.
std::string merge_handover_runs_sql(std::string_view agents) {
    // target_session_id is unique over all rows, finished ones included, so a target session
    // cannot be used for a second run. The two size limits count bytes: 65536 is 64 KiB and 16384
    // is 16 KiB.
    return fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS merge_handover_runs (
    run_id TEXT PRIMARY KEY CHECK (length(trim(run_id)) > 0),
    source_session_id TEXT NOT NULL CHECK (length(trim(source_session_id)) > 0),
    target_session_id TEXT NOT NULL UNIQUE CHECK (length(trim(target_session_id)) > 0),
    project_path TEXT NOT NULL CHECK (length(trim(project_path)) > 0),
    project_path_key TEXT NOT NULL CHECK (length(trim(project_path_key)) > 0),
    source_worktree_path TEXT NOT NULL CHECK (length(trim(source_worktree_path)) > 0),
    source_worktree_key TEXT NOT NULL CHECK (length(trim(source_worktree_key)) > 0),
    source_branch TEXT NOT NULL CHECK (length(trim(source_branch)) > 0),
    base_branch TEXT NOT NULL CHECK (length(trim(base_branch)) > 0),
    source_agent_id TEXT NOT NULL CHECK (source_agent_id IN ({})),
    source_model TEXT CHECK (source_model IS NULL OR length(trim(source_model)) > 0),
    source_effort TEXT CHECK (source_effort IS NULL OR length(trim(source_effort)) > 0),
    expected_base_head TEXT NOT NULL CHECK (length(trim(expected_base_head)) > 0),
    artifact_commit_sha TEXT NOT NULL CHECK (length(trim(artifact_commit_sha)) > 0),
    artifact_relative_path TEXT NOT NULL CHECK (length(trim(artifact_relative_path)) > 0),
    merge_sha TEXT,
    next_goal TEXT,
    stage TEXT NOT NULL CHECK (stage IN ('merge-pending', 'create-target', 'verify-target', 'seed-target',
        'finalize-target', 'close-source', 'delete-source-branch', 'completed')),
    status TEXT NOT NULL CHECK (status IN ('active', 'completed', 'failed')),
    seed_restore_snapshot TEXT CHECK (
        seed_restore_snapshot IS NULL OR length(CAST(seed_restore_snapshot AS BLOB)) <= 65536),
    last_error TEXT CHECK (last_error IS NULL OR length(CAST(last_error AS BLOB)) <= 16384),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    CHECK (source_session_id <> target_session_id),
    CHECK (project_path_key <> source_worktree_key),
    CHECK (source_branch <> base_branch),
    CHECK ((stage = 'merge-pending' AND merge_sha IS NULL) OR (stage <> 'merge-pending' AND merge_sha IS NOT NULL)),
    CHECK (seed_restore_snapshot IS NULL OR stage = 'seed-target'),
    CHECK ((status = 'completed' AND stage = 'completed') OR (status <> 'completed' AND stage <> 'completed')),
    CHECK (last_error IS NULL OR status = 'failed')
);
)sql",
                       agents);
}

// The unique indexes cover active rows only, so a completed or failed run no longer blocks its
// session, worktree or branch. The branch index includes the project key, which lets two projects
// each have an active run on a branch of the same name.
constexpr std::string_view kMergeHandoverIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_merge_handover_runs_active_source
    ON merge_handover_runs(source_session_id) WHERE status = 'active';
CREATE UNIQUE INDEX IF NOT EXISTS idx_merge_handover_runs_active_worktree
    ON merge_handover_runs(source_worktree_key) WHERE status = 'active';
CREATE UNIQUE INDEX IF NOT EXISTS idx_merge_handover_runs_active_branch
    ON merge_handover_runs(project_path_key, source_branch) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_merge_handover_runs_active ON merge_handover_runs(status, updated_at);
)sql";

// Serves as both the INSERT and the SELECT list of the rebuild, so it must name every column of
// the table. A nullable column missing here would come out of the copy as NULL, and its data would
// go with the legacy table.
constexpr std::string_view kMergeHandoverColumns =
    "run_id, source_session_id, target_session_id, project_path, project_path_key, source_worktree_path, "
    "source_worktree_key, source_branch, base_branch, source_agent_id, source_model, source_effort, "
    "expected_base_head, artifact_commit_sha, artifact_relative_path, merge_sha, next_goal, stage, status, "
    "seed_restore_snapshot, last_error, created_at, updated_at";

}  // namespace

// Creates the lineage table, then rebuilds it if it still has the smaller checkpoint limit. The
// target session is the primary key, so a session has at most one recorded source, while one
// source may have many targets.
Result<void> migrate_handover_lineage(Migrator& m) {
    TRY_VOID(m.required(fmt::format("{}CREATE INDEX IF NOT EXISTS idx_handover_lineage_source "
                                    "ON handover_lineage(source_session_id);",
                                    kHandoverLineageSql),
                        "Failed to migrate handover lineage: {}"));
    auto sql = m.table_sql("handover_lineage");
    if (!sql) return std::unexpected(step_error("Failed to inspect handover lineage schema: {}", sql.error()));
    // 2097152 bytes is the 2 MiB limit, and the current text has 8388608, or 8 MiB, instead. A new
    // table therefore returns here, and so does a rebuilt one on the next run.
    if (sql->find("2097152") == std::string::npos) return {};
    // Raising the limit cannot make the copy fail on size, since each row already fits within 2
    // MiB. The index is dropped and created again because its name would otherwise stay with the
    // renamed table.
    return m.required(
        fmt::format("BEGIN IMMEDIATE;\n"
                    "ALTER TABLE handover_lineage RENAME TO handover_lineage_legacy_2_mib;\n"
                    "DROP INDEX IF EXISTS idx_handover_lineage_source;\n"
                    "{}"
                    "INSERT INTO handover_lineage (target_session_id, source_session_id, source_provider, "
                    "source_model, checkpoint_content, created_at)\n"
                    "SELECT target_session_id, source_session_id, source_provider, source_model, checkpoint_content, "
                    "created_at FROM handover_lineage_legacy_2_mib;\n"
                    "DROP TABLE handover_lineage_legacy_2_mib;\n"
                    "CREATE INDEX IF NOT EXISTS idx_handover_lineage_source ON handover_lineage(source_session_id);\n"
                    "COMMIT;",
                    kHandoverLineageSql),
        "Failed to widen handover lineage checkpoint boundary: {}");
}

// The index made here uses neither of the columns that add_handover_run_columns adds later, so
// this step also works on a table that lacks them. The unique ownership indexes wait for
// enforce_handover_ownership_indexes, after duplicates are resolved.
Result<void> create_handover_runs(Migrator& m) {
    return m.required(handover_runs_sql(kFourProviders) +
                          "CREATE INDEX IF NOT EXISTS idx_handover_runs_active ON handover_runs(status, updated_at);",
                      "Failed to migrate handover runs: {}");
}

// Both columns are added as nullable, because SQLite refuses to add a NOT NULL column without a
// default. Existing rows hold a NULL key until it is seeded. Where a column is already present its
// ALTER fails, hence best-effort.
Result<void> add_handover_run_columns(Migrator& m) {
    TRY_VOID(m.best_effort("ALTER TABLE handover_runs ADD COLUMN source_workspace_key TEXT"));
    TRY_VOID(m.best_effort(
        "ALTER TABLE handover_runs ADD COLUMN recovery_snapshot TEXT CHECK "
        "(recovery_snapshot IS NULL OR length(CAST(recovery_snapshot AS BLOB)) <= 524288)"));
    return {};
}

// Belongs after add_handover_run_columns, which provides the column, and before
// widen_handover_runs, whose rebuilds copy the key into a column that refuses NULL and blank
// values.
Result<void> seed_handover_workspace_keys(Migrator& m) {
    return m.required(kSeedHandoverWorkspaceKeys, "Failed to seed handover workspace keys: {}");
}

// Applies up to three rebuilds, reading the stored text again before each test because the rebuild
// before it may have changed the answer. A table with the old completion rule is rebuilt by the
// first step, which also brings in 'target_verified', so the second step is skipped; the third
// then runs because the list of three providers has no 'grok'.
Result<void> widen_handover_runs(Migrator& m) {
    // The old rule that only OpenCode may complete an interactive handover.
    auto sql = m.table_sql("handover_runs");
    if (!sql) return std::unexpected(step_error("Failed to inspect handover run schema: {}", sql.error()));
    // The search string has to be in the squashed form, without spaces and in lower case. COALESCE
    // gives a row with a NULL key its workspace path, as the new column is NOT NULL.
    if (squash_lower(*sql).find("check(status!='completed'ortarget_provider='opencode')") != std::string::npos)
        TRY_VOID(m.required(handover_runs_rebuild("", "handover_runs_legacy_completion_check", kThreeProviders,
                                                  "COALESCE(source_workspace_key, source_workspace_path)"),
                            "Failed to allow interactive handover completion: {}"));

    // The verified phase.
    sql = m.table_sql("handover_runs");
    if (!sql) return std::unexpected(step_error("Failed to reinspect handover run schema: {}", sql.error()));
    // The seeding statement is the prologue here, so missing keys are filled inside the same
    // transaction, before the rename takes the name handover_runs away.
    if (to_lower_ascii(*sql).find("target_verified") == std::string::npos)
        TRY_VOID(m.required(handover_runs_rebuild(fmt::format("{}\n", kSeedHandoverWorkspaceKeys),
                                                  "handover_runs_legacy_phase", kThreeProviders,
                                                  "source_workspace_key"),
                            "Failed to migrate verified handover ownership: {}"));

    // The Grok provider.
    sql = m.table_sql("handover_runs");
    if (!sql) return std::unexpected(step_error("Failed to inspect handover provider constraint: {}", sql.error()));
    // The quotes are part of the search, so it matches the SQL literal in the provider list and
    // not the bare word elsewhere in the text. Keys are copied as they are and must be filled by
    // now.
    if (to_lower_ascii(*sql).find("'grok'") == std::string::npos)
        TRY_VOID(m.required(handover_runs_rebuild("", "handover_runs_legacy_provider_check", kFourProviders,
                                                  "source_workspace_key"),
                            "Failed to widen the handover provider constraint: {}"));
    return {};
}

// Has the twelve columns of handover_runs plus the time and reason of the release, so a row can be
// copied over unchanged. The CHECKs are left out, but run_id is still the primary key, so a run
// can be archived only once.
Result<void> create_handover_release_archive(Migrator& m) {
    return m.required(R"sql(
CREATE TABLE IF NOT EXISTS handover_runs_released (
    run_id TEXT PRIMARY KEY,
    source_session_id TEXT NOT NULL,
    target_session_id TEXT,
    source_workspace_path TEXT NOT NULL,
    source_workspace_key TEXT NOT NULL,
    source_branch TEXT,
    target_provider TEXT NOT NULL,
    phase TEXT NOT NULL,
    status TEXT NOT NULL,
    recovery_snapshot TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    released_at TEXT NOT NULL,
    release_reason TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_handover_runs_released_source ON handover_runs_released(source_session_id);
)sql",
                      "Failed to create the ownership release archive: {}");
}

// Clears conflicting active runs first, because a unique index cannot be created over rows that
// already break it. Once the indexes exist no such duplicates can arise, and a repeated run
// changes no rows.
Result<void> enforce_handover_ownership_indexes(Migrator& m) {
    // When several active runs share a source session, all of them are failed and none is picked
    // as the winner. The second UPDATE counts only what is still active: with runs (s1, w1), (s1,
    // w2) and (s2, w2), the first UPDATE fails both s1 runs, which leaves the s2 run alone on w2,
    // so it stays active.
    return m.required(R"sql(
UPDATE handover_runs SET status = 'failed', updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
WHERE status = 'active' AND source_session_id IN (
    SELECT source_session_id FROM handover_runs WHERE status = 'active'
    GROUP BY source_session_id HAVING COUNT(*) > 1);
UPDATE handover_runs SET status = 'failed', updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
WHERE status = 'active' AND source_workspace_key IN (
    SELECT source_workspace_key FROM handover_runs WHERE status = 'active'
    GROUP BY source_workspace_key HAVING COUNT(*) > 1);
CREATE UNIQUE INDEX IF NOT EXISTS idx_handover_runs_active_source
    ON handover_runs(source_session_id) WHERE status = 'active';
CREATE UNIQUE INDEX IF NOT EXISTS idx_handover_runs_active_workspace
    ON handover_runs(source_workspace_key) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_handover_runs_active ON handover_runs(status, updated_at);
)sql",
                      "Failed to enforce handover ownership indexes: {}");
}

// Creates the table and its indexes, then checks whether an existing table accepts 'grok' as a
// source agent and rebuilds it if not.
Result<void> migrate_merge_handover_runs(Migrator& m) {
    TRY_VOID(m.required(merge_handover_runs_sql(kFourProviders) + std::string(kMergeHandoverIndexes),
                        "Failed to migrate merge handover runs: {}"));
    auto sql = m.table_sql("merge_handover_runs");
    if (!sql) return std::unexpected(step_error("Failed to inspect merge handover agent constraint: {}", sql.error()));
    // A table just created from kFourProviders contains the literal and returns here, as does one
    // that an earlier run has rebuilt.
    if (to_lower_ascii(*sql).find("'grok'") != std::string::npos) return {};
    // The indexes must be dropped before the new table is made, or their names would still belong
    // to the renamed one. They are created again after the copy and inside the transaction, so the
    // table is not committed without its limits on active runs.
    return m.required(
        fmt::format("BEGIN IMMEDIATE;\n"
                    "ALTER TABLE merge_handover_runs RENAME TO merge_handover_runs_legacy_agent_check;\n"
                    "DROP INDEX IF EXISTS idx_merge_handover_runs_active_source;\n"
                    "DROP INDEX IF EXISTS idx_merge_handover_runs_active_worktree;\n"
                    "DROP INDEX IF EXISTS idx_merge_handover_runs_active_branch;\n"
                    "DROP INDEX IF EXISTS idx_merge_handover_runs_active;\n"
                    "{}"
                    "INSERT INTO merge_handover_runs ({}) SELECT {} FROM merge_handover_runs_legacy_agent_check;\n"
                    "DROP TABLE merge_handover_runs_legacy_agent_check;\n"
                    "{}"
                    "COMMIT;",
                    merge_handover_runs_sql(kFourProviders), kMergeHandoverColumns, kMergeHandoverColumns,
                    kMergeHandoverIndexes),
        "Failed to widen the merge handover agent constraint: {}");
}

// Creates the integration ledger, the archive of forced releases and the quarantine. The two
// archives have no foreign key to the ledger, so their rows do not depend on the run still being
// there.
Result<void> create_merge_integration_tables(Migrator& m) {
    // The payload must be a JSON object of at most 262144 bytes, or 256 KiB; '[]' is valid JSON
    // but is refused as an array. The active-session index is on current_session_id and not
    // source_session_id, so it follows a run that moves to another session. Timestamps have no
    // default and must come from the writer.
    TRY_VOID(m.required(R"sql(
CREATE TABLE IF NOT EXISTS merge_integration_runs (
    run_id TEXT PRIMARY KEY CHECK (length(trim(run_id)) > 0),
    schema_version INTEGER NOT NULL CHECK (schema_version = 1),
    revision INTEGER NOT NULL CHECK (revision >= 1),
    source_session_id TEXT NOT NULL CHECK (length(trim(source_session_id)) > 0),
    current_session_id TEXT NOT NULL CHECK (length(trim(current_session_id)) > 0),
    project_path TEXT NOT NULL CHECK (length(trim(project_path)) > 0),
    project_path_key TEXT NOT NULL CHECK (length(trim(project_path_key)) > 0),
    source_worktree_path TEXT NOT NULL CHECK (length(trim(source_worktree_path)) > 0),
    source_worktree_key TEXT NOT NULL CHECK (length(trim(source_worktree_key)) > 0),
    source_branch TEXT NOT NULL CHECK (length(trim(source_branch)) > 0),
    base_branch TEXT NOT NULL CHECK (length(trim(base_branch)) > 0),
    session_base_tree_sha TEXT,
    intent TEXT NOT NULL CHECK (intent IN ('commit_merge_keep_open', 'finish_branch')),
    status TEXT NOT NULL CHECK (status IN ('active', 'completed', 'cancelled')),
    payload_json TEXT NOT NULL CHECK (
        length(CAST(payload_json AS BLOB)) <= 262144 AND json_valid(payload_json)
        AND json_type(payload_json) = 'object'),
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) > 0),
    updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) > 0),
    CHECK (project_path_key <> source_worktree_key),
    CHECK (source_branch <> base_branch)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_merge_integration_runs_active_session
    ON merge_integration_runs(current_session_id) WHERE status = 'active';
CREATE UNIQUE INDEX IF NOT EXISTS idx_merge_integration_runs_active_worktree
    ON merge_integration_runs(source_worktree_key) WHERE status = 'active';
CREATE UNIQUE INDEX IF NOT EXISTS idx_merge_integration_runs_active_branch
    ON merge_integration_runs(project_path_key, source_branch) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_merge_integration_runs_status_updated
    ON merge_integration_runs(status, updated_at, run_id);
)sql",
                        "Failed to migrate merge integration runs: {}"));
    // run_id is not unique here, so one run can have several entries, which archive_id puts in
    // order; AUTOINCREMENT keeps the id of a deleted entry from being used again. The outcome is
    // limited to the two statuses that end a run.
    TRY_VOID(m.required(R"sql(
CREATE TABLE IF NOT EXISTS merge_integration_force_releases (
    archive_id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL,
    prior_revision INTEGER NOT NULL,
    prior_status TEXT NOT NULL,
    prior_row_json TEXT NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN ('completed', 'cancelled')),
    released_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_merge_integration_force_releases_run
    ON merge_integration_force_releases(run_id, archive_id);
)sql",
                        "Failed to migrate merge integration force-release audit ledger: {}"));
    // The columns copied from the ledger are nullable, apart from run_id, and have no CHECKs, so a
    // row that breaks the ledger's rules can still be stored here. A time and a reason are
    // required.
    return m.required(R"sql(
CREATE TABLE IF NOT EXISTS merge_integration_runs_quarantine (
    quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL,
    schema_version INTEGER,
    revision INTEGER,
    source_session_id TEXT,
    current_session_id TEXT,
    project_path TEXT,
    project_path_key TEXT,
    source_worktree_path TEXT,
    source_worktree_key TEXT,
    source_branch TEXT,
    base_branch TEXT,
    session_base_tree_sha TEXT,
    intent TEXT,
    status TEXT,
    payload_json TEXT,
    created_at TEXT,
    updated_at TEXT,
    quarantined_at TEXT NOT NULL,
    quarantine_reason TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_merge_integration_runs_quarantine_run
    ON merge_integration_runs_quarantine(run_id, quarantine_id);
)sql",
                      "Failed to migrate merge integration quarantine: {}");
}

// Creates the operation log and makes sure that each row has a repository path. The steps run in a
// fixed order: add the column, fill it, then index it.
Result<void> migrate_git_operation_records(Migrator& m) {
    TRY_VOID(m.required(R"sql(
CREATE TABLE IF NOT EXISTS git_operation_records (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    repository_path TEXT,
    session_id TEXT,
    operation TEXT NOT NULL,
    status TEXT NOT NULL,
    message TEXT NOT NULL DEFAULT '',
    before_head_sha TEXT,
    after_head_sha TEXT,
    branch TEXT,
    before_proof_json TEXT,
    after_proof_json TEXT,
    undo_token_json TEXT,
    error_kind TEXT,
    error_message TEXT,
    created_at INTEGER NOT NULL,
    recovery_status TEXT NOT NULL DEFAULT 'unavailable',
    recovery_error TEXT,
    recovered_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_git_operation_records_project_time
    ON git_operation_records(project_path, created_at DESC);
)sql",
                        "Git operation migration failed: {}"));
    constexpr std::string_view kMessage = "Git operation repository-path migration failed: {}";
    // A probe that cannot be read counts as a missing column.
    auto count = m.column_count("git_operation_records", "repository_path");
    // If the probe failed although the column is there, the ALTER fails as a duplicate, and the
    // required step reports that.
    if (!count || *count == 0)
        TRY_VOID(m.required("ALTER TABLE git_operation_records ADD COLUMN repository_path TEXT;", kMessage));
    // Rows without a repository path take their project path, so '/work/a' with NULL becomes
    // '/work/a' in both columns. Rows already filled are not touched.
    TRY_VOID(m.required("UPDATE git_operation_records SET repository_path = project_path "
                        "WHERE repository_path IS NULL OR length(trim(repository_path)) = 0;",
                        kMessage));
    // Kept out of the first batch because a table made without repository_path has no such column
    // until the ALTER above, and creating the index there would fail.
    return m.required("CREATE INDEX IF NOT EXISTS idx_git_operation_records_repository_time "
                      "ON git_operation_records(repository_path, created_at DESC);",
                      kMessage);
}

}  // namespace ravel::storage::schema
