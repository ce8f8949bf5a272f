// Files written by earlier versions: every guarded rebuild and every column
// backfill of the opening, each on a file built with the old statements and
// rows. The shape must end current, every row kept, and a second opening must
// change nothing.
#include <gtest/gtest.h>

#include "core/text.h"
#include "storage/database.h"
#include "support/temp_dir.h"
#include "storage_test_support.h"

namespace ravel {
namespace {

using test::rows;
using test::scalar;

// Each test writes a database file with old table statements and rows, opens it through the normal
// opening, and then reads the result over separate raw connections. Two kinds of change are
// covered: tables rebuilt because a constraint had to change, and tables that gain columns in
// place with seeded values. Where the whole shape matters, it is compared with that of a newly
// created file, so the expected columns are not spelled out here. The old tables must be written
// before the first opening, or it would create the current ones instead.
struct LegacyRebuild : ::testing::Test {
    test::TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in declaration
    // order.
    std::filesystem::path path = dir / "ravelthorn.db";

    // The column shape of a table in a new file.
    std::string current_shape(std::string const& table) {
        // A directory of its own keeps the reference file apart from the legacy file under test.
        test::TempDir fresh;
        auto file = fresh / "fresh.db";
        // The opening is what creates the tables. Its result is a temporary that ends with this
        // statement, before the raw connection reads the file.
        EXPECT_TRUE(test::open_database(file));
        auto conn = test::raw_connection(file);
        return test::column_shape(conn, table);
    }
    // Reads the legacy file as it is now, so call it after the opening when the result is to be
    // compared with current_shape.
    std::string shape(std::string const& table) {
        auto conn = test::raw_connection(path);
        return test::column_shape(conn, table);
    }
};

// The old CHECK stops at 2097152 bytes (2 MiB) and the current one at 8388608 (8 MiB). SQLite
// cannot alter a CHECK in place, so the table has to be built anew and its rows copied.
TEST_F(LegacyRebuild, HandoverLineageWidensToEightMebibytes) {
    // The creation times are fixed dates in the past. Had the copy left that column to its
    // default, the current time would show up in the comparison.
    test::exec(path, R"sql(
CREATE TABLE handover_lineage (
    target_session_id TEXT PRIMARY KEY CHECK (length(trim(target_session_id)) > 0),
    source_session_id TEXT NOT NULL CHECK (length(trim(source_session_id)) > 0),
    source_provider TEXT NOT NULL CHECK (length(trim(source_provider)) > 0),
    source_model TEXT,
    checkpoint_content TEXT NOT NULL CHECK (
        length(trim(checkpoint_content)) > 0 AND length(CAST(checkpoint_content AS BLOB)) <= 2097152),
    created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE INDEX idx_handover_lineage_source ON handover_lineage(source_session_id);
INSERT INTO handover_lineage VALUES ('t1', 's1', 'codex', 'gpt', 'checkpoint one', '2024-01-01 00:00:00'),
                                    ('t2', 's1', 'claude_code', NULL, 'checkpoint two', '2024-01-02 00:00:00');
)sql");
    ASSERT_TRUE(test::open_database(path));
    // Selecting every column checks the values and the column order at once. Text is rendered in
    // quotes and NULL without them, so a NULL model that turned into a string would be noticed.
    EXPECT_EQ(rows(path, "SELECT * FROM handover_lineage ORDER BY target_session_id"),
              (std::vector<std::string>{"'t1'|'s1'|'codex'|'gpt'|'checkpoint one'|'2024-01-01 00:00:00'",
                                        "'t2'|'s1'|'claude_code'|NULL|'checkpoint two'|'2024-01-02 00:00:00'"}));
    // sqlite_master keeps the text of the CREATE statement, which is where the limit of a CHECK
    // can be read.
    auto sql = scalar(path, "SELECT sql FROM sqlite_master WHERE name = 'handover_lineage'");
    EXPECT_EQ(sql.find("2097152"), std::string::npos);
    EXPECT_NE(sql.find("8388608"), std::string::npos);
    // SQLite drops the indexes of a table together with it, so a rebuild has to create this one
    // again.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_handover_lineage_source'"), "1");
    // SQLite's printf repeats the character as often as the precision says. 2097153 is one byte
    // above the old limit, so this insert depends on the widened CHECK.
    test::exec(path,
               "INSERT INTO handover_lineage (target_session_id, source_session_id, source_provider, "
               "checkpoint_content) VALUES ('t3', 's1', 'codex', printf('%.*c', 2097153, 'x'))");
    // Placed after the insert, so that the second opening also meets a row larger than the old
    // limit.
    test::expect_second_opening_changes_nothing(path);
}

// This table is behind in several ways at once, so one opening has to bring it through all the
// changes. r1 is active and r2 is completed, because their workspace keys are derived under
// different conditions.
TEST_F(LegacyRebuild, OldestHandoverRunsPassThroughEveryRebuild) {
    // The directory must really exist: the key of the active r1 is expected in canonical form. r2
    // names a path that does not exist and ends up with that same path as its key.
    auto workspace = dir / "workspace";
    std::filesystem::create_directories(workspace);
    // The first shape: no workspace key, no recovery snapshot, no verified
    // phase, no Grok, and only OpenCode could complete a handover.
    test::exec(path, fmt::format(R"sql(
CREATE TABLE handover_runs (
    run_id TEXT PRIMARY KEY CHECK (length(trim(run_id)) > 0),
    source_session_id TEXT NOT NULL,
    target_session_id TEXT,
    source_workspace_path TEXT NOT NULL,
    source_branch TEXT,
    target_provider TEXT NOT NULL CHECK (target_provider IN ('claude_code', 'codex', 'opencode')),
    phase TEXT NOT NULL CHECK (phase IN ('preparing', 'pre_ack', 'target_owned', 'uncertain')),
    status TEXT NOT NULL CHECK (status IN ('active', 'completed', 'failed', 'cancelled')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    CHECK (status != 'completed' OR target_provider = 'opencode'));
CREATE INDEX idx_handover_runs_active ON handover_runs(status, updated_at);
INSERT INTO handover_runs (run_id, source_session_id, target_session_id, source_workspace_path, source_branch,
    target_provider, phase, status) VALUES
    ('r1', 's1', 't1', '{0}', 'feature', 'codex', 'target_owned', 'active'),
    ('r2', 's2', NULL, '/gone/elsewhere', NULL, 'opencode', 'uncertain', 'completed');
)sql",
                                 workspace.string()));
    ASSERT_TRUE(test::open_database(path));
    // Equality with a new file covers the position of the added columns too, since a rebuilt table
    // takes the current column order.
    EXPECT_EQ(shape("handover_runs"), current_shape("handover_runs"));
    // Lowered once, so the searches below do not depend on the case used in the statement.
    auto sql = to_lower_ascii(scalar(path, "SELECT sql FROM sqlite_master WHERE name = 'handover_runs'"));
    EXPECT_NE(sql.find("'grok'"), std::string::npos);
    EXPECT_NE(sql.find("target_verified"), std::string::npos);
    // The old table CHECK tied completion to OpenCode. Its text must be gone, or completed runs of
    // other providers would still be refused.
    EXPECT_EQ(sql.find("target_provider = 'opencode'"), std::string::npos);
    // Keys came from the paths; the active run's is canonical.
    EXPECT_EQ(rows(path, "SELECT run_id, source_workspace_key, status, phase, target_provider, recovery_snapshot "
                         "FROM handover_runs ORDER BY run_id"),
              (std::vector<std::string>{
                  fmt::format("'r1'|'{}'|'active'|'target_owned'|'codex'|NULL", workspace.string()),
                  "'r2'|'/gone/elsewhere'|'completed'|'uncertain'|'opencode'|NULL",
              }));
    // The filter on sql leaves out the automatic index that SQLite makes for the text primary key,
    // whose sql is NULL. The old file had one named index, so two of these three were added by the
    // opening.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'handover_runs' "
                           "AND sql IS NOT NULL"),
              "3");
    // No table or index under an interim name may be left behind once the rows have been moved.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'handover_runs_legacy%'"), "0");
    // Interactive completion by another provider and Grok are allowed now.
    test::exec(path,
               "INSERT INTO handover_runs (run_id, source_session_id, source_workspace_path, source_workspace_key, "
               "target_provider, phase, status) VALUES ('r3', 's3', '/w', '/w', 'grok', 'target_verified', 'completed')");
    // By now the file also holds r3, which combines Grok, the verified phase and completion. The
    // old CHECKs refused all three.
    test::expect_second_opening_changes_nothing(path);
}

// Here the constraints already admit the verified phase and Grok, so adding two columns is enough.
// The single run has failed, which shows that the key is seeded for finished runs as well.
TEST_F(LegacyRebuild, AddedHandoverColumnsAreSeededWithoutRebuild) {
    // Verified phase and Grok, but from before the key and snapshot columns.
    test::exec(path, R"sql(
CREATE TABLE handover_runs (
    run_id TEXT PRIMARY KEY, source_session_id TEXT NOT NULL, target_session_id TEXT,
    source_workspace_path TEXT NOT NULL, source_branch TEXT,
    target_provider TEXT NOT NULL CHECK (target_provider IN ('claude_code', 'codex', 'opencode', 'grok')),
    phase TEXT NOT NULL CHECK (phase IN ('preparing', 'pre_ack', 'target_owned', 'target_verified', 'uncertain')),
    status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO handover_runs VALUES ('r1', 's1', NULL, '/a', NULL, 'grok', 'preparing', 'failed', '2030-01-01T00:00:00.000Z',
    '2030-01-01T00:00:00.000Z');
)sql");
    ASSERT_TRUE(test::open_database(path));
    // The old table has ten columns with cid 0 to 9. Finding the two new ones from 10 on shows
    // that they were appended; the table was not laid out anew with the key next to the path.
    EXPECT_EQ(rows(path, "SELECT name FROM pragma_table_info('handover_runs') WHERE cid >= 10"),
              (std::vector<std::string>{"'source_workspace_key'", "'recovery_snapshot'"}));
    // The new key is filled from source_workspace_path, here "/a", a value the old row did hold.
    EXPECT_EQ(scalar(path, "SELECT source_workspace_key FROM handover_runs"), "'/a'");
    // The snapshot limit came with the added column.
    auto conn = test::raw_connection(path);
    // 512 * 1024 is 524288, so 524289 is one byte too many. The update must fail, which shows that
    // the appended column has its size CHECK even without a rebuild.
    EXPECT_FALSE(conn.execute_batch("UPDATE handover_runs SET recovery_snapshot = printf('%.*c', 524289, 'x')"));
}

// Two runs share the source session s1 in different workspaces, and two share workspace c with
// different sessions. A unique index cannot be created over duplicates, so the opening must settle
// them first. It keeps no winner: both runs of a pair become failed, and "alone" stays active.
TEST_F(LegacyRebuild, DuplicateActiveHandoversAllFailBeforeTheUniqueIndexes) {
    // The sessions s1 use separate directories, so that they collide on the source alone and not
    // on the workspace too.
    auto a = dir / "a";
    auto b = dir / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    std::filesystem::create_directories(dir / "c");
    // The current shape, from before the unique indexes existed.
    test::exec(path, fmt::format(R"sql(
CREATE TABLE handover_runs (
    run_id TEXT PRIMARY KEY, source_session_id TEXT NOT NULL, target_session_id TEXT,
    source_workspace_path TEXT NOT NULL, source_workspace_key TEXT NOT NULL, source_branch TEXT,
    target_provider TEXT NOT NULL CHECK (target_provider IN ('claude_code', 'codex', 'opencode', 'grok')),
    phase TEXT NOT NULL CHECK (phase IN ('preparing', 'pre_ack', 'target_owned', 'target_verified', 'uncertain')),
    status TEXT NOT NULL, recovery_snapshot TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO handover_runs VALUES
    ('same-session-1', 's1', NULL, '{0}', '{0}', NULL, 'codex', 'preparing', 'active', NULL, 'x', '2030-01-01'),
    ('same-session-2', 's1', NULL, '{1}', '{1}', NULL, 'codex', 'preparing', 'active', NULL, 'x', '2030-01-01'),
    ('same-space-1', 's2', NULL, '{2}', '{2}', NULL, 'codex', 'preparing', 'active', NULL, 'x', '2030-01-01'),
    ('same-space-2', 's3', NULL, '{2}', '{2}', NULL, 'codex', 'preparing', 'active', NULL, 'x', '2030-01-01'),
    ('alone', 's4', NULL, '/gone', '/gone', NULL, 'codex', 'preparing', 'active', NULL, 'x', '2030-01-01');
)sql",
                                 a.string(), b.string(), (dir / "c").string()));
    ASSERT_TRUE(test::open_database(path));
    // The seeded times start with "2030", which does not sort below '2030', giving 0. Failed runs
    // get the current time and give 1, as long as the clock is before 2030. The 0 for "alone"
    // therefore shows that its row was not touched.
    EXPECT_EQ(rows(path, "SELECT run_id, status, updated_at < '2030' FROM handover_runs ORDER BY run_id"),
              (std::vector<std::string>{"'alone'|'active'|0", "'same-session-1'|'failed'|1",
                                        "'same-session-2'|'failed'|1", "'same-space-1'|'failed'|1",
                                        "'same-space-2'|'failed'|1"}));
    // Both indexes must exist afterwards. Failing the duplicates would be of little use if the
    // step that guards against new ones were then left out.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_handover_runs_active_source', "
                           "'idx_handover_runs_active_workspace')"),
              "2");
}

