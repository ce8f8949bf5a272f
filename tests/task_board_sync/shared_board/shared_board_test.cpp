// Reorder, delete, outbox flush and cursor acknowledgement of a shared board
// on a signed-in desktop with a registered device, against the fake service.
#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage/project_task_store.h"
#include "storage/task_sync_store.h"
#include "task_board_sync/board_builder.h"
#include "task_board_sync/shared_board/cursor_acknowledgement.h"
#include "task_board_sync/shared_board/outbox_flush.h"
#include "task_board_sync/shared_board/reorder_and_delete.h"
#include "task_collaboration/identity_store.h"
#include "task_collaboration/share_fixture.h"

namespace ravel::task_board_sync {
namespace {

using namespace testing;

// Changes a stored three-task board through the local store and checks what reaches the outbox and
// the service. The fixture writes the binding, the tasks and the reconstruction row straight into
// the database, so no test has to open the board from the service first. Reorders and deletes
// change the local list and queue operations in that same database; a flush posts the queued ones
// and removes them once the receipt covers them. A test that uploads or acknowledges has to
// install the service's answer before the call, then compares the result with the outbox, the
// cursor and the recorded requests.
struct SharedBoardFixture : task_collaboration::testing::ShareFixture {
    // Source of everything the constructor stores. Tests that need another binding change a copy
    // of first.board and store that.
    SharedTaskMutationContextV2 first = board_context(3);

