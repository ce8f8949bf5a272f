// An editor opens a board it already holds a second time: the board is
// rebuilt from the service's snapshot and then from every operation recorded
// after it, including those an earlier pull had applied, so it ends as the
// owner's board and later pulls go on from there.
#include <gtest/gtest.h>

#include <tuple>

#include "storage/project_task_store.h"
#include "storage/task_sync_store.h"
#include "task_board_sync/shared_board/cloud_installation.h"
#include "task_board_sync/shared_board/inbox.h"

namespace ravel::task_board_sync {
namespace {

using namespace testing;

constexpr char kBoardOwner[] = "0f3f3f3f-0000-4000-8000-00000000003f";
constexpr char kReopeningEditor[] = "0e3e3e3e-0000-4000-8000-00000000003e";
constexpr char kOwnersPath[] = "/srv/greek";
constexpr char kAlpha[] = "eeeeeeee-0000-4000-8000-000000000001";
constexpr char kBeta[] = "eeeeeeee-0000-4000-8000-000000000002";
constexpr char kGamma[] = "eeeeeeee-0000-4000-8000-000000000003";

void retitle(CloudInstallation& owner, char const* id, std::string title) {
    auto task = owner.task(kOwnersPath, id);
    task.title = std::move(title);
    owner.save_edit(task);
}

TEST(SecondBootstrap, AnEditorBoardOpenedAgainEndsAsTheOwnersBoard) {
    TaskShareCloud service;
    CloudInstallation owner(service, kBoardOwner, "Ada");
    CloudInstallation editor(service, kReopeningEditor, "Grace");
    std::vector<ProjectTask> board;
    for (auto [id, title, order] : {std::tuple{kAlpha, "Alpha", 0}, std::tuple{kBeta, "Beta", 1},
                                    std::tuple{kGamma, "Gamma", 2}}) {
        board.push_back(task_collaboration::testing::shareable_task(id, kOwnersPath, order));
        board.back().title = title;
    }
    auto const share = owner.share(kOwnersPath, board);
    auto const editor_path = join_as_editor(service, owner, editor, share).board_path;
    ASSERT_EQ(titles(editor.tasks(editor_path)), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));

    retitle(owner, kAlpha, "Alpha renamed");
    retitle(owner, kBeta, "Beta renamed");
    ASSERT_TRUE(owner.sync(share));
    ASSERT_EQ(service.log_size(share), 2u);
    auto const wanted = titles(owner.tasks(kOwnersPath));
    ASSERT_EQ(wanted, (std::vector<std::string>{"Alpha renamed", "Beta renamed", "Gamma"}));
    ASSERT_TRUE(editor.pull(share));
    ASSERT_EQ(titles(editor.tasks(editor_path)), wanted);

    // The service's snapshot is still the one of the share's creation.
    auto again = editor.bootstrap(share);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->last_server_sequence, 2);
    EXPECT_EQ(titles(editor.tasks(editor_path)), wanted);
    auto pulled = editor.pull(share);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(json::write(*pulled),
              (Json{{"sharedProjectId", share}, {"downloadedHighWater", 2}, {"downloadedOperations", 0}}));
    EXPECT_EQ(titles(editor.tasks(editor_path)), wanted);
    auto const cursor = task_sync_cursor(*editor.db, share).value();
    EXPECT_EQ(cursor.downloaded_high_water, 2);
    EXPECT_EQ(cursor.applied_high_water, 2);
    EXPECT_EQ(cursor.acknowledged_high_water, 2);
    EXPECT_EQ(task_sync_reconstruction_state(*editor.db, share).value()->high_water, 2);
    EXPECT_TRUE(list_pending_task_sync_inbox(*editor.db, share, 100)->empty());

    // Later changes of the owner arrive as before.
    retitle(owner, kGamma, "Gamma renamed");
    ASSERT_TRUE(owner.sync(share));
    pulled = editor.pull(share);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(pulled->downloaded_high_water, 3u);
    EXPECT_EQ(pulled->downloaded_operations, 1u);
    EXPECT_EQ(titles(editor.tasks(editor_path)), titles(owner.tasks(kOwnersPath)));
    EXPECT_EQ(titles(editor.tasks(editor_path)),
              (std::vector<std::string>{"Alpha renamed", "Beta renamed", "Gamma renamed"}));
}

}  // namespace
}  // namespace ravel::task_board_sync