// The provider list in the CHECK on source_agent_id lacks Grok, so this table goes through a
// rebuild with its 23 columns copied.
TEST_F(LegacyRebuild, MergeHandoverRunsAdmitGrok) {
    test::exec(path, R"sql(
CREATE TABLE merge_handover_runs (
    run_id TEXT PRIMARY KEY, source_session_id TEXT NOT NULL, target_session_id TEXT NOT NULL UNIQUE,
    project_path TEXT NOT NULL, project_path_key TEXT NOT NULL, source_worktree_path TEXT NOT NULL,
    source_worktree_key TEXT NOT NULL, source_branch TEXT NOT NULL, base_branch TEXT NOT NULL,
    source_agent_id TEXT NOT NULL CHECK (source_agent_id IN ('claude_code', 'codex', 'opencode')),
    source_model TEXT, source_effort TEXT, expected_base_head TEXT NOT NULL, artifact_commit_sha TEXT NOT NULL,
    artifact_relative_path TEXT NOT NULL, merge_sha TEXT, next_goal TEXT, stage TEXT NOT NULL, status TEXT NOT NULL,
    seed_restore_snapshot TEXT, last_error TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));
CREATE UNIQUE INDEX idx_merge_handover_runs_active_source ON merge_handover_runs(source_session_id)
    WHERE status = 'active';
INSERT INTO merge_handover_runs VALUES ('m1', 's1', 't1', '/p', '/pk', '/w', '/wk', 'feat', 'main', 'codex', 'gpt',
    NULL, 'h', 'a', 'x.md', 'abc', 'goal', 'seed-target', 'active', 'snap', NULL, 'c', 'u');
)sql");
    ASSERT_TRUE(test::open_database(path));
    // Compared with a new file instead of a written list, so this test need not change when the
    // table gains a column.
    EXPECT_EQ(shape("merge_handover_runs"), current_shape("merge_handover_runs"));
    // The times 'c' and 'u' are not dates. Getting them back shows that the copy takes stored
    // values as they are and does not renew updated_at. The NULL effort and NULL error must also
    // stay NULL.
    EXPECT_EQ(rows(path, "SELECT * FROM merge_handover_runs"),
              std::vector<std::string>{"'m1'|'s1'|'t1'|'/p'|'/pk'|'/w'|'/wk'|'feat'|'main'|'codex'|'gpt'|NULL|'h'|'a'|"
                                       "'x.md'|'abc'|'goal'|'seed-target'|'active'|'snap'|NULL|'c'|'u'"});
    // The UNIQUE on target_session_id and the primary key have automatic indexes without sql,
    // which are not counted. Of the four named indexes the old file had one, so the other three
    // come from the opening.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                           "AND tbl_name = 'merge_handover_runs'"),
              "4");
    test::expect_second_opening_changes_nothing(path);
}

