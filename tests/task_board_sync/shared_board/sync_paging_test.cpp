// More changes than one page: the owner's synchronisation pushes them in
// pages of at most 100 and pulls them back the same way, and an editor
// joining afterwards opens the board from the snapshot and the first page
// after it, then pulls the rest.
#include <gtest/gtest.h>

#include "task_board_sync/shared_board/cloud_installation.h"
#include "task_board_sync/shared_board/inbox.h"

namespace ravel::task_board_sync {
namespace {

using namespace testing;

constexpr char kPagingOwner[] = "0a2a2a2a-0000-4000-8000-00000000002a";
constexpr char kLateEditor[] = "0c2c2c2c-0000-4000-8000-00000000002c";
constexpr char kPagedBoard[] = "/srv/paged";
constexpr char kCounterTask[] = "dddddddd-0000-4000-8000-000000000001";
constexpr int kEdits = 101;

// The number of operations each request to path carried or answered.
std::vector<std::size_t> page_sizes(std::vector<test::RecordedRequest> const& requests) {
    std::vector<std::size_t> sizes;
    for (auto const& r : requests) sizes.push_back(Json::parse(r.body)["operations"].size());
    return sizes;
}

TEST(SyncPaging, ChangesBeyondOnePageTravelInPages) {
    TaskShareCloud service;
    CloudInstallation owner(service, kPagingOwner, "Ada");
    CloudInstallation late(service, kLateEditor, "Lin");
    auto const share =
        owner.share(kPagedBoard, {task_collaboration::testing::shareable_task(kCounterTask, kPagedBoard, 0)});

    for (int i = 0; i < kEdits; ++i) {
        auto step = owner.task(kPagedBoard, kCounterTask);
        step.title = "Step " + std::to_string(i);
        owner.save_edit(step);
    }
    auto pushed = owner.sync(share);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(page_sizes(service.requests("POST", "/v2/operations")), (std::vector<std::size_t>{100, 1}));
    EXPECT_EQ(service.log_size(share), static_cast<std::size_t>(kEdits));

    auto pulls = service.requests("GET", "/v2/operations");
    ASSERT_EQ(pulls.size(), 3u) << "a page of 100, a page of 1, an empty page";
    EXPECT_EQ(pulls[1].parameter("after"), "100");
    auto cursor = task_sync_cursor(*owner.db, share).value();
    EXPECT_EQ(cursor.applied_high_water, kEdits);
    EXPECT_EQ(cursor.acknowledged_high_water, kEdits);
    EXPECT_EQ(owner.task(kPagedBoard, kCounterTask).title, "Step 100");

    auto const late_path = join_as_editor(service, owner, late, share).board_path;
    EXPECT_EQ(task_sync_cursor(*late.db, share)->applied_high_water, 100) << "the bootstrap takes one page";
    auto caught_up = late.sync(share);
    ASSERT_TRUE(caught_up) << caught_up.error();
    EXPECT_EQ(late.task(late_path, kCounterTask).title, "Step 100");
    EXPECT_EQ(task_sync_cursor(*late.db, share)->applied_high_water, kEdits);
}

}  // namespace
}  // namespace ravel::task_board_sync
