/*
 * Checks the task rows a project board keeps and the rule that decides whether a board is under
 * sync. The task tests write through the upsert, complete and set-status calls, then read the row
 * back to see which columns each call replaces and which it preserves. The board test seeds its
 * rows with raw SQL, then compares the managed check with the bound-board lookup, which apply
 * different rules.
 */
#include <gtest/gtest.h>

#include "storage/project_task_store.h"
#include "storage/shared_task_boards.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

using ProjectTaskStore = StoreFixture;

// Sets both timestamps to the same value, so a later difference between them comes from the store
// calls.
ProjectTask stored_task(std::string id, std::int64_t created) {
    ProjectTask t;
    t.id = std::move(id);
    t.project_path = "/p";
    t.title = "t";
    t.status = "todo";
    t.created_at = created;
    t.updated_at = created;
    return t;
}

TEST_F(ProjectTaskStore, UpsertKeepsTheFirstCreationTimeAndMovesBoards) {
    expect_ok(upsert_project_task(*db, stored_task("a", 10)));
    // Same id with a later creation time and another project path: the path moves to /q while
    // created_at stays 10.
    auto moved = stored_task("a", 99);
    moved.project_path = "/q";
    moved.needs_action = true;
    moved.completion_percent = 40;
    expect_ok(upsert_project_task(*db, moved));
    auto row = value_of(get_project_task(*db, "a"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->created_at, 10);
    EXPECT_EQ(row->project_path, "/q");
    EXPECT_TRUE(row->needs_action);
    EXPECT_EQ(row->completion_percent, 40);
    EXPECT_FALSE(value_of(get_project_task(*db, "none")));
}

TEST_F(ProjectTaskStore, StatusRulesKeepMergeProvenance) {
    expect_ok(upsert_project_task(*db, stored_task("a", 1)));
    expect_ok(complete_project_tasks_atomic(*db, "/p", {{"a", "s1", "main"}}, 5));
    // Completing a task twice keeps the first completion time, 5, but takes the session and merge
    // target of the second call.
    expect_ok(complete_project_tasks_atomic(*db, "/p", {{"a", "s2", "dev"}}, 6));
    auto row = value_of(get_project_task(*db, "a"));
    EXPECT_EQ(row->completed_at, 5);
    EXPECT_EQ(row->completed_session_id, "s2");
    EXPECT_EQ(row->merged_into, "dev");
    // Status is stored as given and compared with case, so "Done" does not count as done: the
    // completion time and percentage are cleared, while the merge target survives.
    expect_ok(set_project_task_status(*db, "a", "Done", 7));
    row = value_of(get_project_task(*db, "a"));
    EXPECT_EQ(row->status, "Done");
    EXPECT_EQ(row->completed_at, std::nullopt) << "only \"done\" keeps a completion";
    EXPECT_EQ(row->completion_percent, std::nullopt);
    EXPECT_EQ(row->merged_into, "dev");
    EXPECT_EQ(error_of(complete_project_tasks_atomic(*db, " ", {{"a", "s", "m"}}, 8)),
              "Database error: Complete project tasks requires a non-empty project path");
    EXPECT_EQ(error_of(complete_project_tasks_atomic(*db, "/p", {}, 8)),
              "Database error: Complete project tasks requires at least one task");
    EXPECT_EQ(error_of(complete_project_tasks_atomic(*db, "/p", {{"a", "s", " "}}, 8)),
              "Database error: Complete project task a requires non-empty merge provenance");
}

TEST_F(ProjectTaskStore, SyncManagedBoards) {
    // One board for each state, so the loops below show that pending, active and paused boards are
    // managed, and left or revoked ones are not.
    exec("INSERT INTO shared_task_boards (shared_project_id, board_path, role, state, created_at, updated_at) VALUES "
         "('1', '/k', 'owner', 'key_pending', 1, 1), ('2', '/a', 'editor', 'active', 1, 1), "
         "('3', '/z', 'owner', 'paused', 1, 1), ('4', '/l', 'owner', 'left', 1, 1), "
         "('5', '/r', 'owner', 'revoked', 1, 1)");
    // Active, yet on the task-sync-v1 protocol: this board is not managed but is still returned as
    // bound.
    exec("INSERT INTO shared_task_boards (shared_project_id, board_path, role, state, protocol_version, created_at, "
         "updated_at) VALUES ('6', '/old', 'owner', 'active', 'task-sync-v1', 1, 1)");
    for (auto const* managed : {"/k", "/a", "/z"}) EXPECT_TRUE(value_of(is_task_board_sync_managed(*db, managed))) << managed;
    for (auto const* local : {"/l", "/r", "/old", "/none", "  "})
        EXPECT_FALSE(value_of(is_task_board_sync_managed(*db, local))) << local;
    EXPECT_FALSE(value_of(bound_shared_task_board(*db, "/l")));
    auto old = value_of(bound_shared_task_board(*db, "/old"));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->protocol_version, "task-sync-v1");
}

}  // namespace
}  // namespace ravel::test