// Two changes meet here: rows gain a scope_id, and some rows that record an error instead of a
// window are removed. The rows for both agents are there to show where the removal stops.
TEST_F(LegacyRebuild, AccountUsageWindowsGainScopesAndLoseErrorRows) {
    test::exec(path, R"sql(
CREATE TABLE account_usage_windows (
    agent_id TEXT NOT NULL, window_type TEXT NOT NULL, window_duration_mins INTEGER NOT NULL DEFAULT -1,
    window_label TEXT, used_percent REAL, remaining_percent REAL, resets_at REAL, credits_balance TEXT,
    credits_unlimited INTEGER, plan_type TEXT, warning INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL,
    PRIMARY KEY (agent_id, window_type, window_duration_mins));
CREATE INDEX idx_account_usage_windows_agent ON account_usage_windows(agent_id);
INSERT INTO account_usage_windows (agent_id, window_type, window_duration_mins, used_percent, updated_at) VALUES
    ('codex', 'primary', 300, 12.5, 1),
    ('claude_code', 'five_hour', 300, 40.0, 2),
    ('codex', 'Context_Window-Exceeded', -1, NULL, 3),
    ('claude_code', 'usage_limit_exceeded', -1, NULL, 4);
)sql");
    ASSERT_TRUE(test::open_database(path));
    EXPECT_EQ(shape("account_usage_windows"), current_shape("account_usage_windows"));
    // Codex windows get the scope 'codex', the Claude row gets an empty one.
    // 'Context_Window-Exceeded' is gone in spite of its mixed case and separators, while the
    // usage_limit_exceeded row of claude_code stays, so the kind of window alone does not decide.
    // The order by updated_at keeps the rows in the order they were seeded.
    EXPECT_EQ(rows(path, "SELECT agent_id, scope_id, window_type, used_percent FROM account_usage_windows "
                         "ORDER BY updated_at"),
              (std::vector<std::string>{"'codex'|'codex'|'primary'|12.5", "'claude_code'|''|'five_hour'|40",
                                        "'claude_code'|''|'usage_limit_exceeded'|NULL"}));
    // The clean-up runs at every opening.
    test::exec(path, "INSERT INTO account_usage_windows (agent_id, window_type, updated_at) "
                     "VALUES ('codex', 'USAGE-LIMIT_EXCEEDED', 5)");
    ASSERT_TRUE(test::open_database(path));
    // The count was 3, rose to 4 with the insert and must be 3 again. The new row used capitals
    // and another mix of separators, so the match does not depend on spelling.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM account_usage_windows"), "3");
    // Called after the removal has run once more, when there is nothing left to clean up and the
    // file should be stable.
    test::expect_second_opening_changes_nothing(path);
}

