// Two headless applications signed in to their own accounts of one loopback
// task-share service: the owner shares a local board, an editor is sent the
// board key and opens the board, their edits cross in both directions
// through the synchronisation commands, and after the owner removed the
// editor its installation is shut out.
#include <gtest/gtest.h>

#include <tuple>

#include "blackbox/cloud_sign_in.h"
#include "task_board_sync/shared_board/task_share_cloud.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

constexpr char kOwnerId[] = "0f0f0f0f-0000-4000-8000-00000000000f";
constexpr char kEditorId[] = "0a1a1a1a-0000-4000-8000-00000000001a";

// One desktop: its own data folder, home (and so key store), browser and
// account, signed in to the shared service.
struct SignedInDesktop {
    TempDir dir;
    fs::path opened = dir / "opened.txt";
    Harness h;

    SignedInDesktop(task_board_sync::testing::TaskShareCloud& service, std::string const& account, std::string const& name)
        : h({.data_dir = dir / "data", .home = dir / "home", .env = cloud_desktop_env(dir.path(), service.http.base(), opened)}) {
        service.add_account(account, name);
        service.sign_in_next_as(account);
        sign_in(h, service.http, opened, Json{{"accountId", account}, {"emailVerified", true}, {"displayName", name}});
    }
    Json ok(std::string const& command, Json args) {
        auto answer = h.call(command, std::move(args));
        EXPECT_TRUE(answer.contains("ok")) << command << " " << answer.dump();
        return answer.contains("ok") ? answer["ok"] : Json();
    }
    Json tasks(std::string const& path) { return ok("list_project_tasks", Json{{"projectPath", path}}); }
};

TEST(TaskShareSyncBlackBox, OwnerAndEditorShareABoardUntilTheEditorIsRemoved) {
    task_board_sync::testing::TaskShareCloud service;
    SignedInDesktop owner(service, kOwnerId, "Ada");
    std::string const project = (owner.dir / "project").string();
    for (auto [id, title, order] : {std::tuple{"c0000000-0000-4000-8000-000000000001", "Draft the plan", 0},
                                    std::tuple{"c0000000-0000-4000-8000-000000000002", "Review the plan", 1}})
        owner.ok("save_project_task", Json{{"task", {{"id", id},
                                                     {"projectPath", project},
                                                     {"title", title},
                                                     {"details", ""},
                                                     {"status", "todo"},
                                                     {"orderIndex", order},
                                                     {"createdAt", 10},
                                                     {"updatedAt", 10}}}});
    auto board = owner.ok("create_ravelthorn_cloud_task_share", Json{{"boardPath", project}});
    auto const share = board["sharedProjectId"].get<std::string>();
    EXPECT_EQ(board["state"], "active");

    SignedInDesktop editor(service, kEditorId, "Grace");
    service.add_editor(share, kEditorId);
    EXPECT_EQ(editor.ok("request_ravelthorn_cloud_task_share_key", Json{{"sharedProjectId", share}})["state"],
              "verification_pending");
    EXPECT_EQ(owner.ok("complete_ravelthorn_cloud_task_share_pending_connections", Json{{"sharedProjectId", share}}), 1);
    auto opened = editor.ok("bootstrap_ravelthorn_cloud_task_share_editor", Json{{"sharedProjectId", share}});
    auto const editor_path = opened["boardPath"].get<std::string>();
    auto seen = editor.tasks(editor_path);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["title"], "Draft the plan");

    // The editor's edit goes up with the outbox flush and reaches the owner's board.
    auto edited = seen[1];
    edited["title"] = "Review the plan twice";
    edited["updatedAt"] = 20;
    editor.ok("save_project_task", Json{{"task", edited}});
    EXPECT_EQ(editor.ok("flush_ravelthorn_cloud_task_share_outbox", Json{{"sharedProjectId", share}})["acceptedOperations"], 1);
    EXPECT_EQ(owner.ok("sync_ravelthorn_cloud_task_share_inbox", Json{{"sharedProjectId", share}})["downloadedOperations"], 1);
    EXPECT_EQ(owner.tasks(project)[1]["title"], "Review the plan twice");

    // The owner's reorder reaches the editor.
    owner.ok("reorder_project_tasks",
             Json{{"projectPath", project}, {"orderedIds", Json::array({edited["id"], seen[0]["id"]})}});
    EXPECT_EQ(owner.ok("flush_ravelthorn_cloud_task_share_outbox", Json{{"sharedProjectId", share}})["acceptedOperations"], 1);
    editor.ok("sync_ravelthorn_cloud_task_share_inbox", Json{{"sharedProjectId", share}});
    EXPECT_EQ(editor.tasks(editor_path)[0]["title"], "Review the plan twice");

    // Removing the only editor: the board stays the owner's, the editor is shut out.
    auto removal = owner.ok("remove_ravelthorn_cloud_task_share_v2_member",
                            Json{{"sharedProjectId", share}, {"memberAccountId", kEditorId}});
    EXPECT_EQ(removal["keyState"], "current");
    EXPECT_EQ(removal["keyEpoch"], 2);
    auto refused = editor.h.call("sync_ravelthorn_cloud_task_share_inbox", Json{{"sharedProjectId", share}});
    EXPECT_EQ(refused["err"],
              "Ravelthorn Cloud rejected the task-sync request (TASK_SHARE_ACCESS_REVOKED, HTTP 403): Your access to "
              "this board was removed.");
    EXPECT_EQ(owner.ok("sync_ravelthorn_cloud_task_share_inbox", Json{{"sharedProjectId", share}})["downloadedOperations"], 0);

    EXPECT_EQ(editor.h.close_and_wait(), 0);
    EXPECT_EQ(owner.h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
