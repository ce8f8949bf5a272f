// Files written by earlier versions: the session, changelog, API-log and
// task-plan tables are brought to their current shape with every row kept.
#include <gtest/gtest.h>

#include "storage/database.h"
#include "support/temp_dir.h"
#include "storage_test_support.h"

namespace ravel {
namespace {

using test::rows;
using test::scalar;

// GoogleTest builds a new fixture for each test, so the tests share no database file. dir must
// stay declared before path: members are initialised in that order, and path is built from dir.
struct LegacySessions : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path path = dir / "ravelthorn.db";
};

TEST_F(LegacySessions, OldSessionTablesGainTheirColumnsWithDefaults) {
    // The old tables must be in the file before open_database sees it, otherwise the opening would
    // have nothing old to bring up to date.
    test::exec(path, R"sql(
CREATE TABLE sessions (id TEXT PRIMARY KEY, name TEXT NOT NULL, project_path TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'closed', created_at TEXT NOT NULL, model TEXT, icon_index INTEGER NOT NULL DEFAULT 0);
CREATE TABLE changelog_entries (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, timestamp TEXT NOT NULL,
    headline TEXT NOT NULL, description TEXT NOT NULL, category TEXT NOT NULL DEFAULT 'feature',
    files_changed TEXT NOT NULL DEFAULT '[]', turn_index INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE);
CREATE TABLE session_messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL,
    content TEXT NOT NULL, timestamp TEXT NOT NULL, thinking_content TEXT, sort_order INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE);
INSERT INTO sessions (id, name, project_path, status, created_at, model) VALUES ('s1', 'one', '/p', 'idle', 't0', 'm');
INSERT INTO changelog_entries (id, session_id, timestamp, headline, description) VALUES ('c1', 's1', 't', 'h', 'd');
INSERT INTO session_messages (id, session_id, role, content, timestamp) VALUES ('m1', 's1', 'user', 'hi', 't1');
)sql");
    auto db = test::open_database(path);
    ASSERT_TRUE(db);
    // conn is a reference obtained through the guard, so g has to stay in scope for every query
    // below, the deletion included.
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto& conn = g->conn();

    // The columns the old table lacked follow its own, in the order they are
    // added: reasoning_effort comes after had_activity.
    EXPECT_EQ(test::column_shape(conn, "sessions"),
              "id TEXT PK1, name TEXT NN, project_path TEXT NN, status TEXT NN ='closed', created_at TEXT NN, "
              "model TEXT, icon_index INTEGER NN =0, cli_session_id TEXT, closed_at TEXT, was_open INTEGER NN =0, "
              "agent_id TEXT NN ='claude_code', goal_summary TEXT, goal_pinned INTEGER NN =0, last_finished_at TEXT, "
              "last_seen_at TEXT, is_pinned INTEGER NN =0, auto_continue INTEGER NN =0, worktree_path TEXT, "
              "branch TEXT, isolation TEXT NN ='shared', base_tree_sha TEXT, had_activity INTEGER NN =0, "
              "reasoning_effort TEXT, team_run_id TEXT, team_role TEXT");
    // In the expected strings, text is quoted, numbers are bare, and columns are joined by a bar.
    // Added NOT NULL columns show their default, such as 0 for was_open, while nullable ones such
    // as reasoning_effort stay NULL; status and model keep the inserted values.
    EXPECT_EQ(rows(conn, "SELECT id, status, model, was_open, agent_id, isolation, had_activity, reasoning_effort, "
                         "team_role FROM sessions"),
              std::vector<std::string>{"'s1'|'idle'|'m'|0|'claude_code'|'shared'|0|NULL|NULL"});
    EXPECT_EQ(rows(conn, "SELECT id, technical_details, lines_added, file_stats, repeat_count FROM changelog_entries"),
              std::vector<std::string>{"'c1'|''|0|'[]'|1"});
    EXPECT_EQ(rows(conn, "SELECT id, multi_agent_delegations, deliverables FROM session_messages"),
              std::vector<std::string>{"'m1'|0|NULL"});
    EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_master WHERE name = 'idx_sessions_agent_id'").size(), 1u);