// Both halves of the journal are old: the outbox has a CHECK with six classes, and neither table
// has asset_refs_json. The same operation o1 sits in both tables, once as accepted and once as
// applied.
TEST_F(LegacyRebuild, TaskSyncJournalWithoutAssetReferences) {
    // Six operation classes and no asset references.
    test::exec(path, R"sql(
CREATE TABLE task_sync_outbox (
    operation_id TEXT PRIMARY KEY, shared_project_id TEXT NOT NULL, actor_device_id TEXT NOT NULL,
    actor_sequence INTEGER NOT NULL, membership_generation INTEGER NOT NULL, key_epoch INTEGER NOT NULL,
    schema_version INTEGER NOT NULL,
    operation_class TEXT NOT NULL CHECK (operation_class IN ('task.create', 'task.fields.patch', 'task.workflow.set',
        'task.position.set', 'task.delete', 'task.restore')),
    ciphertext TEXT NOT NULL, ciphertext_hash TEXT NOT NULL, signature TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'accepted', 'rejected')), server_sequence INTEGER,
    rejection_code TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
    UNIQUE (shared_project_id, actor_device_id, actor_sequence));
CREATE TABLE task_sync_inbox (
    shared_project_id TEXT NOT NULL, server_sequence INTEGER NOT NULL, operation_id TEXT NOT NULL UNIQUE,
    actor_device_id TEXT NOT NULL, actor_sequence INTEGER NOT NULL, membership_generation INTEGER NOT NULL,
    key_epoch INTEGER NOT NULL, schema_version INTEGER NOT NULL, operation_class TEXT NOT NULL,
    ciphertext TEXT NOT NULL, ciphertext_hash TEXT NOT NULL, signature TEXT NOT NULL,
    state TEXT NOT NULL, received_at INTEGER NOT NULL, applied_at INTEGER,
    PRIMARY KEY (shared_project_id, server_sequence));
INSERT INTO task_sync_outbox (operation_id, shared_project_id, actor_device_id, actor_sequence,
    membership_generation, key_epoch, schema_version, operation_class, ciphertext, ciphertext_hash, signature,
    state, server_sequence, created_at, updated_at)
    VALUES ('o1', 'b', 'd', 1, 1, 1, 2, 'task.create', 'c', 'h', 's', 'accepted', 7, 10, 11);