    SharedBoardFixture() {
        sign_in();
        auto& ids = *services->identities;
        // The identity has to be saved back once it has the board's device id, because the flush
        // takes the device from the store and sends it as device_id.
        auto identity = ids.load_or_create_identity(cloud::testing::kAccountId).value();
        identity.device_id = kBoardDevice;
        EXPECT_TRUE(ids.save_identity_bundle(cloud::testing::kAccountId, identity));
        // Read back from the store after the save, so first carries the same signing key as this
        // installation.
        first.signing_key = ids.load_existing_signing_key(cloud::testing::kAccountId)->seed;
        // Stored for epoch 1, the epoch that queued operations carry until a test moves the
        // binding to epoch 2.
        EXPECT_TRUE(ids.save_verified_project_epoch_key(cloud::testing::kAccountId, kBoardShare, 1, first.epoch_key));
        // The task rows are derived from the same state that goes into the reconstruction row, so
        // the list and the state agree from the start.
        auto tasks = project_tasks_from_reconstructed_state_v2(first.state, kBoardPath, {}).value();
        TaskSyncReconstructionState row{kBoardShare, first.canonical_state, 0, 1, 1, 100};
        EXPECT_TRUE(replace_shared_task_board_projection_with_reconstruction(*db, first.board, tasks, row));
    }
    std::vector<std::string> local_order(std::string const& path = kBoardPath) {
        std::vector<std::string> ids;
        auto tasks = list_project_tasks(*db, path).value();
        for (auto const& t : tasks) ids.push_back(t.id);
        return ids;
    }
    // Lists at most 100 operations, more than a test here queues, so its size can stand for the
    // whole outbox.
    std::vector<TaskSyncOperation> outbox() { return list_pending_task_sync_outbox(*db, kBoardShare, 100).value(); }
    /// The service accepts every upload, numbering from next_sequence.
    void accept_uploads(std::int64_t next_sequence = 1) {
        // The lambda is mutable and keeps its own counter, so numbering goes on from one request
        // to the next. Requests other than an append get nullopt and are left to other handlers.
        cloud.cloud.handle([next = next_sequence](test::RecordedRequest const& r) mutable -> std::optional<test::FakeAnswer> {
            if (r.method != "POST" || !r.path.ends_with("/v2/operations")) return std::nullopt;
            auto body = parse_json(r.body).value();
            Json accepted = Json::array();
            // The high water is the last number given out: from 41, two operations get 41 and 42
            // and the answer says 42. It stays 0 for a request without operations.
            std::int64_t high = 0;
            for (auto const& op : body["operations"]) {
                high = next++;
                // Echoes each op_id beside its number, which ties a receipt entry to the operation
                // it accepts.
                accepted.push_back(Json{{"op_id", op["op_id"]}, {"server_sequence", high}});
            }
            return test::FakeAnswer{200, dump_json(Json{{"accepted", accepted}, {"high_water", high}})};
        });
    }
};

// A request may name just some tasks: those come first in the order given, the rest follow in
// their old order, and unknown ids are passed over. So {2} turns 0, 1, 2 into 2, 0, 1 at the cost
// of one operation. The count is the number of tasks that cannot stay put: reversing three tasks
// leaves one in place and moves two.
TEST(SharedBoardReorder, OnlyTheMovedTasksBecomeOperations) {
    struct Case {
        char const* name;
        // Task numbers, turned into ids below. The board holds 0 to 2, so 7 and 8 match nothing.
        std::vector<int> requested;
        std::size_t operations;
        std::vector<int> order;
    } const cases[] = {
        {"the current order", {0, 1, 2}, 0, {0, 1, 2}},
        {"nothing named", {}, 0, {0, 1, 2}},
        {"unknown ids only", {7, 8}, 0, {0, 1, 2}},
        {"last to the top", {2}, 1, {2, 0, 1}},
        {"neighbours swapped", {1, 0, 2}, 1, {1, 0, 2}},
        {"reversed", {2, 1, 0}, 2, {2, 1, 0}},
    };
    // A new fixture for each case keeps the operation counts and the starting order independent of
    // the cases before.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SharedBoardFixture f;
        std::vector<std::string> ids;
        for (int n : c.requested) ids.push_back(task_id(n));
        auto done = reorder_project_tasks(*f.services, kBoardPath, ids);
        ASSERT_TRUE(done) << done.error();
        auto queued = f.outbox();
        EXPECT_EQ(queued.size(), c.operations);
        for (auto const& op : queued) EXPECT_EQ(op.operation_class, "task.position.set");
        std::vector<std::string> expected;
        for (int n : c.order) expected.push_back(task_id(n));
        EXPECT_EQ(f.local_order(), expected);
    }
}

TEST(SharedBoardReorder, RepeatedMovesStayOrderedPastTheLengthLimit) {
    SharedBoardFixture f;
    // Moving task 2 between 0 and 1 and back again lengthens a position each
    // time until the board is renumbered instead.
    for (int round = 0; round < 8; ++round) {
        // Even rounds ask for 0, 2, 1 and odd rounds for 0, 1, 2, so every round moves something
        // and a position has to be found between two neighbours again.
        auto ids = round % 2 == 0 ? std::vector<int>{0, 2, 1} : std::vector<int>{0, 1, 2};
        std::vector<std::string> requested;
        for (int n : ids) requested.push_back(task_id(n));
        ASSERT_TRUE(reorder_project_tasks(*f.services, kBoardPath, requested));
        EXPECT_EQ(f.local_order(), requested) << "round " << round;
    }
    // A set drops duplicates, so a sequence used twice would make it smaller than the outbox.
    std::set<std::int64_t> sequences;
    auto queued = f.outbox();
    for (auto const& op : queued) sequences.insert(op.actor_sequence);
    EXPECT_EQ(sequences.size(), f.outbox().size()) << "actor sequences are never reused";
}

TEST(SharedBoardDelete, ADeletedTaskLeavesTheListAsOneOperation) {
    SharedBoardFixture f;
    ASSERT_TRUE(delete_project_task(*f.services, task_id(1)));
    // The remaining tasks keep their order; the delete does not queue position changes for them.
    EXPECT_EQ(f.local_order(), (std::vector<std::string>{task_id(0), task_id(2)}));
    auto queued = f.outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].operation_class, "task.delete");
    // The row is gone, so a second delete is a plain delete of nothing.
    ASSERT_TRUE(delete_project_task(*f.services, task_id(1)));
    EXPECT_EQ(f.outbox().size(), 1u);
}