    // The cascade reaches the old tables too.
    ASSERT_TRUE(conn.execute_batch("DELETE FROM sessions WHERE id = 's1'"));
    // SQLite enforces foreign keys per connection, so a count of 0 needs two things: the old table
    // still has its ON DELETE CASCADE clause, and enforcement is on for conn.
    EXPECT_EQ(rows(conn, "SELECT COUNT(*) FROM changelog_entries"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows(conn, "SELECT COUNT(*) FROM session_messages"), std::vector<std::string>{"0"});
}

TEST_F(LegacySessions, FirstShapeApiLogLosesItsForeignKeyAndIsBackfilled) {
    // The three session ids take different forms, and none has a row in sessions. The inserts
    // would be refused with enforcement on, so test::exec has to write with foreign keys
    // unenforced.
    test::exec(path, R"sql(
CREATE TABLE sessions (id TEXT PRIMARY KEY, name TEXT NOT NULL, project_path TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'closed', created_at TEXT NOT NULL, model TEXT, reasoning_effort TEXT,
    icon_index INTEGER NOT NULL DEFAULT 0);
CREATE TABLE api_logs (id TEXT PRIMARY KEY, timestamp TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL,
    session_id TEXT NOT NULL, input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0.0, success INTEGER NOT NULL DEFAULT 1, error_message TEXT,
    FOREIGN KEY (session_id) REFERENCES sessions(id));
INSERT INTO api_logs (id, timestamp, provider, model, session_id, success) VALUES
    ('a1', 't1', 'anthropic', 'm', '__vezar-oze__', 1),
    ('a2', 't2', 'openai', 'm', 'api-asst-42', 1),
    ('a3', 't3', 'anthropic', 'm', 'session-9', 0);
)sql");
    // The capture must exist before the opening, because the line looked for below is logged
    // during it.
    test::LogCapture logs;
    ASSERT_TRUE(test::open_database(path));
    auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "info [database] Migrating api_logs to remove FOREIGN KEY constraint"),
              lines.end());

    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM pragma_foreign_key_list('api_logs')"), "0");
    EXPECT_EQ(scalar(path, "SELECT instr(sql, 'FOREIGN KEY') FROM sqlite_master WHERE name = 'api_logs'"), "0");
    // The ten old columns come first in their old order, then the twelve added ones, so the first
    // ten positions mean the same as before.
    EXPECT_EQ(scalar(path, "SELECT group_concat(name, ',') FROM pragma_table_info('api_logs')"),
              "'id,timestamp,provider,model,session_id,input_tokens,output_tokens,cost_usd,success,error_message,"
              "correlation_kind,correlation_id,feature,cached_input_tokens,reasoning_tokens,cost_usd_known,"
              "pricing_source,outcome,billing,latency_ms,http_status,request_id'");
    // correlation_id is a copy of session_id in each row, while correlation_kind and feature
    // depend on its form. outcome follows success: a3 was stored with 0 and becomes 'error', the
    // other two with 1 become 'ok'. cost_usd_known is 0 throughout.
    EXPECT_EQ(rows(path, "SELECT id, correlation_kind, correlation_id, feature, outcome, billing, cost_usd_known "
                         "FROM api_logs ORDER BY id"),
              (std::vector<std::string>{
                  "'a1'|'assistant'|'__vezar-oze__'|'super_bro'|'ok'|'api_key'|0",
                  "'a2'|'assistant'|'api-asst-42'|'assistant_chat'|'ok'|'api_key'|0",
                  "'a3'|'session'|'session-9'|'changelog_turn'|'error'|'api_key'|0",
              }));
    // The checks of the added columns came along.
    auto conn = test::raw_connection(path);
    // a1 must exist for this to prove anything: an UPDATE that matches no row succeeds without
    // evaluating a CHECK.
    EXPECT_FALSE(conn.execute_batch("UPDATE api_logs SET outcome = 'failed' WHERE id = 'a1'"));
    EXPECT_FALSE(conn.execute_batch("UPDATE api_logs SET billing = 'free' WHERE id = 'a1'"));

    // The indexes went with the old table and come back at the next opening.
    std::string const indexes =
        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_api_logs_feature_time', 'idx_api_logs_unpriced')";
    EXPECT_EQ(scalar(path, indexes), "0");
    // The first opening ended without the indexes, so within an opening they are not created after
    // the replacement. The second one finds no key to remove, and its indexes stay.
    ASSERT_TRUE(test::open_database(path));
    EXPECT_EQ(scalar(path, indexes), "2");
}

