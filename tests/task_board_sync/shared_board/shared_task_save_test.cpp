// Saving tasks of a shared board: which operations an edit becomes, media
// uploaded before anything refers to it, and new tasks that never run out of
// positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "storage/database.h"
#include "storage/project_task_store.h"
#include "storage/task_sync_store.h"
#include "task_board_sync/board_builder.h"
#include "task_board_sync/shared_board/reorder_and_delete.h"
#include "task_board_sync/shared_board/shared_task_save.h"
#include "task_collaboration/identity_store.h"
#include "task_collaboration/share_fixture.h"

namespace ravel::task_board_sync {
namespace {

using namespace testing;

// Saves tasks into a stored three-task board and reads the outcome from the outbox and the task
// rows. A save compares the given task with the board's state and queues one operation for each
// group of fields that changed; for a board without a binding it returns an empty optional
// instead. New images go to the fake service first, so the fixture installs a handler that accepts
// them, and the failure test adds one that does not. Each test or case has its own fixture and
// therefore starts with an empty outbox.
constexpr char kPixel[] = "data:image/png;base64,iVBORw0KGgo=";

// Stores board, tasks and reconstruction row directly, like a board that was opened before, and
// answers attachment uploads so that a save with an image can finish.
struct SaveFixture : task_collaboration::testing::ShareFixture {
    SharedTaskMutationContextV2 first = board_context(3);