// A board without a binding takes the same calls but changes only local rows, while a binding of
// another protocol is refused before the list changes.
TEST(SharedBoardReorder, PlainBoardsAndOlderBindings) {
    SharedBoardFixture f;
    std::string const plain = "/srv/plain";
    for (int n = 0; n < 2; ++n) ASSERT_TRUE(upsert_project_task(*f.db, board_task(n + 5, plain)));
    ASSERT_TRUE(reorder_project_tasks(*f.services, plain, {task_id(6), task_id(5)}));
    EXPECT_EQ(f.local_order(plain), (std::vector<std::string>{task_id(6), task_id(5)}));
    ASSERT_TRUE(delete_project_task(*f.services, task_id(6)));
    EXPECT_EQ(f.local_order(plain), std::vector<std::string>{task_id(5)});
    // Two blanks count as an empty path, so the check looks at more than the length.
    EXPECT_EQ(reorder_project_tasks(*f.services, "  ", {}).error(), "Project path must not be empty");
    // Checked before the binding is altered: the reorder and delete of the plain board queued
    // nothing for the shared one.
    EXPECT_TRUE(f.outbox().empty());

    // A binding of an older protocol (the store writes only current ones).
    ASSERT_TRUE(f.db->lock()->conn().execute(
        "UPDATE shared_task_boards SET protocol_version = 'task-sync-v1', schema_version = 1"));
    std::string const refusal = "This shared task board is not a current V2 board. Refresh its board list.";
    auto reorder = reorder_project_tasks(*f.services, kBoardPath, {task_id(2)});
    auto removal = delete_project_task(*f.services, task_id(2));
    // A call that succeeds yields an empty string here, so the comparison fails cleanly and
    // error() is not read from a result that has none.
    EXPECT_EQ(reorder ? "" : reorder.error(), refusal);
    EXPECT_EQ(removal ? "" : removal.error(), refusal);
    EXPECT_EQ(f.local_order().size(), 3u);
}

TEST(SharedBoardFlush, UploadsThePendingPageAndRecordsItsSequences) {
    SharedBoardFixture f;
    auto empty = flush_ravelthorn_cloud_task_share_outbox_v2(*f.services, kBoardShare);
    ASSERT_TRUE(empty) << empty.error();
    // An empty outbox is a success with zero counts, and no request is made for it.
    EXPECT_EQ(json::write(*empty), (Json{{"sharedProjectId", kBoardShare}, {"acceptedOperations", 0}, {"highWater", 0}}));
    EXPECT_TRUE(f.share_requests().empty());

    // Reversing three tasks queues two operations, enough to tell the count from the high water
    // below.
    ASSERT_TRUE(reorder_project_tasks(*f.services, kBoardPath, {task_id(2), task_id(1), task_id(0)}));
    ASSERT_EQ(f.outbox().size(), 2u);
    // Starting at 41 makes the numbers differ: two accepted operations, but a high water of 42.
    f.accept_uploads(41);
    auto receipt = flush_ravelthorn_cloud_task_share_outbox_v2(*f.services, kBoardShare);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->accepted_operations, 2u);
    EXPECT_EQ(receipt->high_water, 42u);
    // Accepted operations leave the pending list, so the next flush does not send them again.
    EXPECT_TRUE(f.outbox().empty());

    auto requests = f.share_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, std::string("/v1/task-shares/") + kBoardShare + "/v2/operations");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer token-1");
    auto body = parse_json(requests[0].body).value();
    EXPECT_EQ(body["device_id"], kBoardDevice);
    std::vector<std::string> keys;
    for (auto const& [key, value] : body["operations"][0].items()) keys.push_back(key);
    // Comparing vectors fixes the order of the keys as well as their names, and a missing or
    // additional key fails too.
    EXPECT_EQ(keys, (std::vector<std::string>{"op_id", "actor_device_id", "actor_seq", "generation", "key_epoch", "schema",
                                              "op_class", "ciphertext", "ciphertext_sha256", "signature", "asset_refs"}));
}

