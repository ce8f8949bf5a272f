#include <gtest/gtest.h>

#include "storage/project_task_order.h"
#include "storage/project_task_store.h"
#include "storage/task_plan_store.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

using TaskPlanStore = StoreFixture;
using ProjectTaskOrder = StoreFixture;

TEST_F(TaskPlanStore, KeepsOneActivePlanReadableAndArchivesIt) {
    EXPECT_EQ(value_of(get_task_plan(*db, "/p")), std::nullopt);
    expect_ok(update_task_plan(*db, "/p", "{}"));  // nothing to update
    EXPECT_EQ(value_of(get_active_plan_id(*db, "/p")), std::nullopt);

    std::string const json = "{\"tasks\":[\"ü\",\"\\u0000\"]}";
    expect_ok(insert_task_plan(*db, "plan-1", "/p", json));
    EXPECT_EQ(value_of(get_task_plan(*db, "/p")), json);
    EXPECT_EQ(value_of(get_active_plan_id(*db, "/p")), "plan-1");
    EXPECT_TRUE(error_of(insert_task_plan(*db, "plan-1", "/q", "{}")).starts_with("Database error: Insert task plan failed: "));

    // A second active plan a second later: both are updated, the later one is read.
    exec("UPDATE task_plans SET updated_at = '2000-01-01 00:00:00' WHERE id = 'plan-1'");
    expect_ok(insert_task_plan(*db, "plan-2", "/p", "{\"v\":2}"));
    EXPECT_EQ(value_of(get_active_plan_id(*db, "/p")), "plan-2");
    expect_ok(update_task_plan(*db, "/p", "{\"v\":3}"));
    EXPECT_EQ(value_of(get_task_plan(*db, "/p")), "{\"v\":3}");

    expect_ok(archive_task_plan(*db, "plan-2"));
    expect_ok(archive_task_plan(*db, "plan-1"));
    expect_ok(archive_task_plan(*db, "unknown"));
    EXPECT_EQ(value_of(get_task_plan(*db, "/p")), std::nullopt);
    EXPECT_TRUE(error_of(insert_task_plan(*db, "plan-2", "/p", "{}")) != "<ok>");  // archived ids stay taken
    expect_ok(delete_task_plan_by_id(*db, "plan-2"));
    expect_ok(delete_task_plan_by_id(*db, "plan-2"));
    expect_ok(insert_task_plan(*db, "plan-2", "/p", "{}"));
    EXPECT_EQ(value_of(get_active_plan_id(*db, "/p")), "plan-2");
}

ProjectTask board_task(std::string id, std::string project, std::int64_t created) {
    ProjectTask t;
    t.id = std::move(id);
    t.project_path = std::move(project);
    t.title = "t";
    t.status = "todo";
    t.created_at = created;
    t.updated_at = created;
    return t;
}

TEST_F(ProjectTaskOrder, ReorderGivesListPositionsWithinTheProjectOnly) {
    for (auto const& [id, project] : {std::pair{"a", "/p"}, {"b", "/p"}, {"c", "/p"}, {"x", "/q"}})
        expect_ok(upsert_project_task(*db, board_task(id, project, 1)));
    expect_ok(reorder_project_tasks(*db, "/p", {"c", "x", "a", "c"}));
    auto index_of = [&](char const* id) { return value_of(get_project_task(*db, id))->order_index; };
    EXPECT_EQ(index_of("c"), 3);  // its last position
    EXPECT_EQ(index_of("a"), 2);
    EXPECT_EQ(index_of("b"), 0);  // not listed
    EXPECT_EQ(index_of("x"), 0);  // another project
    expect_ok(reorder_project_tasks(*db, "/p", {}));

    expect_ok(delete_project_task(*db, "a"));
    expect_ok(delete_project_task(*db, "a"));
    EXPECT_FALSE(value_of(get_project_task(*db, "a")));
}

}  // namespace
}  // namespace ravel::test