    SaveFixture() {
        sign_in();
        auto& ids = *services->identities;
        auto identity = ids.load_or_create_identity(cloud::testing::kAccountId).value();
        // Saved back with the board's device id, so the store's identity is that of the device
        // registered for the board.
        identity.device_id = kBoardDevice;
        EXPECT_TRUE(ids.save_identity_bundle(cloud::testing::kAccountId, identity));
        // The saves get only services, so the epoch key has to be in the identity store for them
        // to find it.
        EXPECT_TRUE(ids.save_verified_project_epoch_key(cloud::testing::kAccountId, kBoardShare, 1, first.epoch_key));
        auto tasks = project_tasks_from_reconstructed_state_v2(first.state, kBoardPath, {}).value();
        TaskSyncReconstructionState row{kBoardShare, first.canonical_state, 0, 1, 1, 100};
        EXPECT_TRUE(replace_shared_task_board_projection_with_reconstruction(*db, first.board, tasks, row));
        // The service takes every attachment chunk and finalizes every asset.
        cloud.cloud.handle([](test::RecordedRequest const& r) -> std::optional<test::FakeAnswer> {
            // Anything but an asset request is left to other handlers.
            if (r.path.find("/v2/assets/") == std::string::npos) return std::nullopt;
            auto body = parse_json(r.body).value();
            // Chunks and the finalize share the asset path, so the ending tells them apart.
            if (r.path.ends_with("/finalize")) {
                // Cuts the 9 characters of "/finalize" and keeps what follows the last slash:
                // "/v2/assets/abc/finalize" gives "abc".
                auto asset = r.path.substr(0, r.path.size() - 9);
                asset = asset.substr(asset.rfind('/') + 1);
                // The asset id and chunk count are returned as sent, so the answer matches the
                // upload it finalizes.
                return test::FakeAnswer{200, dump_json(Json{{"asset_id", asset}, {"state", "finalized"},
                                                            {"chunk_count", body["chunk_count"]}, {"idempotent", false}})};
            }
            return test::FakeAnswer{200, R"({"accepted":true,"idempotent":false})"};
        });
    }
    // Unwraps the query's result and then the task in it, so it is for tasks known to be stored.
    ProjectTask stored(int n) { return get_project_task(*db, task_id(n)).value().value(); }
    std::vector<std::string> classes() {
        std::vector<std::string> out;
        // In the order built: the outbox lists one change's operations by id.
        auto ops = list_pending_task_sync_outbox(*db, kBoardShare, 100).value();
        std::sort(ops.begin(), ops.end(), [](auto const& a, auto const& b) { return a.actor_sequence < b.actor_sequence; });
        for (auto const& op : ops) out.push_back(op.operation_class);
        return out;
    }
    std::vector<std::string> local_order() {
        std::vector<std::string> ids;
        auto tasks = list_project_tasks(*db, kBoardPath).value();
        for (auto const& t : tasks) ids.push_back(t.id);
        return ids;
    }
};

// Fields are grouped by operation: the title is patched, status and completion note share the
// workflow operation, and assignment and assets have their own. Times and order_index alone queue
// nothing; positions change through a reorder.
TEST(SharedTaskSave, AnEditBecomesTheOperationsOfWhatChanged) {
    struct Case {
        char const* name;
        std::function<void(ProjectTask&)> edit;
        // Expected in the order of the actor sequence, so a title and status edit must queue the
        // patch before the workflow change.
        std::vector<std::string> classes;
    } const cases[] = {
        {"only times and order", [](auto& t) { t.updated_at += 5; t.order_index = 9; }, {}},
        {"title", [](auto& t) { t.title = "Renamed"; }, {"task.fields.patch"}},
        {"title and status", [](auto& t) { t.title = "Renamed"; t.status = "done"; },
         {"task.fields.patch", "task.workflow.set"}},
        {"completion note", [](auto& t) { t.completion_note = "shipped"; }, {"task.workflow.set"}},
        {"owner is this membership", [](auto& t) { t.owner_membership_id = "22222222-2222-4222-8222-222222222222"; },
         {"task.assignment.set"}},
        {"an image", [](auto& t) { t.images = std::string("[\"") + kPixel + "\"]"; }, {"task.assets.set"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f;
        // Edits a copy of the stored row, so the case's change is the only difference the save can
        // find.
        auto task = f.stored(1);
        c.edit(task);
        auto saved = save_shared_project_task_v2_if_managed(*f.services, task, 500);
        ASSERT_TRUE(saved) << saved.error();
        // Success alone is not enough: an empty optional would mean that the board was not
        // recognised as shared.
        ASSERT_TRUE(saved->has_value());
        EXPECT_EQ(f.classes(), c.classes);
        EXPECT_EQ((*saved)->title, task.title);
        // The saved task still holds the image as its data URL, not as a reference to the uploaded
        // asset.
        EXPECT_EQ((*saved)->images, task.images);
        auto ops = list_pending_task_sync_outbox(*f.db, kBoardShare, 100).value();
        std::sort(ops.begin(), ops.end(), [](auto const& a, auto const& b) { return a.actor_sequence < b.actor_sequence; });
        // Sequences must follow without gaps. The loop has something to compare only where an edit
        // queues two operations.
        for (std::size_t i = 1; i < ops.size(); ++i) EXPECT_EQ(ops[i].actor_sequence, ops[i - 1].actor_sequence + 1);
    }
}

TEST(SharedTaskSave, NewTasksLandLastHoweverManyAreAdded) {
    SaveFixture f;
    auto expected = f.local_order();
    // Tasks 3 to 8 are new to the board, which has 0 to 2, so six saves must give six creations.
    for (int n = 3; n < 9; ++n) {
        auto saved = save_shared_project_task_v2_if_managed(*f.services, board_task(n), 500);
        ASSERT_TRUE(saved) << n << ": " << saved.error();
        expected.push_back(task_id(n));
    }
    // Each new task has to sort after the one before it, even as the positions at the end are used
    // up.
    EXPECT_EQ(f.local_order(), expected);
    EXPECT_EQ(f.classes(), std::vector<std::string>(6, "task.create"));
}

TEST(SharedTaskSave, ADeletedTaskIsRestoredWithTheNextGeneration) {
    SaveFixture f;
    auto task = f.stored(0);
    // The copy of the task was taken before this, because the delete removes the row.
    ASSERT_TRUE(delete_project_task(*f.services, task.id));
    auto saved = save_shared_project_task_v2_if_managed(*f.services, task, 600);
    ASSERT_TRUE(saved) << saved.error();
    auto classes = f.classes();
    // Sorted by name, so the check covers which operations were queued and not their order.
    std::sort(classes.begin(), classes.end());
    EXPECT_EQ(classes, (std::vector<std::string>{"task.delete", "task.restore"}));
    EXPECT_EQ(f.local_order().size(), 3u);
}

TEST(SharedTaskSave, AFailedUploadChangesNothing) {
    SaveFixture f;
    // Added after the fixture's handler, and it has to be asked first for the refusal to reach the
    // save.
    f.cloud.cloud.handle([](test::RecordedRequest const& r) -> std::optional<test::FakeAnswer> {
        if (r.path.find("/v2/assets/") != std::string::npos) return test::FakeAnswer{200, R"({"accepted":false,"idempotent":false})"};
        return std::nullopt;
    });
    auto task = f.stored(2);
    auto before = task;
    task.images = std::string("[\"") + kPixel + "\"]";
    auto saved = save_shared_project_task_v2_if_managed(*f.services, task, 500);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Ravelthorn Cloud did not accept an encrypted task attachment chunk.");
    // The upload comes before the outbox and the row are touched, so a refused chunk leaves no
    // operation that refers to a missing asset.
    EXPECT_TRUE(f.classes().empty());
    EXPECT_EQ(f.stored(2).images, before.images);
}

TEST(SharedTaskSave, APlainBoardIsNotManaged) {
    SaveFixture f;
    auto saved = save_shared_project_task_v2_if_managed(*f.services, board_task(7, "/srv/plain"), 500);
    ASSERT_TRUE(saved) << saved.error();
    // A plain board is no error: the empty optional tells the caller that the save was not handled
    // here.
    EXPECT_FALSE(saved->has_value());
}

}  // namespace
}  // namespace ravel::task_board_sync