INSERT INTO task_sync_inbox VALUES ('b', 7, 'o1', 'd', 1, 1, 1, 2, 'task.create', 'c', 'h', 's', 'applied', 12, 13);
)sql");
    ASSERT_TRUE(test::open_database(path));
    // Both tables are compared, since a journal with one half current and the other half old would
    // still open.
    EXPECT_EQ(shape("task_sync_outbox"), current_shape("task_sync_outbox"));
    EXPECT_EQ(shape("task_sync_inbox"), current_shape("task_sync_inbox"));
    // With no references to copy, the new column must hold an empty JSON array and not NULL.
    // State, server sequence 7 and creation time 10 show that the progress of the operation
    // survived the move.
    EXPECT_EQ(rows(path, "SELECT operation_id, asset_refs_json, state, server_sequence, created_at FROM task_sync_outbox"),
              std::vector<std::string>{"'o1'|'[]'|'accepted'|7|10"});
    // applied_at 13 has to survive: an operation that lost its applied state here would look as if
    // it were still to be applied.
    EXPECT_EQ(rows(path, "SELECT operation_id, asset_refs_json, state, applied_at FROM task_sync_inbox"),
              std::vector<std::string>{"'o1'|'[]'|'applied'|13"});
    // The names cover two indexes and two interim tables. With both indexes in place the count is
    // 2, and a leftover interim table would raise it.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_task_sync_outbox_flush', "
                           "'idx_task_sync_inbox_apply', 'task_sync_outbox_v2_next', 'task_sync_inbox_v2_next')"),
              "2");
    test::expect_second_opening_changes_nothing(path);
}

