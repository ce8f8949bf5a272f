// The shared-board synchronisation commands through the headless
// application: reorder and delete on a plain board write the rows, and the
// outbox flush refuses a share this installation has no binding for.
#include <gtest/gtest.h>

#include "support/fake_http_service.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// Runs a table of calls in order against one signed-out application, so each row sees what the
// rows before it stored. Two tasks are saved first, the table swaps them and deletes one, and the
// final listing shows what the deletes left behind.
TEST(TaskBoardSyncCommandsBlackBox, EveryCommandAnswersThroughTheHarness) {
    TempDir dir;
    FakeHttpService cloud;
    Harness h({.data_dir = dir / "data",
               .home = dir / "home",
               .env = {{"RAVELTHORN_CLOUD_API_BASE_URL", cloud.base()}, {"RAVELTHORN_CLOUD_WEB_HOST", "cloud.test"}}});
    // Has the canonical lowercase UUID form, so a refusal for this value comes from a later check
    // than the identifier one; the rows with "X" stop at the identifier.
    std::string const share = "11111111-1111-4111-8111-111111111111";
    std::string const project = (dir / "project").string();
    // Stores an open task titled with its own id and hands the id back for use in the table. A
    // failed save is recorded without stopping the test.
    auto save = [&](std::string const& id, int order) {
        Json task = {{"id", id},         {"projectPath", project}, {"title", id}, {"details", ""},
                     {"status", "open"}, {"orderIndex", order},    {"createdAt", 0}, {"updatedAt", 0}};
        EXPECT_TRUE(h.call("save_project_task", {{"task", task}}).contains("ok"));
        return id;
    };
    // The positions start as first 0 and second 1, so the list [second, first] in the table is a
    // real change of order.
    auto first = save("first", 0);
    auto second = save("second", 1);
    struct Case {
        std::string command;
        Json args;
        Json expected;  // the whole answer
    };
    // The order matters: the reorder names both tasks and has to run before first is deleted. A
    // path of one space counts as empty, and deleting an unknown id answers the same null as a
    // real delete. While signed out, flush and sync report the missing binding, whereas bootstrap
    // with a well-formed id gets as far as the sign-in refusal.
    Case const cases[] = {
        {"reorder_project_tasks", Json{{"projectPath", project}, {"orderedIds", Json::array({second, first})}},
         Json{{"ok", nullptr}}},
        {"reorder_project_tasks", Json{{"projectPath", " "}, {"orderedIds", Json::array()}},
         Json{{"err", "Project path must not be empty"}}},
        {"delete_project_task", Json{{"id", first}}, Json{{"ok", nullptr}}},
        {"delete_project_task", Json{{"id", "no-such-task"}}, Json{{"ok", nullptr}}},
        {"flush_ravelthorn_cloud_task_share_outbox", Json{{"sharedProjectId", share}},
         Json{{"err", "This Ravelthorn installation has no local binding for that shared board."}}},
        {"sync_ravelthorn_cloud_task_share_inbox", Json{{"sharedProjectId", share}},
         Json{{"err", "This Ravelthorn installation has no local binding for that shared board."}}},
        {"bootstrap_ravelthorn_cloud_task_share_editor", Json{{"sharedProjectId", "X"}},
         Json{{"err", "Task-sync identifiers must be canonical lowercase UUIDs."}}},
        {"bootstrap_ravelthorn_cloud_task_share_editor", Json{{"sharedProjectId", share}},
         Json{{"err", "Connect to Ravelthorn Cloud before using collaboration."}}},
        {"flush_ravelthorn_cloud_task_share_outbox", Json{{"sharedProjectId", "X"}},
         Json{{"err", "Task-sync identifiers must be canonical lowercase UUIDs."}}},
    };
    for (auto const& c : cases) {
        auto answer = h.call(c.command, c.args);
        // The expected values hold only ok or err, so the reply's id has to go before the two
        // objects are compared whole.
        answer.erase("id");
        EXPECT_EQ(answer, c.expected) << c.command << " " << answer.dump();
    }
    auto listed = h.call("list_project_tasks", Json{{"projectPath", project}});
    // Two tasks saved less one deleted leaves one; the unknown id removed nothing. The assertion
    // stops the test here because the next line indexes element 0.
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["id"], second);
    // Checked after the whole table, so it also covers the refused share commands: they were
    // answered without reaching the service.
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
