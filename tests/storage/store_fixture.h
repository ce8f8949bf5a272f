// A database file opened through the full opening sequence, with helpers to
// plant rows and read them back, for the tests of the session and changelog
// stores.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "storage/database.h"
#include "storage_test_support.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// The value of a result; records a test failure (and gives T{}) on error.
template <class T>
T value_of(Result<T> r) {
    if (!r) {
        ADD_FAILURE() << r.error().message();
        return T{};
    }
    return std::move(*r);
}

inline void expect_ok(Result<void> const& r) { EXPECT_TRUE(r) << (r ? "" : r.error().message()); }

/// The error text of a result, or "<ok>".
template <class T>
std::string error_of(Result<T> const& r) {
    return r ? std::string("<ok>") : r.error().message();
}

struct StoreFixture : ::testing::Test {
    TempDir dir;
    std::filesystem::path path = dir / "ravelthorn.db";
    std::shared_ptr<Database> db;

    void SetUp() override {
        db = open_database(path);
        ASSERT_TRUE(db);
        // Deleting a session also clears its handover lineage; the table has
        // the columns used here whether or not this build creates it yet.
        exec("CREATE TABLE IF NOT EXISTS handover_lineage (target_session_id TEXT PRIMARY KEY, source_session_id "
             "TEXT NOT NULL, source_provider TEXT NOT NULL, source_model TEXT, checkpoint_content TEXT NOT NULL, "
             "created_at TEXT NOT NULL DEFAULT (datetime('now')))");
    }

    /// Runs a batch on the handle's own connection.
    void exec(std::string const& sql) {
        auto g = db->lock();
        ASSERT_TRUE(g);
        auto r = g->conn().execute_batch(sql);
        ASSERT_TRUE(r) << r.error().message << "\n" << sql;
    }

    std::vector<std::string> query(std::string const& sql) {
        auto g = db->lock();
        EXPECT_TRUE(g);
        return g ? rows(g->conn(), sql) : std::vector<std::string>{};
    }

    /// A session row in project with the column defaults, then `set` (an
    /// UPDATE's SET clause such as "status = 'connected', was_open = 1").
    void add_session(std::string const& id, std::string const& set = "", std::string const& project = "/p",
                     std::string const& created_at = "2025-01-01T00:00:00+00:00") {
        exec("INSERT INTO sessions (id, name, project_path, created_at) VALUES ('" + id + "', 'name-" + id + "', '" +
             project + "', '" + created_at + "')");
        if (!set.empty()) exec("UPDATE sessions SET " + set + " WHERE id = '" + id + "'");
    }
};

}  // namespace ravel::test
