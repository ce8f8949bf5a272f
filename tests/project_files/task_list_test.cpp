/*
 * Checks how tasks are validated, saved, listed and completed, with a real database file and a
 * fixed time passed to each write. Saves and status changes go through the application state and
 * are handed a fake shared save, so a test can see which edits would leave for a shared board.
 * Boards are plain table rows put in by the fixture; whether a task's project path matches one,
 * and in what state, decides between the local write, the shared save and a refusal.
 */
#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "json/read.h"
#include "project_files/task_list.h"
#include "task_sync/shared_task_save.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace ravel::project_files {
namespace {

struct TaskListTest : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<Database> db;
    std::shared_ptr<AppState> state;

    void SetUp() override {
        auto opened = Database::open((dir / "t.db").string());
        ASSERT_TRUE(opened) << opened.error().message();
        db = *opened;
        state = std::make_shared<AppState>(db);
    }
    // Left at 0, the creation time is stamped by the save; tests that pass their own time keep it
    // and can sort by it.
    static ProjectTask task(std::string id, std::string project = "/p", std::int64_t order = 0,
                            std::int64_t created = 0) {
        ProjectTask t;
        t.id = std::move(id);
        t.project_path = std::move(project);
        t.title = "T";
        t.status = "todo";
        t.order_index = order;
        t.created_at = created;
        return t;
    }
    // Reads the row back from the database, whatever the save returned. The first value() throws
    // if the read failed, the second if there is no such task, so either fails the test.
    ProjectTask stored(std::string const& id) { return get_project_task(*db, id).value().value(); }
    /// The shared save of a board's edit: here it records the task and refuses.
    std::vector<std::string> offered;
    task_sync::SharedTaskSaveStep shared_save = [this](ProjectTask const& t, std::int64_t)
        -> std::expected<std::optional<ProjectTask>, std::string> {
        offered.push_back(t.id);
        return std::unexpected(std::string("The shared board refused the edit."));
    };
    // The texts are put straight into the SQL, so they must hold no single quote. The lock is
    // released on return, as the callers go on to use the same database.
    void bind_board(std::string const& path, std::string const& state_text, std::string const& role = "owner",
                    std::string const& protocol = "task-sync-v2") {
        auto guard = db->lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->conn().execute(
            "INSERT INTO shared_task_boards (shared_project_id, board_path, role, state, protocol_version, created_at, "
            "updated_at) VALUES ('sp-" + path + "', '" + path + "', '" + role + "', '" + state_text + "', '" +
            protocol + "', 1, 1)"));
    }
};

// Blank covers spaces and tabs, not just empty text. All three fields start out blank and are
// filled in one by one, so the checks also show the order: id, title, project path.
TEST_F(TaskListTest, ValidationNamesTheFirstBlankField) {
    auto t = task(" ");
    t.title = "\t";
    t.project_path = "";
    EXPECT_EQ(validate_task(t).error(), "Task id must not be empty");
    t.id = "a";
    EXPECT_EQ(validate_task(t).error(), "Task title must not be empty");
    t.title = "x";
    EXPECT_EQ(validate_task(t).error(), "Task project path must not be empty");
    EXPECT_EQ(save_task(*state, t, 100, shared_save).error(), "Task project path must not be empty");
    EXPECT_TRUE(list_tasks(*db, std::nullopt)->empty());
}

