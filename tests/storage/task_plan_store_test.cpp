/*
 * Saves, archives and deletes task plans in an opened test database and reads them back through
 * the project path. A save is keyed by the project while archiving and deleting take the plan id,
 * so the tests look up the active id to see which row a save used.
 */
#include <gtest/gtest.h>

#include <thread>

#include "storage/feature_tables_support.h"
#include "storage/task_plan_store.h"

namespace ravel {
namespace {

TEST(TaskPlanStore, OneActivePlanPerProject) {
    test::OpenedDatabase o;
    Database& db = *o.db;
    EXPECT_EQ(*get_task_plan(db, "/p"), std::nullopt);
    // The plan text is stored without being parsed. The second save finds spec-1 active, so it
    // replaces only the text and drops the offered id spec-2.
    ASSERT_TRUE(save_active_task_plan(db, "/p", "{not json", "spec-1"));
    ASSERT_TRUE(save_active_task_plan(db, "/p", "{\"b\":2}", "spec-2"));
    EXPECT_EQ(*get_active_plan_id(db, "/p"), "spec-1");
    EXPECT_EQ(*get_task_plan(db, "/p"), "{\"b\":2}");
    EXPECT_EQ(insert_task_plan(db, "spec-1", "/q", "{}").error().message().rfind("Database error: Insert task plan failed: ", 0),
              0u);
    ASSERT_TRUE(archive_task_plan(db, "spec-1"));
    EXPECT_EQ(*get_task_plan(db, "/p"), std::nullopt);
    ASSERT_TRUE(save_active_task_plan(db, "/p", "{}", "spec-3"));
    EXPECT_EQ(*get_active_plan_id(db, "/p"), "spec-3");
    ASSERT_TRUE(delete_task_plan_by_id(db, "spec-3"));
    ASSERT_TRUE(delete_task_plan_by_id(db, "no-such-plan"));
    EXPECT_EQ(*get_active_plan_id(db, "/p"), std::nullopt);
}

TEST(TaskPlanStore, ConcurrentFirstSavesMakeOneActivePlan) {
    test::OpenedDatabase o;
    std::vector<std::thread> savers;
    // All eight race to be first with different ids; one row must win.
    for (int i = 0; i < 8; ++i)
        savers.emplace_back([&, i] { (void)save_active_task_plan(*o.db, "/p", "{}", "spec-" + std::to_string(i)); });
    for (auto& t : savers) t.join();
    auto guard = o.db->lock();
    auto stmt = guard->conn().prepare("SELECT COUNT(*) FROM task_plans WHERE project_path = '/p' AND status = 'active'");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(stmt->column_int64(0), 1);
}

}  // namespace
}  // namespace ravel