// The counterpart of the test before: asset_refs_json exists and holds data, but the class list
// still lacks 'task.assets.set'. The rebuild is needed for the CHECK, and it must copy the
// references instead of starting them at '[]'.
TEST_F(LegacyRebuild, TaskSyncJournalWithoutTheAssetClassKeepsItsReferences) {
    test::exec(path, R"sql(
CREATE TABLE task_sync_outbox (
    operation_id TEXT PRIMARY KEY, shared_project_id TEXT NOT NULL, actor_device_id TEXT NOT NULL,
    actor_sequence INTEGER NOT NULL, membership_generation INTEGER NOT NULL, key_epoch INTEGER NOT NULL,
    schema_version INTEGER NOT NULL,
    operation_class TEXT NOT NULL CHECK (operation_class IN ('task.create', 'task.fields.patch', 'task.workflow.set',
        'task.position.set', 'task.delete', 'task.restore', 'task.assignment.set')),
    ciphertext TEXT NOT NULL, ciphertext_hash TEXT NOT NULL, signature TEXT NOT NULL,
    asset_refs_json TEXT NOT NULL DEFAULT '[]',
    state TEXT NOT NULL, server_sequence INTEGER, rejection_code TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE task_sync_inbox (
    shared_project_id TEXT NOT NULL, server_sequence INTEGER NOT NULL, operation_id TEXT NOT NULL UNIQUE,
    actor_device_id TEXT NOT NULL, actor_sequence INTEGER NOT NULL, membership_generation INTEGER NOT NULL,
    key_epoch INTEGER NOT NULL, schema_version INTEGER NOT NULL, operation_class TEXT NOT NULL,
    ciphertext TEXT NOT NULL, ciphertext_hash TEXT NOT NULL, signature TEXT NOT NULL,
    asset_refs_json TEXT NOT NULL DEFAULT '[]', state TEXT NOT NULL, received_at INTEGER NOT NULL,
    applied_at INTEGER, PRIMARY KEY (shared_project_id, server_sequence));
INSERT INTO task_sync_outbox VALUES ('o1', 'b', 'd', 1, 1, 1, 2, 'task.assignment.set', 'c', 'h', 's',
    '["asset-1"]', 'pending', NULL, '', 10, 11);
INSERT INTO task_sync_inbox VALUES ('b', 1, 'o2', 'd', 2, 1, 1, 2, 'task.create', 'c', 'h', 's', '["asset-2"]',
    'pending', 12, NULL);
)sql");
    ASSERT_TRUE(test::open_database(path));
    // The class list is part of the CREATE text, so finding the new class there shows that the
    // outbox was rebuilt.
    EXPECT_NE(scalar(path, "SELECT sql FROM sqlite_master WHERE name = 'task_sync_outbox'").find("task.assets.set"),
              std::string::npos);
    // The stored JSON must come back as written. A result of '[]' here would mean that the rebuild
    // used the seed value meant for tables without the column. The inbox is checked in the same
    // way with its own asset, so mixed-up tables would show too.
    EXPECT_EQ(scalar(path, "SELECT asset_refs_json FROM task_sync_outbox"), "'[\"asset-1\"]'");
    EXPECT_EQ(scalar(path, "SELECT asset_refs_json FROM task_sync_inbox"), "'[\"asset-2\"]'");
    test::expect_second_opening_changes_nothing(path);
}

// Six tables are seeded with rows that belong together: run-v2 is running and has a running
// attempt, a review, an attestation and a managed session, while run-done is finished and has an
// approval. Five of the tables gain columns, and the managed sessions are rebuilt because
// constraints have to go.
TEST_F(LegacyRebuild, OlderOrchestrationTablesGainTheirColumnsAndLifecycle) {
    auto project = dir / "project";
    // Created on disk because the project keys of both runs are derived from the checkout at this
    // path.
    std::filesystem::create_directories(project);
    // The SQL passes through fmt::format, so a literal brace is written twice: '{{}}' reaches
    // SQLite as '{}', and {0} becomes the project path.
    test::exec(path, fmt::format(R"sql(
CREATE TABLE orchestration_runs (
    id TEXT PRIMARY KEY, definition_id TEXT, definition_version INTEGER, project_path TEXT NOT NULL,
    objective TEXT NOT NULL, specification TEXT NOT NULL DEFAULT '', plan_json TEXT NOT NULL,
    policy_json TEXT NOT NULL DEFAULT '{{}}', budget_json TEXT NOT NULL DEFAULT '{{}}', base_sha TEXT,
    status TEXT NOT NULL, last_event_seq INTEGER NOT NULL DEFAULT 0, error_message TEXT,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, started_at INTEGER, finished_at INTEGER);
CREATE TABLE orchestration_step_attempts (
    id TEXT PRIMARY KEY, run_id TEXT NOT NULL REFERENCES orchestration_runs(id) ON DELETE CASCADE,
    node_id TEXT NOT NULL, attempt INTEGER NOT NULL, status TEXT NOT NULL,
    executor_json TEXT NOT NULL DEFAULT '{{}}', session_id TEXT, worktree_path TEXT, branch TEXT,
    input_json TEXT NOT NULL DEFAULT '{{}}', output_json TEXT NOT NULL DEFAULT '{{}}', error_message TEXT,
    cost_usd REAL NOT NULL DEFAULT 0.0, input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0, started_at INTEGER, finished_at INTEGER,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE (run_id, node_id, attempt));
CREATE TABLE orchestration_approvals (
    id TEXT PRIMARY KEY, run_id TEXT NOT NULL, step_id TEXT, kind TEXT NOT NULL, prompt TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending', requested_at INTEGER NOT NULL, decided_at INTEGER, decided_by TEXT,
    note TEXT);
CREATE TABLE orchestration_review_executions (
    execution_id TEXT PRIMARY KEY, run_id TEXT NOT NULL, step_id TEXT NOT NULL, attempt INTEGER NOT NULL,
    gate_id TEXT NOT NULL, session_id TEXT NOT NULL, source_sha TEXT NOT NULL, target_sha TEXT NOT NULL,
    target_branch TEXT NOT NULL, status TEXT NOT NULL, result_json TEXT, error_message TEXT,
    created_at INTEGER NOT NULL, completed_at INTEGER);
CREATE TABLE orchestration_agent_terminal_attestations (
    run_id TEXT NOT NULL, step_id TEXT NOT NULL, attempt INTEGER NOT NULL, session_id TEXT NOT NULL UNIQUE,
    output_json TEXT NOT NULL, cost_usd REAL NOT NULL, input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (run_id, step_id, attempt));
CREATE TABLE orchestration_managed_sessions (
    session_id TEXT PRIMARY KEY, run_id TEXT NOT NULL REFERENCES orchestration_runs(id), step_id TEXT NOT NULL,
    attempt INTEGER NOT NULL, purpose TEXT NOT NULL, created_at INTEGER NOT NULL,
    UNIQUE (run_id, step_id, attempt, purpose));
INSERT INTO orchestration_runs (id, project_path, objective, plan_json, status, created_at, updated_at) VALUES
    ('run-v2', '{0}', 'o', '{{"schemaVersion": 2}}', 'running', 1, 1),
    ('run-done', '{0}', 'o', '{{"schemaVersion": 2}}', 'succeeded', 1, 1);
INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, created_at, updated_at)
    VALUES ('a1', 'run-v2', 'n1', 1, 'running', 1, 1);
INSERT INTO orchestration_approvals (id, run_id, step_id, kind, prompt, requested_at)
    VALUES ('ap1', 'run-done', 'n1', 'merge', 'ok?', 1);
INSERT INTO orchestration_review_executions (execution_id, run_id, step_id, attempt, gate_id, session_id,
    source_sha, target_sha, target_branch, status, created_at) VALUES ('e1', 'run-v2', 'n1', 1, 'g', 'rs', 'a', 'b',
    'main', 'reserved', 42);
INSERT INTO orchestration_agent_terminal_attestations VALUES ('run-v2', 'n1', 1, 'as', '{{}}', 0.5, 1, 2, 3);
INSERT INTO orchestration_managed_sessions VALUES ('ms', 'run-v2', 'n1', 1, 'agent_turn', 5);
)sql",
                                 project.string()));
    ASSERT_TRUE(test::open_database(path));
    // The managed sessions are the table that is rebuilt, so their shape can equal that of a new
    // file. The others are checked by the names and values of their added columns.
    for (auto table : {"orchestration_managed_sessions"}) EXPECT_EQ(shape(table), current_shape(table)) << table;
    // Columns added to older tables land at their end; old rows carry 0 in
    // the cost-known flags.
    EXPECT_EQ(scalar(path, "SELECT group_concat(name) FROM (SELECT name FROM "
                           "pragma_table_info('orchestration_step_attempts') WHERE cid >= 19)"),
              "'cost_usd_known,reserved_cost_usd,reserved_input_tokens,reserved_output_tokens,budget_admitted_at'");
    // The NULL in budget_admitted_at matters beyond this row: together with the running status, it
    // is what sends run-v2 to recovery further down.
    EXPECT_EQ(rows(path, "SELECT cost_usd_known, reserved_cost_usd, budget_admitted_at FROM orchestration_step_attempts"),
              std::vector<std::string>{"0|0|NULL"});
    // An old attestation counts as a success without an error. Its row does hold a cost of 0.5,
    // but the flag stays 0, so the amount is not passed off as known.
    EXPECT_EQ(rows(path, "SELECT outcome, error_message, cost_usd_known FROM orchestration_agent_terminal_attestations"),
              std::vector<std::string>{"'succeeded'|NULL|0"});
    // No dispatch time was recorded, so the creation time 42 takes its place, even though the
    // review is still 'reserved'.
    EXPECT_EQ(scalar(path, "SELECT dispatched_at FROM orchestration_review_executions"), "42");
    // The old table has ten columns, cid 0 to 9, so this lists just the appended ones. The order
    // of the names is checked as well, because group_concat joins them as the inner query delivers
    // them.
    EXPECT_EQ(scalar(path, "SELECT group_concat(name) FROM (SELECT name FROM pragma_table_info('orchestration_approvals') "
                           "WHERE cid >= 10)"),
              "'attempt,snapshot_sha,binding_key,request_hash,command,cwd,timeout_ms'");
    // A running run whose running step was never admitted against a budget
    // is recovered; project keys come from the checkout.
    EXPECT_EQ(rows(path, "SELECT id, status, project_key FROM orchestration_runs ORDER BY id"),
              (std::vector<std::string>{fmt::format("'run-done'|'succeeded'|'{}'", project.string()),
                                        fmt::format("'run-v2'|'recovering'|'{}'", project.string())}));
    // The reservations lost their foreign key and UNIQUE constraint.
    EXPECT_EQ(rows(path, "SELECT session_id, settled_at FROM orchestration_managed_sessions"),
              std::vector<std::string>{"'ms'|NULL"});
    // The old table referred to orchestration_runs. Dropping a foreign key takes a rebuild in
    // SQLite, and the row 'ms' had to come through it.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM pragma_foreign_key_list('orchestration_managed_sessions')"), "0");
    // Origin 'u' marks an index that stems from a UNIQUE constraint. Indexes made by CREATE INDEX
    // have origin 'c' and do not disturb this count.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM pragma_index_list('orchestration_managed_sessions') "
                           "WHERE origin = 'u'"),
              "0");
    // This matters here because the recovery step changes data: run-v2 is already 'recovering' and
    // must not be changed again.
    test::expect_second_opening_changes_nothing(path);
}