TEST_F(TaskListTest, SaveStampsTimesAndCompletion) {
    auto fresh = task("a");
    fresh.status = "open";
    auto saved = save_task(*state, fresh, 100, shared_save);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->status, "backlog");
    EXPECT_EQ(saved->created_at, 100);
    EXPECT_EQ(saved->updated_at, 100);
    EXPECT_EQ(stored("a").status, "backlog");

    auto later = *saved;
    later.status = "done";
    // The task gets to "done" without a completion time, so the save fills in its own, 200.
    later.completed_session_id = "s1";
    ASSERT_TRUE(save_task(*state, later, 200, shared_save));
    EXPECT_EQ(stored("a").completed_at, 200);
    EXPECT_EQ(stored("a").updated_at, 200);
    later = stored("a");
    ASSERT_TRUE(save_task(*state, later, 300, shared_save));
    EXPECT_EQ(stored("a").completed_at, 200) << "an earlier completion is kept";
    // A save takes an unknown status as it is. Leaving "done" clears both the completion time and
    // the session id.
    later.status = "whatever";
    ASSERT_TRUE(save_task(*state, later, 400, shared_save));
    EXPECT_EQ(stored("a").status, "whatever");
    EXPECT_EQ(stored("a").completed_at, std::nullopt);
    EXPECT_EQ(stored("a").completed_session_id, "");

    // b is new and brings its own update time, 7, which is kept. The stored task a, saved again
    // above with 100, was stamped 200 instead.
    auto early = task("b");
    early.updated_at = 7;
    EXPECT_EQ(save_task(*state, early, 500, shared_save)->updated_at, 7);
}

// Stricter than a save: the status has to match a known one exactly, so "Done" with a capital is
// refused.
TEST_F(TaskListTest, StatusChanges) {
    ASSERT_TRUE(save_task(*state, task("a"), 100, shared_save));
    for (auto const* bad : {"Done", "in-progress", ""})
        EXPECT_EQ(set_task_status(*state, "a", bad, 1, shared_save).error(), std::string("Invalid task status: ") + bad);
    ASSERT_TRUE(set_task_status(*state, "a", "open", 110, shared_save));
    EXPECT_EQ(stored("a").status, "open") << "the local row keeps the status as sent";
    ASSERT_TRUE(set_task_status(*state, "a", "done", 120, shared_save));
    // Done twice: the first completion time, 120, stays while the update time moves on to 130.
    ASSERT_TRUE(set_task_status(*state, "a", "done", 130, shared_save));
    EXPECT_EQ(stored("a").completed_at, 120);
    EXPECT_EQ(stored("a").updated_at, 130);
    ASSERT_TRUE(set_task_status(*state, "a", "todo", 140, shared_save));
    EXPECT_EQ(stored("a").completed_at, std::nullopt);
    EXPECT_TRUE(set_task_status(*state, "nobody", "done", 150, shared_save));
}

// Sorted by project path, then order index, then creation time: w and x share /a and index 1, so 3
// before 5 decides. The tasks are saved in reverse, so the order of insertion cannot pass for the
// right one.
TEST_F(TaskListTest, ListOrders) {
    ASSERT_TRUE(save_task(*state, task("z", "/b", 0, 1), 1, shared_save));
    ASSERT_TRUE(save_task(*state, task("y", "/a", 2, 1), 1, shared_save));
    ASSERT_TRUE(save_task(*state, task("x", "/a", 1, 5), 1, shared_save));
    ASSERT_TRUE(save_task(*state, task("w", "/a", 1, 3), 1, shared_save));
    auto ids = [](auto const& tasks) {
        std::vector<std::string> out;
        for (auto const& t : tasks) out.push_back(t.id);
        return out;
    };
    EXPECT_EQ(ids(*list_tasks(*db, std::nullopt)), (std::vector<std::string>{"w", "x", "y", "z"}));
    EXPECT_EQ(ids(*list_tasks(*db, std::string("/a"))), (std::vector<std::string>{"w", "x", "y"}));
    // An empty path is a filter that matches nothing here, unlike nullopt, which asks for all
    // projects.
    EXPECT_TRUE(list_tasks(*db, std::string(""))->empty());
}

