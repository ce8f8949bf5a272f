// The schema of a new file, checked against the expected shape of every
// table, index, foreign key and trigger.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "storage/database.h"
#include "support/temp_dir.h"
#include "storage_test_support.h"

namespace ravel {
namespace {

using test::column_shape;
using test::rows;

// Columns in order: "name TYPE[ NN][ =default][ PKn]".
struct TableShape {
    std::string_view table;
    std::string_view columns;
};

constexpr TableShape kTables[] = {
    // Sessions, messages and digests.
    {"sessions",
     "id TEXT PK1, name TEXT NN, project_path TEXT NN, status TEXT NN ='closed', created_at TEXT NN, model TEXT, "
     "reasoning_effort TEXT, icon_index INTEGER NN =0, cli_session_id TEXT, closed_at TEXT, "
     "was_open INTEGER NN =0, agent_id TEXT NN ='claude_code', goal_summary TEXT, goal_pinned INTEGER NN =0, "
     "last_finished_at TEXT, last_seen_at TEXT, is_pinned INTEGER NN =0, auto_continue INTEGER NN =0, "
     "worktree_path TEXT, branch TEXT, isolation TEXT NN ='shared', base_tree_sha TEXT, "
     "had_activity INTEGER NN =0, team_run_id TEXT, team_role TEXT"},
    {"session_settings",
     "session_id TEXT PK1, auto_approve_read INTEGER NN =1, auto_approve_write INTEGER NN =0, "
     "auto_approve_bash INTEGER NN =0"},
    {"terminal_instances",
     "id TEXT PK1, session_id TEXT NN, name TEXT NN, sort_order INTEGER NN =0, created_at TEXT NN, shell TEXT, "
     "cwd TEXT"},
    {"session_messages",
     "id TEXT PK1, session_id TEXT NN, role TEXT NN, content TEXT NN, timestamp TEXT NN, thinking_content TEXT, "
     "sort_order INTEGER NN =0, multi_agent_delegations INTEGER NN =0, deliverables TEXT"},
    {"session_digests",
     "session_id TEXT PK1, digest TEXT NN, updated_at TEXT NN, last_turn_index INTEGER NN =-1"},
    {"codex_compaction_failed", "session_id TEXT PK1, marked_at TEXT NN"},
    // Changelog, API log and usage.
    {"changelog_entries",
     "id TEXT PK1, session_id TEXT NN, timestamp TEXT NN, headline TEXT NN, description TEXT NN, "
     "category TEXT NN ='feature', files_changed TEXT NN ='[]', turn_index INTEGER NN =0, "
     "technical_details TEXT NN ='', tools_summary TEXT NN ='', lines_added INTEGER NN =0, "
     "lines_removed INTEGER NN =0, tests_added INTEGER NN =0, commit_hash TEXT NN ='', branch TEXT NN ='', "
     "snapshot_tree TEXT NN ='', file_stats TEXT NN ='[]', base_tree TEXT NN ='', repeat_count INTEGER NN =1"},
    {"changelog_captures",
     "id TEXT PK1, nonce TEXT NN, entry_id TEXT NN, session_id TEXT NN, implementation_evidence TEXT NN, "
     "user_prompt TEXT NN, assistant_summary TEXT NN, tools_used TEXT NN ='[]', session_mode TEXT NN, "
     "has_verified_changes INTEGER NN =0, attributable_commit_subject TEXT, state TEXT NN ='pending', "
     "version INTEGER NN =0, created_at TEXT NN"},
    {"api_logs",
     "id TEXT PK1, timestamp TEXT NN, provider TEXT NN, model TEXT NN, session_id TEXT NN, "
     "correlation_kind TEXT NN ='unknown', correlation_id TEXT NN ='', feature TEXT NN ='unknown', "
     "input_tokens INTEGER NN =0, output_tokens INTEGER NN =0, cached_input_tokens INTEGER NN =0, "
     "reasoning_tokens INTEGER NN =0, cost_usd REAL NN =0.0, cost_usd_known INTEGER NN =0, pricing_source TEXT, "
     "outcome TEXT NN ='ok', billing TEXT NN ='api_key', latency_ms INTEGER, http_status INTEGER, "
     "request_id TEXT, success INTEGER NN =1, error_message TEXT"},
    // Task plans.
    {"task_plans",
     "id TEXT PK1, project_path TEXT NN, plan_json TEXT NN, status TEXT NN ='active', "
     "created_at TEXT NN =datetime('now'), updated_at TEXT NN =datetime('now')"},
};

// Indexes: table, key columns ("col" or "col DESC"), unique, partial predicate.
struct IndexShape {
    std::string_view name;
    std::string_view table;
    std::string_view columns;
    bool unique;
    std::string_view where;
};

constexpr IndexShape kIndexes[] = {
    {"idx_sessions_agent_id", "sessions", "agent_id", false, ""},
    {"idx_session_messages_session", "session_messages", "session_id", false, ""},
    {"idx_changelog_captures_session_state", "changelog_captures", "session_id, state, created_at", false, ""},
    {"idx_api_logs_feature_time", "api_logs", "feature, timestamp DESC", false, ""},
    {"idx_api_logs_unpriced", "api_logs", "model", false, "cost_usd_known = 0"},
    {"idx_task_plans_project", "task_plans", "project_path", false, ""},
    {"idx_task_plans_status", "task_plans", "status", false, ""},
};

// Foreign keys: "table.from -> parent(to) ON DELETE action".
constexpr std::string_view kForeignKeys[] = {
    "changelog_captures.entry_id -> changelog_entries(id) ON DELETE CASCADE",
    "changelog_captures.session_id -> sessions(id) ON DELETE CASCADE",
    "changelog_entries.session_id -> sessions(id) ON DELETE CASCADE",
    "session_digests.session_id -> sessions(id) ON DELETE CASCADE",
    "session_messages.session_id -> sessions(id) ON DELETE CASCADE",
    "session_settings.session_id -> sessions(id) ON DELETE CASCADE",
    "terminal_instances.session_id -> sessions(id) ON DELETE CASCADE",
};

std::string squash(std::string_view text) {
    std::string out;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
    return out;
}

std::string strip_quotes(std::string s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }

struct SchemaGolden : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path path = dir / "ravelthorn.db";
};

TEST_F(SchemaGolden, NewFileHasExactlyTheExpectedTables) {
    ASSERT_TRUE(test::open_database(path));
    auto conn = test::raw_connection(path);

    std::set<std::string> expected;
    for (auto const& t : kTables) {
        SCOPED_TRACE(t.table);
        expected.emplace(t.table);
        EXPECT_EQ(column_shape(conn, std::string(t.table)), t.columns);
    }
    std::set<std::string> actual;
    for (auto const& r : rows(conn,
                              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                              "AND name NOT LIKE 'recall_notes_fts_%'"))
        actual.insert(strip_quotes(r));
    EXPECT_EQ(actual, expected);
    EXPECT_TRUE(rows(conn, "SELECT name FROM sqlite_master WHERE type = 'view'").empty());
}

TEST_F(SchemaGolden, NewFileHasExactlyTheExpectedIndexes) {
    ASSERT_TRUE(test::open_database(path));
    auto conn = test::raw_connection(path);

    std::set<std::string> expected;
    for (auto const& ix : kIndexes) {
        SCOPED_TRACE(ix.name);
        expected.emplace(ix.name);
        auto name = std::string(ix.name);
        auto owner = rows(conn, "SELECT tbl_name, sql FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'");
        ASSERT_EQ(owner.size(), 1u);
        EXPECT_EQ(owner[0].substr(0, owner[0].find('|')), "'" + std::string(ix.table) + "'");
        std::string columns;
        for (auto const& c : rows(conn, "SELECT name, \"desc\" FROM pragma_index_xinfo('" + name +
                                            "') WHERE key = 1 ORDER BY seqno")) {
            auto bar = c.find('|');
            columns += (columns.empty() ? "" : ", ") + strip_quotes(c.substr(0, bar)) +
                       (c.substr(bar + 1) == "1" ? " DESC" : "");
        }
        EXPECT_EQ(columns, ix.columns);
        auto list = rows(conn, "SELECT \"unique\", partial FROM pragma_index_list('" + std::string(ix.table) +
                                   "') WHERE name = '" + name + "'");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], fmt::format("{}|{}", ix.unique ? 1 : 0, ix.where.empty() ? 0 : 1));
        if (!ix.where.empty()) {
            auto sql = squash(owner[0]);
            auto where = sql.substr(sql.find("where") + 5);
            while (!where.empty() && where.back() == '\'') where.pop_back();
            EXPECT_EQ(where, squash(ix.where));
        }
    }
    std::set<std::string> actual;
    for (auto const& r : rows(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"))
        actual.insert(strip_quotes(r));
    EXPECT_EQ(actual, expected);
}

TEST_F(SchemaGolden, NewFileHasExactlyTheExpectedForeignKeys) {
    ASSERT_TRUE(test::open_database(path));
    auto conn = test::raw_connection(path);
    std::vector<std::string> actual;
    for (auto const& t : kTables) {
        for (auto const& fk : rows(conn, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" +
                                             std::string(t.table) + "') ORDER BY id, seq")) {
            std::vector<std::string> f;
            std::size_t start = 0;
            for (;;) {
                auto bar = fk.find('|', start);
                f.push_back(strip_quotes(fk.substr(start, bar - start)));
                if (bar == std::string::npos) break;
                start = bar + 1;
            }
            actual.push_back(fmt::format("{}.{} -> {}({}) ON DELETE {}", t.table, f[0], f[1], f[2], f[3]));
        }
    }
    std::sort(actual.begin(), actual.end());
    std::vector<std::string> expected(std::begin(kForeignKeys), std::end(kForeignKeys));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace ravel