// Here settled_at is already present, but the UNIQUE constraint is still in force. The rebuild
// must therefore carry the times over, where the older table of the test before had none and
// received NULL.
TEST_F(LegacyRebuild, ManagedSessionsKeepTheirSettledTimes) {
    // ms1 and ms2 share run, step and attempt and differ in purpose, so the old constraint admits
    // both. ms1 is settled at 9 and ms2 is still open.
    test::exec(path, R"sql(
CREATE TABLE orchestration_managed_sessions (
    session_id TEXT PRIMARY KEY, run_id TEXT NOT NULL, step_id TEXT NOT NULL, attempt INTEGER NOT NULL,
    purpose TEXT NOT NULL, created_at INTEGER NOT NULL, settled_at INTEGER, UNIQUE (run_id, step_id, attempt, purpose));
INSERT INTO orchestration_managed_sessions VALUES ('ms1', 'r', 'n', 1, 'agent_turn', 5, 9),
                                                  ('ms2', 'r', 'n', 1, 'private_review', 6, NULL);
)sql");
    ASSERT_TRUE(test::open_database(path));
    // If the 9 were lost, ms1 would look open again and stand in the way of ms3, which has the
    // same run, step, attempt and purpose.
    EXPECT_EQ(rows(path, "SELECT session_id, settled_at FROM orchestration_managed_sessions ORDER BY session_id"),
              (std::vector<std::string>{"'ms1'|9", "'ms2'|NULL"}));
    // A settled reservation no longer blocks a new one for the same owner.
    test::exec(path, "INSERT INTO orchestration_managed_sessions VALUES ('ms3', 'r', 'n', 1, 'agent_turn', 7, NULL)");
}

