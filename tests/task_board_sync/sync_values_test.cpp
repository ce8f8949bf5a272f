/*
 * Checks the small value rules that board synchronization relies on: repeatable idempotency keys,
 * the next version number of a board, and conversions between signed and unsigned integers. The
 * functions take plain values or an in-memory board, so no database or service is needed. Numbers
 * above 2^53 - 1 are refused with a text that names the value concerned.
 */
#include "task_board_sync/sync_values.h"

#include <gtest/gtest.h>

#include "task_sync/records.h"

namespace ravel::task_board_sync {
namespace {

// 2^53 - 1, up to which a double represents each integer exactly.
constexpr std::uint64_t kMax = 9'007'199'254'740'991ULL;

TEST(SyncValues, IdempotencyKeysAreVersion4UuidsOfTheirText) {
    EXPECT_EQ(task_sync_v2_idempotency_key("asset-x", "rotation-stage-chunk", 3), "ac66e60a-6348-4f3a-a533-2daeb59c1ec3");
    EXPECT_EQ(task_sync_v2_idempotency_key("asset-x", "rotation-stage-finalize"), "35691376-39dd-46c3-bd90-5b15e85c33c4");
    // Index 0 is not the same as no index.
    EXPECT_NE(task_sync_v2_idempotency_key("asset-x", "rotation-stage-chunk", 0),
              task_sync_v2_idempotency_key("asset-x", "rotation-stage-chunk"));
}

TEST(SyncValues, NextLamportFollowsTheLargestFieldVersion) {
    task_sync::TaskSyncV2BoardState board;
    EXPECT_EQ(*next_lamport_v2(board), 1u);
    board.tasks["a"].task.field_versions = {{"title", 4}, {"status", 9}};
    board.tasks["b"].task.field_versions = {{"title", 7}};
    board.tasks["b"].task.generation = 50;  // generations do not count
    // The largest field version is 9, so the next is 10, despite generation 50.
    EXPECT_EQ(*next_lamport_v2(board), 10u);
    board.tasks["b"].task.field_versions["title"] = kMax - 1;
    EXPECT_EQ(*next_lamport_v2(board), kMax);
    board.tasks["b"].task.field_versions["title"] = kMax;
    EXPECT_EQ(next_lamport_v2(board).error(), "The shared task-board version counter is exhausted.");
}

TEST(SyncValues, IntegerConversions) {
    EXPECT_EQ(*task_sync_i64(kMax, "key epoch"), static_cast<std::int64_t>(kMax));
    EXPECT_EQ(task_sync_i64(kMax + 1, "key epoch").error(), "A task has an invalid key epoch for encrypted sharing.");
    // 2^63 does not fit a signed 64-bit integer and gets another text than kMax + 1, which fits
    // but exceeds the limit.
    EXPECT_EQ(task_sync_i64(1ULL << 63, "key epoch").error(), "The decrypted task board has an invalid key epoch.");
    EXPECT_EQ(*task_sync_nonnegative_uint53(0, "sync cursor"), 0u);
    EXPECT_EQ(task_sync_nonnegative_uint53(-1, "sync cursor").error(),
              "A task has an invalid sync cursor for encrypted sharing.");
    EXPECT_EQ(task_u64(static_cast<std::int64_t>(kMax) + 1, "update time").error(),
              "A task has an invalid update time for encrypted sharing.");
}

}  // namespace
}  // namespace ravel::task_board_sync