TEST_F(LegacySessions, FirstShapeTaskPlansBecomeVersionTwo) {
    // Fixed dates in the plans let the test tell a copied timestamp from a new datetime('now')
    // default. The message row makes planning_messages non-empty, so its removal is tried while it
    // still refers to a plan.
    test::exec(path, R"sql(
CREATE TABLE task_plans (id TEXT PRIMARY KEY, project_path TEXT NOT NULL UNIQUE, plan_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE planning_messages (id TEXT PRIMARY KEY, project_path TEXT NOT NULL, role TEXT NOT NULL,
    content TEXT NOT NULL, message_type TEXT NOT NULL DEFAULT 'conversation', attachments_json TEXT,
    timestamp TEXT NOT NULL, FOREIGN KEY (project_path) REFERENCES task_plans(project_path) ON DELETE CASCADE);
INSERT INTO task_plans (id, project_path, plan_json, created_at, updated_at) VALUES
    ('p1', '/a', '{"a":1}', '2024-01-01 00:00:00', '2024-01-02 00:00:00'),
    ('p2', '/b', '{"b":2}', '2024-02-01 00:00:00', '2024-02-02 00:00:00');
INSERT INTO planning_messages (id, project_path, role, content, timestamp) VALUES ('pm', '/a', 'user', 'x', 't');
)sql");
    ASSERT_TRUE(test::open_database(path));
    EXPECT_EQ(rows(path, "SELECT id, project_path, plan_json, status, created_at, updated_at FROM task_plans ORDER BY id"),
              (std::vector<std::string>{
                  "'p1'|'/a'|'{\"a\":1}'|'active'|'2024-01-01 00:00:00'|'2024-01-02 00:00:00'",
                  "'p2'|'/b'|'{\"b\":2}'|'active'|'2024-02-01 00:00:00'|'2024-02-02 00:00:00'",
              }));
    // task_plans_v2 must not stay behind under that name, and planning_messages goes away together
    // with its row instead of being carried over.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('planning_messages', 'task_plans_v2')"),
              "0");
    // Several plans per project are allowed now.
    test::exec(path, "INSERT INTO task_plans (id, project_path, plan_json, status) VALUES ('p3', '/a', '{}', 'archived')");
}

// A table that still refers to the one being replaced makes the replacement
// fail half-way: the whole replacement is undone and no row is lost.
TEST_F(LegacySessions, InterruptedTableReplacementsKeepEveryRow) {
    // plan_refs and log_refs each hold a row naming p1 or a1. With foreign keys enforced, SQLite
    // treats DROP TABLE as deleting the rows first, and a plain REFERENCES clause blocks that
    // while a child row remains. That is what makes both replacements fail; empty reference tables
    // would not block the drop.
    test::exec(path, R"sql(
CREATE TABLE task_plans (id TEXT PRIMARY KEY, project_path TEXT NOT NULL UNIQUE, plan_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE plan_refs (plan_id TEXT REFERENCES task_plans(id));
CREATE TABLE api_logs (id TEXT PRIMARY KEY, timestamp TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL,
    session_id TEXT NOT NULL, input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0.0, success INTEGER NOT NULL DEFAULT 1, error_message TEXT,
    FOREIGN KEY (session_id) REFERENCES sessions(id));
CREATE TABLE log_refs (log_id TEXT REFERENCES api_logs(id));
INSERT INTO task_plans (id, project_path, plan_json) VALUES ('p1', '/a', '{}');
INSERT INTO plan_refs VALUES ('p1');
INSERT INTO api_logs (id, timestamp, provider, model, session_id) VALUES ('a1', 't', 'p', 'm', 's');
INSERT INTO log_refs VALUES ('a1');
)sql");
    // The second pass opens the file as the first failure left it. A leftover working table or a
    // half-changed schema would show up there.
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        // A replacement that fails does not fail the opening: the database still opens with the
        // old table shapes.
        ASSERT_TRUE(test::open_database(path));
        EXPECT_EQ(rows(path, "SELECT id, project_path FROM task_plans"), std::vector<std::string>{"'p1'|'/a'"});
        // correlation_id is present and filled although the replacement was undone, so adding and
        // backfilling the columns is not part of what gets rolled back.
        EXPECT_EQ(rows(path, "SELECT id, correlation_id FROM api_logs"), std::vector<std::string>{"'a1'|'s'"});
        EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('task_plans_v2', 'api_logs_new')"),
                  "0");
        // The replacements were undone, not half done.
        EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM pragma_table_info('task_plans') WHERE name = 'status'"), "0");
        EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM pragma_foreign_key_list('api_logs')"), "1");
    }
}

}  // namespace
}  // namespace ravel