// Collects the tables that need no more than new columns, an exchanged index or a renamed status.
// One opening treats them together, and the rows show the value that each new column is given for
// old data.
TEST_F(LegacyRebuild, SmallerTablesGainTheirLaterColumns) {
    // This text does not go through fmt::format, so '{}' is written with single braces, unlike in
    // the orchestration test. The team run 'tr' is inserted ahead of the ledger row that refers to
    // it.
    test::exec(path, R"sql(
CREATE TABLE git_operation_records (id TEXT PRIMARY KEY, project_path TEXT NOT NULL, session_id TEXT,
    operation TEXT NOT NULL, status TEXT NOT NULL, message TEXT NOT NULL DEFAULT '', before_head_sha TEXT,
    after_head_sha TEXT, branch TEXT, before_proof_json TEXT, after_proof_json TEXT, undo_token_json TEXT,
    error_kind TEXT, error_message TEXT, created_at INTEGER NOT NULL,
    recovery_status TEXT NOT NULL DEFAULT 'unavailable', recovery_error TEXT, recovered_at INTEGER);
INSERT INTO git_operation_records (id, project_path, operation, status, created_at) VALUES ('g1', '/repo', 'commit',
    'succeeded', 1);
CREATE TABLE team_runs (id TEXT PRIMARY KEY, lead_session_id TEXT NOT NULL, project_path TEXT NOT NULL,
    workspace_path TEXT NOT NULL, multiplier INTEGER NOT NULL, status TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT 'advisory', config_json TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL,
    completed_at INTEGER);
CREATE TABLE team_turn_ledger (id TEXT PRIMARY KEY, run_id TEXT NOT NULL REFERENCES team_runs(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL, member_role TEXT NOT NULL, task_id TEXT NOT NULL,
    assignment_generation INTEGER NOT NULL DEFAULT 0, turn_kind TEXT NOT NULL, model TEXT NOT NULL,
    effort TEXT NOT NULL, mode TEXT NOT NULL, rework INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL,
    input_tokens INTEGER, output_tokens INTEGER, reasoning_tokens INTEGER, cached_input_tokens INTEGER,
    duration_ms INTEGER, cancellation_epoch INTEGER NOT NULL DEFAULT 0, started_at INTEGER NOT NULL,
    completed_at INTEGER);
CREATE UNIQUE INDEX idx_team_turn_one_active_member ON team_turn_ledger(run_id, session_id) WHERE status = 'active';
INSERT INTO team_runs (id, lead_session_id, project_path, workspace_path, multiplier, status, created_at)
    VALUES ('tr', 's', '/p', '/p', 1, 'running', 1);
INSERT INTO team_turn_ledger (id, run_id, session_id, member_role, task_id, turn_kind, model, effort, mode, status,
    started_at) VALUES ('t1', 'tr', 's', 'lead', 'k', 'x', 'm', 'e', 'm', 'active', 1);
CREATE TABLE scheduled_jobs (id TEXT PRIMARY KEY, project_path TEXT NOT NULL, name TEXT NOT NULL,
    query TEXT NOT NULL, agent_id TEXT NOT NULL DEFAULT 'claude_code', model TEXT, effort TEXT,
    enabled INTEGER NOT NULL DEFAULT 1, kind TEXT NOT NULL DEFAULT 'daily', time_of_day TEXT, days_of_week TEXT,
    run_at INTEGER, interval_minutes INTEGER, next_run_at INTEGER, last_run_at INTEGER, last_status TEXT,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO scheduled_jobs (id, project_path, name, query, created_at, updated_at) VALUES ('j', '/p', 'n', 'q', 1, 1);
CREATE TABLE scheduled_job_runs (id TEXT PRIMARY KEY, job_id TEXT NOT NULL, project_path TEXT NOT NULL,
    job_name TEXT NOT NULL, session_id TEXT, status TEXT NOT NULL, outcome TEXT NOT NULL DEFAULT '',
    started_at INTEGER NOT NULL, finished_at INTEGER);
INSERT INTO scheduled_job_runs (id, job_id, project_path, job_name, status, started_at) VALUES ('jr', 'j', '/p', 'n',
    'done', 1);
CREATE TABLE project_tasks (id TEXT PRIMARY KEY, project_path TEXT NOT NULL, title TEXT NOT NULL,
    details TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'open', order_index INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO project_tasks (id, project_path, title, status, created_at, updated_at) VALUES
    ('k1', '/p', 'a', 'open', 1, 1), ('k2', '/p', 'b', 'done', 1, 1);
CREATE TABLE shared_task_boards (shared_project_id TEXT PRIMARY KEY, board_path TEXT NOT NULL UNIQUE,
    role TEXT NOT NULL, owner_display_name TEXT NOT NULL DEFAULT '', membership_id TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL, membership_generation INTEGER NOT NULL DEFAULT 1, key_epoch INTEGER NOT NULL DEFAULT 1,
    last_server_sequence INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO shared_task_boards (shared_project_id, board_path, role, state, created_at, updated_at)
    VALUES ('b', '/p', 'owner', 'active', 1, 1);
)sql");
    ASSERT_TRUE(test::open_database(path));
    // The repository path is taken from project_path, here '/repo', so the old record does not end
    // up without one.
    EXPECT_EQ(rows(path, "SELECT id, repository_path FROM git_operation_records"), std::vector<std::string>{"'g1'|'/repo'"});
    // Old turns get the provider turn 'root', a real value where NULL would also have been
    // possible. The reported tokens stay NULL, since the old row has no figure for them.
    EXPECT_EQ(rows(path, "SELECT id, provider_turn_id, provider_reported_tokens FROM team_turn_ledger"),
              std::vector<std::string>{"'t1'|'root'|NULL"});
    // The pattern fits the old index on run and session as well as the new one. A single name in
    // the result shows that the old index is gone; left in place, it would still limit a member to
    // one active turn.
    EXPECT_EQ(scalar(path, "SELECT group_concat(name) FROM sqlite_master WHERE tbl_name = 'team_turn_ledger' "
                           "AND name LIKE 'idx_team_turn_one_active%'"),
              "'idx_team_turn_one_active_provider'");
    // The old job is given a plain setup: 'standard', no parallel tasks, no task list and no
    // target session. continue_until_done is the one flag that starts at 1.
    EXPECT_EQ(rows(path, "SELECT task_ids, job_type, parallel_tasks, reset_target, continue_until_done, chain_part, "
                         "target_session_id FROM scheduled_jobs"),
              std::vector<std::string>{"NULL|'standard'|0|'job_agent'|1|0|NULL"});
    // An old run counts as part 1, not 0, while the job above starts its chain_part at 0. The text
    // columns are empty strings instead of NULL.
    EXPECT_EQ(rows(path, "SELECT report, part_number, ended_reason, tasks_completed FROM scheduled_job_runs"),
              std::vector<std::string>{"''|1|''|''"});
    // The status 'open' has become 'backlog', while 'done' is left as it was. Both rows are seeded
    // so that a change applied to the whole table would be noticed. Images and attachments start
    // as empty JSON arrays.
    EXPECT_EQ(rows(path, "SELECT id, status, images, completion_note, needs_action, attachments FROM project_tasks "
                         "ORDER BY id"),
              (std::vector<std::string>{"'k1'|'backlog'|'[]'|''|0|'[]'", "'k2'|'done'|'[]'|''|0|'[]'"}));
    // Boards from before the protocol columns are the current protocol and stay.
    EXPECT_EQ(rows(path, "SELECT shared_project_id, protocol_version, schema_version, board_title FROM shared_task_boards"),
              std::vector<std::string>{"'b'|'task-sync-v2'|2|''"});
    // The check comes last, so it also covers the converted status and the exchanged index: a
    // second opening must find nothing left to convert.
    test::expect_second_opening_changes_nothing(path);
}

}  // namespace
}  // namespace ravel
