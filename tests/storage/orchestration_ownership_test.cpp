/*
 * Checks how session ids are recognised as belonging to orchestration, against a database in a
 * temporary directory. The first test seeds rows that tie sessions to one run through three
 * different tables, then asks the lookup about each id. The second poisons the database mutex and
 * checks that both lookups return an error instead of throwing. Rows are written under the
 * database lock, and that lock must be released before a lookup runs, because the lookups take it
 * themselves.
 */
#include "storage/orchestration_ownership.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "storage/orchestration_managed_marker.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

TEST(OrchestrationOwnership, ManagedStepAttemptAndReviewSessionsAreOwned) {
    test::TempDir dir;
    auto db = Database::open((dir / "ravelthorn.db").string());
    ASSERT_TRUE(db) << db.error().message();
    {
        // The guard lives only in this block, so the lookups below find the mutex free.
        auto guard = (*db)->lock();
        ASSERT_TRUE(guard);
        // The run goes in first because the later rows refer to it by id. The last review
        // execution carries two spaces as its session id, which gives the blank lookup at the end
        // a row it could wrongly match.
        auto inserted = guard->conn().execute_batch(
            "INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, created_at, "
            "updated_at) "
            "VALUES ('r', '/p', 'key', 'o', '{}', 'running', 0, 0);"
            "INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, session_id, created_at, "
            "updated_at) VALUES ('a', 'r', 'n', 1, 'running', 'attempt', 0, 0);"
            "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
            "VALUES ('managed', 'r', 'n', 1, 'agent_turn', 0);"
            "INSERT INTO orchestration_review_executions (execution_id, run_id, step_id, attempt, gate_id, "
            "session_id, source_sha, target_sha, target_branch, status, created_at) "
            "VALUES ('e', 'r', 'n', 1, 'g', 'reviewer', 's', 't', 'main', 'reserved', 0);"
            "INSERT INTO orchestration_review_executions (execution_id, run_id, step_id, attempt, gate_id, "
            "session_id, source_sha, target_sha, target_branch, status, created_at) "
            "VALUES ('e2', 'r', 'n', 1, 'g2', '  ', 's', 't', 'main', 'reserved', 0);");
        ASSERT_TRUE(inserted) << inserted.error().message;
    }
    EXPECT_EQ(is_orchestration_managed_session_id(**db, "managed"), true);
    EXPECT_EQ(is_orchestration_managed_session_id(**db, "attempt"), true);
    EXPECT_EQ(is_orchestration_managed_session_id(**db, "reviewer"), true);
    EXPECT_EQ(is_orchestration_managed_session_id(**db, "ordinary"), false);
    EXPECT_EQ(is_orchestration_managed_session_id(**db, "Managed"), false);  // exact text
    EXPECT_EQ(is_orchestration_managed_session_id(**db, ""), false);
    // A blank id is never managed, even where a row carries that blank text.
    EXPECT_EQ(is_orchestration_managed_session_id(**db, "  "), false);
}

TEST(OrchestrationOwnership, APoisonedLockNamesEachLookup) {
    test::TempDir dir;
    auto db = Database::open((dir / "ravelthorn.db").string());
    ASSERT_TRUE(db) << db.error().message();
    // The throw leaves this scope while the guard is held, and unwinding through the guard is what
    // poisons the mutex. The distinct message prefixes let a caller tell which lookup failed.
    try {
        auto guard = (*db)->lock();
        throw std::runtime_error("boom");
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(is_orchestration_managed_session_id(**db, "s").error(), "Lock managed session lookup failed: poisoned mutex");
    EXPECT_EQ(get_orchestration_managed_session_marker(**db, "s").error(),
              "Lock managed session marker failed: poisoned mutex");
}

}  // namespace
}  // namespace ravel