TEST_F(TaskListTest, AtomicCompletionIsAllOrNothing) {
    ASSERT_TRUE(save_task(*state, task("a"), 10, shared_save));
    ASSERT_TRUE(save_task(*state, task("b"), 10, shared_save));
    ASSERT_TRUE(save_task(*state, task("other", "/q"), 10, shared_save));
    std::vector<ProjectTaskCompletion> with_foreign = {{"a", "s", "main"}, {"other", "s", "main"}, {"b", "s", "main"}};
    EXPECT_EQ(complete_project_tasks_atomic_impl(*db, "/p", with_foreign, 20).error(),
              "Failed to complete project tasks atomically: Database error: Complete project task other failed: task "
              "does not exist in project /p");
    EXPECT_EQ(stored("a").status, "todo");
    EXPECT_EQ(complete_project_tasks_atomic_impl(*db, "/p", {{"a", "s", "m"}, {"a", "s", "m"}}, 20).error(),
              "Failed to complete project tasks atomically: Database error: Complete project tasks contains duplicate "
              "id a");
    EXPECT_EQ(complete_project_tasks_atomic_impl(*db, "/p", {{"a", " ", "m"}}, 20).error(),
              "Failed to complete project tasks atomically: Database error: Complete project task a requires a "
              "non-empty completed session id");
    ASSERT_TRUE(complete_project_tasks_atomic_impl(*db, "/p", {{"a", "s1", "main"}, {"b", "s2", "dev"}}, 30));
    EXPECT_EQ(stored("b").status, "done");
    EXPECT_EQ(stored("b").completion_percent, 100);
    EXPECT_EQ(stored("b").merged_into, "dev");
    EXPECT_EQ(stored("a").completed_at, 30);
}

TEST_F(TaskListTest, SharedBoardsTakeNoLocalWrite) {
    // These two are saved before their boards are bound; afterwards the save would go to the
    // shared board or be refused.
    ASSERT_TRUE(save_task(*state, task("a", "/shared"), 10, shared_save));
    ASSERT_TRUE(save_task(*state, task("b", "/pending"), 10, shared_save));
    bind_board("/shared", "active");
    bind_board("/pending", "key_pending");
    bind_board("/gone", "left");
    // The role and the state would do here; it is the older protocol that gets the save refused.
    bind_board("/viewer", "active", "owner", "task-sync-v1");

    auto edited = stored("a");
    edited.title = "changed";
    EXPECT_EQ(save_task(*state, edited, 20, shared_save).error(), "The shared board refused the edit.");
    EXPECT_EQ(stored("a").title, "T");
    EXPECT_EQ(set_task_status(*state, "b", "done", 20, shared_save).error(),
              "This shared task board is not active. Complete its key setup or reconnect it before editing tasks.");
    EXPECT_EQ(stored("b").status, "todo");
    EXPECT_EQ(save_task(*state, task("c", "/viewer"), 20, shared_save).error(),
              "This shared task board is not a current V2 board. Refresh its board list.");
    EXPECT_TRUE(save_task(*state, task("d", "/gone"), 20, shared_save)) << "a board that was left is local again";
    EXPECT_EQ(offered, std::vector<std::string>{"a"}) << "only the edit of an active, current board is offered";

    EXPECT_EQ(complete_project_tasks_atomic_impl(*db, "/shared", {{"a", "s", "m"}}, 30).error(),
              "Scheduled jobs cannot complete tasks on a shared task board. Complete tasks from the Task Board so the "
              "signed encrypted change is synchronized to every collaborator.");
    EXPECT_EQ(stored("a").status, "todo");
}

// Fields missing from this input get their defaults, and writing puts out the full record in a
// fixed order, with null for absent numbers. images and attachments are strings that contain JSON,
// not arrays.
TEST_F(TaskListTest, RecordJsonForm) {
    auto decoded = json::read<ProjectTask>(Json::parse(
        R"({"id":"a","projectPath":"/p","title":"t","details":"d","status":"todo","orderIndex":1,"createdAt":2,"updatedAt":3})"));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(dump_json(json::write(*decoded)),
              R"({"id":"a","projectPath":"/p","title":"t","details":"d","spec":"","status":"todo","orderIndex":1,)"
              R"("images":"[]","completedAt":null,"completionNote":"","completionPercent":null,"createdAt":2,)"
              R"("updatedAt":3,"mergedInto":"","parentTaskId":"","needsAction":false,"ownerMembershipId":"",)"
              R"("completedSessionId":"","attachments":"[]"})");
    // The same record without createdAt: that field has no default, so reading fails.
    EXPECT_FALSE(json::read<ProjectTask>(Json::parse(R"({"id":"a","projectPath":"/p","title":"t","details":"d",
                                                        "status":"todo","orderIndex":1,"updatedAt":3})")));
}

}  // namespace
}  // namespace ravel::project_files
