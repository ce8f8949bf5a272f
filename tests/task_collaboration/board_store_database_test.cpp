/*
 * Runs the database-backed board store against a real database file in a temporary folder. Rows
 * are inserted with plain SQL, then read or changed through the store, and the outbox is finally
 * read back with SQL. This checks the store against the actual table columns and not only against
 * its own writes.
 */
#include "task_collaboration/board_store.h"

#include <gtest/gtest.h>

#include "storage/database.h"
#include "support/temp_dir.h"

namespace ravel::task_collaboration {
namespace {

constexpr char kDbShare[] = "6d3c1f2a-8b7e-4d5c-9e1f-0a2b3c4d5e6f";

struct DatabaseStoreFixture {
    // Declared first so that it is destroyed last, after the store and the database that use it.
    test::TempDir dir;
    std::shared_ptr<Database> db = *Database::open((dir / "ravelthorn.db").string());
    DatabaseSharedBoardStore store{*db};

    void run(std::string const& sql) {
        auto guard = db->lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->conn().execute_batch(sql));
    }
    void outbox(std::string const& id, int generation, int epoch, std::string const& state = "pending") {
        // The actor sequence is the length of the id, so "old" gets 3, "current" 7 and
        // "old-accepted" 12; ids of equal length would share one.
        run("INSERT INTO task_sync_outbox (operation_id, shared_project_id, actor_device_id, actor_sequence, "
            "membership_generation, key_epoch, schema_version, operation_class, ciphertext, ciphertext_hash, signature, "
            "state, created_at, updated_at) VALUES ('" + id + "', '" + kDbShare + "', 'd', " + std::to_string(id.size()) +
            ", " + std::to_string(generation) + ", " + std::to_string(epoch) + ", 2, 'task.create', 'c', 'h', 's', '" + state +
            "', 1, 1)");
    }
};

TEST(DatabaseSharedBoardStore, ReadsTheBindingAndRetiresOnlyOlderPendingOperations) {
    DatabaseStoreFixture f;
    EXPECT_FALSE(*f.store.local_board_for_share(kDbShare));
    EXPECT_FALSE(*f.store.task_sync_reconstruction_state(kDbShare));
    f.run(std::string("INSERT INTO shared_task_boards (shared_project_id, board_path, role, state, membership_generation, "
                      "key_epoch, last_server_sequence, created_at, updated_at) VALUES ('") +
          kDbShare + "', '/p', 'owner', 'active', 3, 3, 7, 1, 2)");
    auto board = f.store.local_board_for_share(kDbShare);
    ASSERT_TRUE(board && *board);
    EXPECT_EQ((*board)->role, "owner");
    EXPECT_EQ((*board)->key_epoch, 3);
    EXPECT_EQ((*board)->last_server_sequence, 7);
    // The insert above names no protocol version.
    EXPECT_EQ((*board)->protocol_version, "task-sync-v2");
    EXPECT_TRUE(validate_board(**board));

    f.outbox("old", 2, 2);
    f.outbox("current", 3, 3);
    f.outbox("old-accepted", 2, 2, "accepted");
    // Only "old" counts: "current" already has generation and epoch 3, and "old-accepted" is no
    // longer pending.
    EXPECT_EQ(*f.store.reject_superseded_task_sync_outbox_operations(kDbShare, 3, 3, 99), 1);
    auto guard = f.db->lock();
    auto stmt = guard->conn().prepare(
        "SELECT operation_id, state, rejection_code FROM task_sync_outbox ORDER BY operation_id");
    ASSERT_TRUE(stmt);
    std::vector<std::string> rows;
    // An operation without a rejection code yields empty text, hence the trailing slash.
    while (*stmt->step())
        rows.push_back(stmt->column_text(0) + "/" + stmt->column_text(1) + "/" + stmt->column_text(2));
    EXPECT_EQ(rows, (std::vector<std::string>{"current/pending/", "old/rejected/epoch_rotated", "old-accepted/accepted/"}));
}

}  // namespace
}  // namespace ravel::task_collaboration
