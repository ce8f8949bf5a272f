// The owner removes one of two editors from a shared board, all three on
// their own installations against one service: the removal first pushes the
// owner's queued edit, then rotates the board key; the removed device can
// neither push nor pull any more, and the remaining editor, once it holds
// the new key, keeps synchronising with the owner (an edit it had queued
// under the old key is retired, as the owner's would be).
#include <gtest/gtest.h>

#include "storage/project_task_store.h"
#include "task_board_sync/shared_board/cloud_installation.h"
#include "task_board_sync/shared_board/inbox.h"
#include "task_collaboration/member_removal.h"

namespace ravel::task_board_sync {
namespace {

using namespace testing;

constexpr char kOwnerAccount[] = "0c0c0c0c-0000-4000-8000-00000000000c";
constexpr char kLeavingAccount[] = "0d0d0d0d-0000-4000-8000-00000000000d";
constexpr char kStayingAccount[] = "0e0e0e0e-0000-4000-8000-00000000000e";
constexpr char kOwnersBoard[] = "/srv/roadmap";
constexpr char kPlanTask[] = "bbbbbbbb-0000-4000-8000-000000000001";
constexpr char kShipTask[] = "bbbbbbbb-0000-4000-8000-000000000002";
// A 1x1 GIF.
constexpr char kTinyGif[] = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

TEST(MemberRemovalSync, TheRemovedDeviceIsShutOutAndTheRemainingEditorKeepsSyncing) {
    TaskShareCloud service;
    CloudInstallation owner(service, kOwnerAccount, "Ada");
    CloudInstallation leaving(service, kLeavingAccount, "Brian");
    CloudInstallation staying(service, kStayingAccount, "Cleo");

    auto plan = task_collaboration::testing::shareable_task(kPlanTask, kOwnersBoard, 0);
    plan.title = "Plan the release";
    plan.images = std::string("[\"") + kTinyGif + "\"]";
    auto ship = task_collaboration::testing::shareable_task(kShipTask, kOwnersBoard, 1);
    ship.title = "Ship it";
    auto const share = owner.share(kOwnersBoard, {plan, ship});
    ASSERT_FALSE(share.empty());
    auto const leaving_path = join_as_editor(service, owner, leaving, share).board_path;
    auto const staying_path = join_as_editor(service, owner, staying, share).board_path;
    ASSERT_FALSE(staying_path.empty());

    // Queued and not yet sent: one edit of the owner, one of the leaving editor.
    auto renamed = owner.task(kOwnersBoard, kShipTask);
    renamed.title = "Ship version 2";
    owner.save_edit(renamed);
    auto late = leaving.task(leaving_path, kPlanTask);
    late.title = "Plan it my way";
    leaving.save_edit(late);
    auto unsent = staying.task(staying_path, kShipTask);
    unsent.details = "Written under the old key";
    staying.save_edit(unsent);

    auto removal = owner.remove(share, kLeavingAccount);
    ASSERT_TRUE(removal) << removal.error();
    EXPECT_EQ(removal->key_state, "rotation_required");
    EXPECT_EQ(removal->membership_generation, 2u);
    EXPECT_EQ(removal->key_epoch, 2u);
    EXPECT_EQ(removal->high_water, 1u) << "the owner's queued edit went up before the rotation";
    ASSERT_EQ(removal->member_states.size(), 2u);
    EXPECT_EQ(service.membership_state(share, kLeavingAccount), "revoked");
    EXPECT_EQ(service.membership_state(share, kStayingAccount), "key_pending");
    EXPECT_EQ(service.requests("POST", "/v2/rotation-staging/").size(), 2u) << "the image staged anew: a chunk, a manifest";
    auto const owner_board = owner.boards().local_board_for_share(share).value().value();
    EXPECT_EQ(owner_board.membership_generation, 2);
    EXPECT_EQ(owner_board.key_epoch, 2);
    EXPECT_TRUE(list_pending_task_sync_outbox(*owner.db, share, 10)->empty());

    // The removed device: its edit is refused, and so is every later pull.
    std::string const revoked =
        "Ravelthorn Cloud rejected the task-sync request (TASK_SHARE_ACCESS_REVOKED, HTTP 403): Your access to this "
        "board was removed.";
    EXPECT_EQ(leaving.sync(share).error(), revoked);
    EXPECT_EQ(leaving.pull(share).error(), revoked);
    EXPECT_FALSE(leaving.bootstrap(share));
    EXPECT_EQ(service.log_size(share), 1u);
    EXPECT_EQ(leaving.task(leaving_path, kShipTask).title, "Ship it") << "nothing after the removal reached it";

    // The remaining editor waits for the new key before it syncs again.
    EXPECT_EQ(staying.sync(share).error(),
              "Ravelthorn Cloud rejected the task-sync request (TASK_SHARE_KEY_PENDING, HTTP 403): This device has no "
              "current board key.");
    auto rejoined = join_as_editor(service, owner, staying, share);
    EXPECT_EQ(rejoined.key_epoch, 2);
    EXPECT_EQ(rejoined.membership_generation, 2);
    EXPECT_EQ(staying.task(staying_path, kShipTask).title, "Ship version 2");
    EXPECT_EQ(staying.task(staying_path, kPlanTask).title, "Plan the release");
    EXPECT_TRUE(list_pending_task_sync_outbox(*staying.db, share, 10)->empty())
        << "its edit sealed under the retired key is never sent, and stops nothing";

    // Both sides keep going under the new key.
    auto done = staying.task(staying_path, kPlanTask);
    done.status = "done";
    staying.save_edit(done);
    auto staying_synced = staying.sync(share);
    ASSERT_TRUE(staying_synced) << staying_synced.error();
    auto owner_synced = owner.sync(share);
    ASSERT_TRUE(owner_synced) << owner_synced.error();
    auto seen = owner.task(kOwnersBoard, kPlanTask);
    EXPECT_EQ(seen.status, "done");
    EXPECT_EQ(seen.images, plan.images);
    EXPECT_EQ(service.log_size(share), 2u);
    EXPECT_EQ(service.key_epoch(share), 2u);
}

}  // namespace
}  // namespace ravel::task_board_sync