TEST(SharedBoardFlush, RefusalsSendNothingAndKeepTheOutbox) {
    struct Case {
        char const* name;
        std::function<void(SharedBoardFixture&)> setup;
        std::string expected;
        // Only the case without a binding names another share; the others flush the fixture's
        // board.
        std::string share = kBoardShare;
    } const cases[] = {
        {"no binding", [](auto&) {}, "This Ravelthorn installation has no local binding for that shared board.",
         "33333333-3333-4333-8333-333333333333"},
        {"paused board",
         [](auto& f) {
             auto b = f.first.board;
             b.state = "paused";
             f.store(b);
         },
         "This shared board is not active for task synchronization."},
        {"operations of a retired epoch",
         [](auto& f) {
             // The queued delete was made under epoch 1. Moving the binding to 2 retires it, and
             // the flush has to refuse it rather than drop it.
             auto b = f.first.board;
             b.key_epoch = 2;
             f.store(b);
         },
         "A queued task-sync-v2 operation belongs to a retired board key epoch. It remains durable and requires "
         "rotation recovery."},
        {"an incomplete receipt",
         [](auto& f) {
             // One operation is sent but none is listed as accepted, so the receipt does not cover
             // the page.
             f.answer(std::string("/v1/task-shares/") + kBoardShare + "/v2/operations", 200,
                      R"({"accepted":[],"high_water":0})");
         },
         "Ravelthorn Cloud returned an incomplete task-sync-v2 append receipt."},
        {"an answer with another key",
         [](auto& f) {
             // The reply is read strictly: one unknown key makes it invalid, and this is reported
             // ahead of the empty accepted list.
             f.answer(std::string("/v1/task-shares/") + kBoardShare + "/v2/operations", 200,
                      R"({"accepted":[],"high_water":0,"extra":1})");
         },
         "Ravelthorn Cloud returned an invalid task-sync response."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SharedBoardFixture f;
        // Queued before setup runs, so the operation is made while the board is active and at
        // epoch 1.
        ASSERT_TRUE(delete_project_task(*f.services, task_id(0)));
        auto queued = f.outbox();
        c.setup(f);
        auto flushed = flush_ravelthorn_cloud_task_share_outbox_v2(*f.services, c.share);
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error(), c.expected);
        // Compares whole operations, not just their number, so a refusal may not alter a queued
        // entry either.
        EXPECT_EQ(f.outbox(), queued);
    }
}

TEST(SharedBoardCursor, TheAppliedPositionIsAcknowledgedOnce) {
    SharedBoardFixture f;
    auto target = f.context().target("token-1");
    auto const path = std::string("/v1/task-shares/") + kBoardShare + "/cursors/" + kBoardDevice;
    // A fresh cursor has nothing applied beyond what is acknowledged, so the call succeeds without
    // a request.
    ASSERT_TRUE(acknowledge_locally_applied_task_sync_cursor(*f.db, target, kBoardDevice, kBoardShare));
    EXPECT_TRUE(f.share_requests().empty()) << "nothing outstanding, nothing sent";

    // Downloaded and applied stand at 7 and acknowledged at 3, which leaves something to send.
    ASSERT_TRUE(advance_task_sync_cursor(*f.db, kBoardShare, 7, 7, 3, 100));
    struct Case {
        char const* name;
        std::string answer;
        std::string error;
    } const cases[] = {
        {"not accepted", R"({"ok":false})", "Ravelthorn Cloud rejected the task-sync cursor acknowledgement."},
        {"another key", R"({"ok":true,"more":1})", "Ravelthorn Cloud returned an invalid task-sync response."},
        {"empty object", R"({})", "Ravelthorn Cloud returned an invalid task-sync response."},
    };
    // The cases share one fixture. Each failure must leave the acknowledged position at 3, or the
    // next case would have nothing outstanding and send nothing.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        f.answer(path, 200, c.answer);
        auto sent = acknowledge_locally_applied_task_sync_cursor(*f.db, target, kBoardDevice, kBoardShare);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), c.error);
        EXPECT_EQ(task_sync_cursor(*f.db, kBoardShare)->acknowledged_high_water, 3);
    }
    // Only an answer of exactly this shape with ok set to true moves the local position from 3 to
    // 7.
    f.answer(path, 200, R"({"ok":true})");
    ASSERT_TRUE(acknowledge_locally_applied_task_sync_cursor(*f.db, target, kBoardDevice, kBoardShare));
    auto cursor = task_sync_cursor(*f.db, kBoardShare).value();
    EXPECT_EQ(cursor.acknowledged_high_water, 7);
    EXPECT_EQ(cursor.downloaded_high_water, 7);
    auto requests = f.share_requests();
    // The failed attempts were recorded as well, so the last request is the accepted one.
    EXPECT_EQ(requests.back().method, "PUT");
    EXPECT_EQ(requests.back().body, R"({"acknowledged_high_water":7,"applied_high_water":7})");
}

}  // namespace
}  // namespace ravel::task_board_sync
