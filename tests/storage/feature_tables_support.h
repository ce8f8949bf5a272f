// A database file opened the way the application opens it, for the tests of
// the guide, API-log and scheduled-job stores.
#pragma once

#include <memory>

#include "storage/database.h"
#include "storage_test_support.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// A temporary database opened through Database::open.
struct OpenedDatabase {
    TempDir dir;
    std::filesystem::path path = dir / "ravelthorn.db";
    std::shared_ptr<Database> db = [this] {
        auto opened = Database::open(path.string());
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
        return opened ? *opened : nullptr;
    }();

    /// The feature tables in their current shape, for databases whose
    /// opening does not create them yet.
    void ensure_feature_tables() {
        sql(R"sql(
CREATE TABLE IF NOT EXISTS implementation_guides (
    id TEXT PRIMARY KEY, project_path TEXT NOT NULL, data_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS scheduled_jobs (
    id TEXT PRIMARY KEY, project_path TEXT NOT NULL, name TEXT NOT NULL, query TEXT NOT NULL,
    agent_id TEXT NOT NULL DEFAULT 'claude_code', model TEXT, effort TEXT, enabled INTEGER NOT NULL DEFAULT 1,
    kind TEXT NOT NULL DEFAULT 'daily', time_of_day TEXT, days_of_week TEXT, run_at INTEGER, interval_minutes INTEGER,
    next_run_at INTEGER, last_run_at INTEGER, last_status TEXT, task_ids TEXT, created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL, job_type TEXT NOT NULL DEFAULT 'standard', parallel_tasks INTEGER NOT NULL DEFAULT 0,
    reset_target TEXT NOT NULL DEFAULT 'job_agent', continue_until_done INTEGER NOT NULL DEFAULT 1,
    chain_part INTEGER NOT NULL DEFAULT 0, target_session_id TEXT);
CREATE TABLE IF NOT EXISTS usage_windows (
    agent_id TEXT NOT NULL, window_type TEXT NOT NULL, resets_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
    PRIMARY KEY (agent_id, window_type));
)sql");
    }

    /// Runs SQL on the handle's own connection.
    void sql(std::string const& text) {
        auto guard = db->lock();
        ASSERT_TRUE(guard);
        auto r = guard->conn().execute_batch(text);
        ASSERT_TRUE(r) << r.error().message << "\n" << text;
    }
    std::vector<std::string> query(std::string const& text) {
        auto guard = db->lock();
        EXPECT_TRUE(guard);
        return rows(guard->conn(), text);
    }
};

}  // namespace ravel::test
