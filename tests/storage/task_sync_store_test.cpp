/*
 * Drives the shared-board store against a real database file and checks both the stored rows and
 * the exact refusal texts. A projection replacement writes the board binding, its tasks and its
 * reconstruction state together; remote operations go through the inbox journal and the cursor,
 * local ones through the outbox. The sample builders agree with one another on project,
 * generation, key epoch and sequence, so a test changes one field to reach one refusal. Most
 * sequences need a replacement first, because the later calls compare themselves with the stored
 * binding and state.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/shared_task_boards.h"
#include "storage/task_sync_store.h"
#include "store_fixture.h"
#include "task_sync/rules/asset_refs.h"

namespace ravel::test {
namespace {

using TaskSyncStore = StoreFixture;

// A valid attachment id: 32 zero bytes in unpadded base64url.
std::string const kAssetA(43, 'A');

// The numbers here are what the other samples must match: generation 2 and key epoch 2 for
// operations, and sequence 5 for the high water of a reconstruction state. Changing one of them
// alone turns the valid calls below into refusals.
SharedTaskBoard board(std::string state = "active") {
    SharedTaskBoard b;
    b.shared_project_id = "sp";
    b.board_path = "/board";
    b.role = "owner";
    b.state = std::move(state);
    b.membership_generation = 2;
    b.key_epoch = 2;
    b.last_server_sequence = 5;
    b.created_at = 100;
    b.updated_at = 100;
    return b;
}

// The default path equals the board_path of board(). A replacement refuses a task with another
// path, so other paths serve only for unrelated local tasks or for that refusal.
ProjectTask task(std::string id, std::string path = "/board") {
    ProjectTask t;
    t.id = std::move(id);
    t.project_path = std::move(path);
    t.title = "t";
    t.status = "todo";
    t.created_at = 1;
    t.updated_at = 1;
    return t;
}

// The three 2s cover generation, key epoch and schema version, and the final "[]" is an empty list
// of asset references. The actor sequence may stay 0 for operations that are only validated or
// journaled in the inbox; those queued successfully in the outbox are given distinct numbers.
TaskSyncOperation op(std::string id, std::int64_t actor_sequence = 0) {
    return {"sp", std::move(id), "dev", actor_sequence, 2, 2, 2, "task.create", "c", "h", "s", "[]"};
}

// The 5 is the high water and has to equal last_server_sequence of the board it is stored with.
// The canonical text is also the token a later local edit must present to show which state it was
// computed from.
TaskSyncReconstructionState reconstruction(std::string canonical = "state-1") {
    return {"sp", std::move(canonical), 5, 2, 2, 100};
}

// Reads the first column of the first row, so the query must return one, as COUNT(*) does. The
// guard is declared before the statement and therefore outlives it, which keeps the connection
// locked until the statement is gone.
std::int64_t count(StoreFixture& f, std::string const& sql) {
    auto g = f.db->lock();
    auto stmt = g->conn().prepare(sql);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->step());
    return stmt->column_int64(0);
}

// 43 base64url characters carry 258 bits and 32 bytes need 256, so the last two bits must be zero.
// A final E is 000100 and passes, while a final B is 000001 and fails. Lists must also ascend
// strictly: a swapped pair and a repeated id are both refused, and so are padding and the + of the
// ordinary base64 alphabet.
TEST(TaskSyncAssetRefs, AcceptOnlyAscendingCanonical32ByteIds) {
    std::string const b = std::string(42, 'A') + "E";
    struct Case {
        std::vector<std::string> ids;
        bool ok;
    } const cases[] = {
        {{}, true},
        {{kAssetA, b}, true},
        {{b, kAssetA}, false},
        {{kAssetA, kAssetA}, false},
        {{std::string(42, 'A') + "B"}, false},  // bits beyond the 32nd byte
        {{std::string(42, 'A')}, false},
        {{kAssetA + "="}, false},
        {{std::string(42, 'A') + "+"}, false},
        {std::vector<std::string>(257, kAssetA), false},
    };
    for (auto const& c : cases) EXPECT_EQ(task_sync_v2::validate_asset_refs(c.ids).has_value(), c.ok);
}

TEST_F(TaskSyncStore, BindingsOfOtherProtocolsAreNeverStoredOrListed) {
    auto old = board();
    // Only the schema version differs from a valid board, so each of the three refusals below
    // rests on it alone, including the one for removing a binding.
    old.schema_version = 3;
    EXPECT_EQ(error_of(upsert_shared_task_board(*db, old)),
              "Database error: Only task-sync-v2 shared boards can be stored locally.");
    EXPECT_EQ(error_of(replace_shared_task_board_projection(*db, old, {})),
              "Database error: Only task-sync-v2 shared boards can be stored locally.");
    EXPECT_EQ(error_of(delete_owner_shared_task_board_binding(*db, old)),
              "Database error: Only task-sync-v2 shared boards can be stored locally.");

    struct Case {
        char const* state;
        bool managed;
    } const states[] = {{"key_pending", true}, {"active", true}, {"paused", true}, {"left", false}, {"revoked", false}};
    // Each round writes the same project id, so the binding is updated in place. That is why the
    // list further down holds one board, in the last state written, revoked.
    for (auto const& c : states) {
        expect_ok(upsert_shared_task_board(*db, board(c.state)));
        EXPECT_EQ(value_of(is_task_board_sync_managed(*db, "/board")), c.managed) << c.state;
    }
    // A blank path is answered with false and not with an error.
    EXPECT_FALSE(value_of(is_task_board_sync_managed(*db, "   ")));
    // Plain SQL goes around the check in the store to plant a row of the older protocol. Its state
    // is active, so only the protocol can be what keeps it out of the list and makes /v1
    // unmanaged.
    exec("INSERT INTO shared_task_boards (shared_project_id, board_path, role, state, protocol_version, created_at, "
         "updated_at) VALUES ('v1', '/v1', 'editor', 'active', 'task-sync-v1', 1, 1)");
    auto boards = value_of(list_shared_task_boards(*db));
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].state, "revoked");
    EXPECT_EQ(boards[0].created_at, 100);
    EXPECT_FALSE(value_of(is_task_board_sync_managed(*db, "/v1")));
}

TEST_F(TaskSyncStore, ProjectionReplacementKeepsDeviceLocalFieldsAndRollsBackWhole) {
    auto local = task("t1");
    // The session id exists only on this device. The incoming t1 does not carry it, so the
    // replacement has to take it over from the old row before that row is lost.
    local.completed_session_id = "session-here";
    expect_ok(upsert_project_task(*db, local));
    expect_ok(upsert_project_task(*db, task("other", "/elsewhere")));
    // The replacement is limited to tasks under /board; the task under /elsewhere must survive it,
    // and its id is needed for the conflict below.
    expect_ok(replace_shared_task_board_projection_with_reconstruction(*db, board(), {task("t1"), task("t2")},
                                                                       reconstruction()));
    EXPECT_EQ(value_of(get_project_task(*db, "t1"))->completed_session_id, "session-here");
    EXPECT_EQ(value_of(list_project_tasks(*db, "/board")).size(), 2u);
    EXPECT_EQ(value_of(task_sync_reconstruction_state(*db, "sp")), reconstruction());

    // A conflicting task id fails the replacement: tasks, binding and state stay.
    auto renamed = board();
    // The new title makes a partial write visible: if the binding were saved before the tasks
    // failed, the title would no longer be empty.
    renamed.board_title = "new title";
    EXPECT_EQ(error_of(replace_shared_task_board_projection(*db, renamed, {task("t3"), task("other")})),
              "Database error: A shared-board task id conflicts with a task in another local project.");
    // Two tasks with one id fail at the insert, after the old rows were deleted.
    EXPECT_TRUE(error_of(replace_shared_task_board_projection(*db, renamed, {task("t9"), task("t9")}))
                    .starts_with("Database error: Insert shared-board projection task: "));
    // After both failures the board still has t1 and t2 and not t3 or t9, which shows that the
    // deletion of the old rows was undone as well.
    EXPECT_EQ(value_of(list_project_tasks(*db, "/board")).size(), 2u);
    EXPECT_EQ(value_of(list_shared_task_boards(*db))[0].board_title, "");
    EXPECT_TRUE(value_of(task_sync_reconstruction_state(*db, "sp")));
    EXPECT_EQ(error_of(replace_shared_task_board_projection(*db, board(), {task("x", "/wrong")})),
              "Database error: Shared-board projection task has an unexpected local path.");

    // The plain replacement clears the state; an empty list clears the board only.
    expect_ok(replace_shared_task_board_projection(*db, board("left"), {}));
    // With the empty list all tasks of this board go, while the other project keeps its one task.
    EXPECT_TRUE(value_of(list_project_tasks(*db, "/board")).empty());
    EXPECT_EQ(value_of(list_project_tasks(*db, "/elsewhere")).size(), 1u);
    EXPECT_FALSE(value_of(task_sync_reconstruction_state(*db, "sp")));
}

TEST_F(TaskSyncStore, ReplacementVariantsCheckTheirMetadataFirst) {
    auto stale = reconstruction();
    // High water 4 against the board's sequence 5: the state would describe a different point in
    // the history than the binding.
    stale.high_water = 4;
    EXPECT_EQ(error_of(replace_shared_task_board_projection_with_reconstruction(*db, board(), {}, stale)),
              "Database error: Task-sync reconstruction metadata does not match the shared board binding.");
    auto empty = reconstruction("");
    EXPECT_EQ(error_of(replace_shared_task_board_projection_with_reconstruction(*db, board(), {}, empty)),
              "Database error: Task-sync reconstruction metadata is invalid.");
    // The state and the board agree here, but the list of operations is empty. A local edit must
    // queue at least one operation, or the change would stay on this device without being sent.
    EXPECT_EQ(error_of(replace_shared_task_board_projection_with_reconstruction_and_queue_outbox(
                  *db, board(), {}, reconstruction(), {}, 1, "state-1")),
              "Database error: Task-sync local mutation does not match the shared board binding.");
    auto foreign = op("o1");
    // Key epoch 3 against the board's 2. An operation is queued only if it belongs to the epoch of
    // the binding it is stored with.
    foreign.key_epoch = 3;
    EXPECT_EQ(error_of(replace_shared_task_board_projection_with_reconstruction_and_queue_outbox(
                  *db, board(), {}, reconstruction(), {foreign}, 1, "state-1")),
              "Database error: Task-sync outbox operation does not match the shared board binding.");
    // No stored state yet: the local edit is refused as a whole.
    EXPECT_EQ(error_of(replace_shared_task_board_projection_with_reconstruction_and_queue_outbox(
                  *db, board(), {task("t1")}, reconstruction(), {op("o1")}, 1, "state-1")),
              "Database error: The shared task board changed locally; refresh it and retry the edit.");
    // The refused edit included a valid operation, so an empty outbox shows that it was not queued
    // apart from the projection.
    EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM task_sync_outbox"), 0);

    // Stores state-1, which the next edit names as its starting point in the last argument. That
    // edit then stores state-2 and queues both operations in the same step, so a second edit based
    // on state-1 no longer matches.
    expect_ok(replace_shared_task_board_projection_with_reconstruction(*db, board(), {}, reconstruction()));
    expect_ok(replace_shared_task_board_projection_with_reconstruction_and_queue_outbox(
        *db, board(), {task("t1")}, reconstruction("state-2"), {op("o1", 1), op("o2", 2)}, 50, "state-1"));
    auto pending = value_of(list_pending_task_sync_outbox(*db, "sp", 100));
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].operation_id, "o1");
    // The stored state moved on: the same edit computed from state-1 is refused.
    EXPECT_EQ(error_of(replace_shared_task_board_projection_with_reconstruction_and_queue_outbox(
                  *db, board(), {}, reconstruction("state-3"), {op("o3", 3)}, 60, "state-1")),
              "Database error: The shared task board changed locally; refresh it and retry the edit.");
}

TEST_F(TaskSyncStore, InboxApplicationMovesTheCursorWithTheProjection) {
    // Nothing has been downloaded yet, so applying through 5 would put the applied mark ahead of
    // the downloaded one.
    EXPECT_EQ(error_of(replace_shared_task_board_projection_with_reconstruction_and_apply_inbox(
                  *db, board(), {}, reconstruction(), 5, 10)),
              "Database error: Task-sync inbox apply cursor is invalid.");
    // Six operations are journaled and the downloaded mark is moved to 6, but only 5 are applied
    // below. The gap shows that the call stops at the sequence it is given.
    for (std::int64_t s = 1; s <= 6; ++s) expect_ok(journal_task_sync_inbox(*db, op("in-" + std::to_string(s)), s, 9));
    ASSERT_TRUE(advance_task_sync_cursor(*db, "sp", 6, std::nullopt, std::nullopt, 9));
    expect_ok(replace_shared_task_board_projection_with_reconstruction_and_apply_inbox(*db, board(), {task("t")},
                                                                                      reconstruction(), 5, 10));
    auto cursor = value_of(task_sync_cursor(*db, "sp"));
    // Downloaded stays at 6, applied becomes 5, acknowledged is still 0, and the time is the 10
    // passed to the call. Operation 6 remains pending.
    EXPECT_EQ(cursor, (TaskSyncCursor{"sp", 6, 5, 0, 10}));
    auto pending = value_of(list_pending_task_sync_inbox(*db, "sp", 10));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].first, 6);
}

// A board rebuilt from a snapshot at 5 restarts its journal there, whatever
// an earlier bootstrap or pull had downloaded, applied or acknowledged.
TEST_F(TaskSyncStore, ABoardFromASnapshotRestartsItsJournalAtTheSnapshot) {
    // The downloaded and applied marks both become 5, whether they were above or below it. The
    // acknowledged mark is only lowered, to the smaller of its old value and 5: 7 becomes 5, while
    // 2 and 1 stay.
    struct Case {
        char const* name;
        std::optional<TaskSyncCursor> before;  ///< rows 1..downloaded journaled, those up to applied applied
        std::optional<TaskSyncCursor> after;   ///< none: no cursor row
    } const cases[] = {
        {"a first bootstrap", std::nullopt, TaskSyncCursor{"sp", 5, 5, 0, 100}},
        {"applied beyond the snapshot", TaskSyncCursor{"sp", 7, 7, 7, 9}, TaskSyncCursor{"sp", 5, 5, 5, 100}},
        {"downloaded beyond it, applied short of it", TaskSyncCursor{"sp", 7, 3, 2, 9},
         TaskSyncCursor{"sp", 5, 5, 2, 100}},
        {"short of the snapshot", TaskSyncCursor{"sp", 2, 2, 1, 9}, TaskSyncCursor{"sp", 5, 5, 1, 100}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so journal, cursor and state left by the previous case are
        // removed first. The binding stays and is overwritten by the replacement.
        exec("DELETE FROM task_sync_inbox; DELETE FROM task_sync_cursors; DELETE FROM task_sync_reconstruction_state");
        if (c.before) {
            for (std::int64_t s = 1; s <= c.before->downloaded_high_water; ++s)
                expect_ok(journal_task_sync_inbox(*db, op("in-" + std::to_string(s)), s, 9));
            // Sets the row states directly to match the cursor written next. In the third case
            // rows 1 to 3 are applied and rows 4 to 7 still wait.
            exec(fmt::format("UPDATE task_sync_inbox SET state = 'applied' WHERE server_sequence <= {}",
                             c.before->applied_high_water));
            ASSERT_TRUE(advance_task_sync_cursor(*db, "sp", c.before->downloaded_high_water,
                                                 c.before->applied_high_water, c.before->acknowledged_high_water, 9));
        }
        expect_ok(replace_shared_task_board_projection_from_snapshot(*db, board(), {task("t")}, reconstruction()));
        EXPECT_EQ(value_of(task_sync_cursor(*db, "sp")), c.after.value_or(TaskSyncCursor{"sp", 0, 0, 0, 0}));
        EXPECT_TRUE(value_of(list_pending_task_sync_inbox(*db, "sp", 100)).empty()) << "nothing up to 5 is left to apply";
        EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM task_sync_inbox WHERE server_sequence > 5"), 0);
        // Rows up to the snapshot are kept and later ones dropped. Seven journaled rows leave 5,
        // two leave 2, and a first bootstrap leaves 0, since no rows are made up to fill the gap.
        EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM task_sync_inbox"),
                  std::min<std::int64_t>(5, c.before ? c.before->downloaded_high_water : 0));
        EXPECT_EQ(value_of(task_sync_reconstruction_state(*db, "sp")), reconstruction());
        // The operations after the snapshot can be journaled and applied again.
        expect_ok(journal_task_sync_inbox(*db, op("in-6"), 6, 101));
        ASSERT_TRUE(advance_task_sync_cursor(*db, "sp", 6, std::nullopt, std::nullopt, 101));
        // Board sequence and high water are raised to 6 together, because the replacement refuses
        // a pair that differs.
        auto next = board();
        next.last_server_sequence = 6;
        auto state = reconstruction("state-6");
        state.high_water = 6;
        expect_ok(replace_shared_task_board_projection_with_reconstruction_and_apply_inbox(*db, next, {}, state, 6, 102));
        EXPECT_EQ(value_of(task_sync_cursor(*db, "sp")).applied_high_water, 6);
    }

    // A board that never had operations records no cursor.
    exec("DELETE FROM task_sync_inbox; DELETE FROM task_sync_cursors");
    // Sequence and high water are both 0, so the pair still matches and the call succeeds without
    // a cursor row.
    auto empty = board();
    empty.last_server_sequence = 0;
    auto at_zero = reconstruction();
    at_zero.high_water = 0;
    expect_ok(replace_shared_task_board_projection_from_snapshot(*db, empty, {}, at_zero));
    EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM task_sync_cursors"), 0);
    auto stale = reconstruction();
    stale.high_water = 4;
    EXPECT_EQ(error_of(replace_shared_task_board_projection_from_snapshot(*db, board(), {}, stale)),
              "Database error: Task-sync reconstruction metadata does not match the shared board binding.");
}

TEST_F(TaskSyncStore, InboxJournalAcceptsExactRepeatsOnly) {
    // Server sequences start at 1, so 0 is refused before anything is stored.
    EXPECT_EQ(error_of(journal_task_sync_inbox(*db, op("a"), 0, 1)), "Database error: Task-sync inbox sequence is invalid.");
    // A repeat must match in both sequence and operation id. The second call differs only in its
    // time and is accepted without a new row; another id at 7, or the same id at 8, is a conflict.
    expect_ok(journal_task_sync_inbox(*db, op("a"), 7, 1));
    expect_ok(journal_task_sync_inbox(*db, op("a"), 7, 2));
    EXPECT_EQ(error_of(journal_task_sync_inbox(*db, op("b"), 7, 1)),
              "Database error: Task-sync inbox sequence conflicts with durable state.");
    EXPECT_EQ(error_of(journal_task_sync_inbox(*db, op("a"), 8, 1)),
              "Database error: Task-sync inbox operation id conflicts with durable state.");
    EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM task_sync_inbox"), 1);

    struct Shell {
        char const* name;
        TaskSyncOperation op;
        char const* error;
    };
    // Starts from a valid operation and applies one change, so each case below fails for the field
    // it names.
    auto with = [](auto change) {
        auto o = op("x");
        change(o);
        return o;
    };
    Shell const shells[] = {
        {"class", with([](auto& o) { o.operation_class = "task.move"; }), "Task-sync operation shell is invalid."},
        {"schema", with([](auto& o) { o.schema_version = 1; }), "Task-sync operation shell is invalid."},
        {"signature", with([](auto& o) { o.signature = ""; }), "Task-sync operation shell is invalid."},
        {"generation", with([](auto& o) { o.membership_generation = 0; }), "Task-sync operation shell is invalid."},
        {"assets object", with([](auto& o) { o.asset_refs_json = "{}"; }),
         "Task-sync operation asset references are invalid."},
        {"asset id", with([](auto& o) { o.asset_refs_json = "[\"short\"]"; }),
         "Task-sync-v2 plaintext does not satisfy the closed collaboration schema."},
    };
    for (auto const& s : shells)
        EXPECT_EQ(error_of(validate_task_sync_operation(s.op)), std::string("Database error: ") + s.error) << s.name;
    // One well-formed id in a JSON array passes, which shows that the two asset cases above fail
    // on their content and not because references are present.
    auto asset = op("y");
    asset.asset_refs_json = "[\"" + kAssetA + "\"]";
    expect_ok(validate_task_sync_operation(asset));

    // A request must ask for 1 to 100 rows: 0 and 101 are refused, and 100 is still allowed.
    EXPECT_EQ(error_of(list_pending_task_sync_inbox(*db, "sp", 0)),
              "Database error: Task-sync inbox request is outside its protocol bounds.");
    EXPECT_EQ(error_of(list_pending_task_sync_outbox(*db, "sp", 101)),
              "Database error: Task-sync outbox request is outside its protocol bounds.");
    EXPECT_EQ(error_of(list_pending_task_sync_inbox(*db, "sp", 100)), "<ok>");
}

TEST_F(TaskSyncStore, OutboxReceiptsRotationAndActorSequences) {
    expect_ok(replace_shared_task_board_projection_with_reconstruction(*db, board(), {}, reconstruction()));
    // This row belongs to generation 1 and epoch 1 while the board is at 2. It is inserted after
    // the replacement above, which would otherwise have retired it. The queuing call that follows
    // leaves it pending.
    exec("INSERT INTO task_sync_outbox (operation_id, shared_project_id, actor_device_id, actor_sequence, "
         "membership_generation, key_epoch, schema_version, operation_class, ciphertext, ciphertext_hash, signature, "
         "state, created_at, updated_at) VALUES ('old', 'sp', 'dev', 9, 1, 1, 2, 'task.create', 'c', 'h', 's', "
         "'pending', 1, 1)");
    expect_ok(replace_shared_task_board_projection_with_reconstruction_and_queue_outbox(
        *db, board(), {}, reconstruction("state-2"), {op("new", 10)}, 5, "state-1"));

    // Acceptance can be repeated with the same server sequence, so a receipt delivered twice does
    // no harm. A different sequence for an accepted operation is a conflict, and an unknown
    // operation gets the same error.
    expect_ok(accept_task_sync_outbox_operation(*db, "new", 11, 6));
    expect_ok(accept_task_sync_outbox_operation(*db, "new", 11, 7));
    EXPECT_EQ(error_of(accept_task_sync_outbox_operation(*db, "new", 12, 7)),
              "Database error: Task-sync outbox acceptance conflicts with durable state.");
    EXPECT_EQ(error_of(accept_task_sync_outbox_operation(*db, "unknown", 12, 7)),
              "Database error: Task-sync outbox acceptance conflicts with durable state.");

    // The generation and epoch passed in must be those of the stored board, and 3 is not its
    // generation. With 2 and 2 the call retires one operation, the old one; the accepted one is
    // current and is not counted.
    EXPECT_EQ(error_of(reject_superseded_task_sync_outbox_operations(*db, "sp", 3, 2, 8)),
              "Database error: Task-sync rotation has invalid board state.");
    EXPECT_EQ(value_of(reject_superseded_task_sync_outbox_operations(*db, "sp", 2, 2, 8)), 1);
    EXPECT_EQ(error_of(accept_task_sync_outbox_operation(*db, "old", 12, 9)),
              "Database error: Task-sync outbox acceptance conflicts with durable state.");

    // The outbox's own maximum (10) counts as well as the stored next number.
    EXPECT_EQ(value_of(reserve_task_sync_actor_sequences(*db, "sp", "dev", 3)), (std::vector<std::int64_t>{11, 12, 13}));
    // No operation was queued with 11 to 13, yet the next number is 14: reserved numbers are used
    // up even if nothing is sent with them. Each device has its own count, so a new one starts at
    // 1.
    EXPECT_EQ(value_of(reserve_task_sync_actor_sequences(*db, "sp", "dev", 1)), (std::vector<std::int64_t>{14}));
    EXPECT_EQ(value_of(reserve_task_sync_actor_sequences(*db, "sp", "fresh", 2)), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(error_of(reserve_task_sync_actor_sequences(*db, "sp", "dev", 10001)),
              "Database error: Task-sync actor sequence reservation is invalid.");
}

// A binding stored at a new generation and key epoch (an editor given the
// rotated key) retires what was queued under the old key, which the service
// can never accept; what was queued under the current one stays pending.
TEST_F(TaskSyncStore, ABindingAtANewEpochRetiresTheOperationsOfTheOldOne) {
    expect_ok(replace_shared_task_board_projection_with_reconstruction(*db, board(), {}, reconstruction()));
    // Inserted after the first replacement so that it is still pending when the last one runs. Its
    // generation and epoch are 1, those of the board 2.
    exec("INSERT INTO task_sync_outbox (operation_id, shared_project_id, actor_device_id, actor_sequence, "
         "membership_generation, key_epoch, schema_version, operation_class, ciphertext, ciphertext_hash, signature, "
         "state, created_at, updated_at) VALUES ('sealed-under-1', 'sp', 'dev', 1, 1, 1, 2, 'task.create', 'c', 'h', "
         "'s', 'pending', 1, 1)");
    expect_ok(replace_shared_task_board_projection_with_reconstruction_and_queue_outbox(
        *db, board(), {}, reconstruction("state-2"), {op("sealed-under-2", 2)}, 5, "state-1"));
    // The binding is unchanged in its numbers, but storing it again is enough to retire rows of an
    // older epoch. Their update time becomes 100, the time carried by the samples, in place of the
    // 1 they were inserted with.
    expect_ok(replace_shared_task_board_projection_with_reconstruction(*db, board(), {}, reconstruction("state-3")));
    EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM task_sync_outbox WHERE operation_id = 'sealed-under-1' AND state = "
                           "'rejected' AND rejection_code = 'epoch_rotated' AND updated_at = 100"),
              1);
    auto pending = value_of(list_pending_task_sync_outbox(*db, "sp", 10));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].operation_id, "sealed-under-2");
}

TEST_F(TaskSyncStore, CursorsOnlyMoveForward) {
    EXPECT_EQ(error_of(task_sync_cursor(*db, "")), "Database error: Task-sync project id is empty.");
    // A project without a cursor reads as all zeros, and the count below shows that reading does
    // not create the row.
    EXPECT_EQ(value_of(task_sync_cursor(*db, "sp")), (TaskSyncCursor{"sp", 0, 0, 0, 0}));
    EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM task_sync_cursors"), 0);
    ASSERT_TRUE(advance_task_sync_cursor(*db, "sp", 10, 8, 5, 1));
    // The marks must keep the order acknowledged, applied, downloaded, and none may fall. From 10,
    // 8 and 5, a download of 9 goes back, applied 11 passes the download, acknowledged 9 passes
    // applied 8, and acknowledged 4 falls below 5. An absent value leaves its mark as stored.
    struct Case {
        std::int64_t downloaded;
        std::optional<std::int64_t> applied, acknowledged;
        char const* error;
    } const refusals[] = {
        {9, std::nullopt, std::nullopt, "Task-sync cursor cannot move backwards."},
        {10, 11, std::nullopt, "Task-sync applied cursor is invalid."},
        {10, std::nullopt, 9, "Task-sync acknowledgement cursor is invalid."},
        {10, std::nullopt, 4, "Task-sync acknowledgement cursor is invalid."},
    };
    for (auto const& c : refusals)
        EXPECT_EQ(error_of(advance_task_sync_cursor(*db, "sp", c.downloaded, c.applied, c.acknowledged, 2)),
                  std::string("Database error: ") + c.error);
    // Applied 12 would be too high for the stored download of 10, but the new download mark of 12
    // in the same call is what it is measured against.
    EXPECT_EQ(value_of(advance_task_sync_cursor(*db, "sp", 12, 12, 9, 3)), (TaskSyncCursor{"sp", 12, 12, 9, 3}));
    EXPECT_EQ(value_of(record_task_sync_acknowledged_high_water(*db, "sp", 12, 4)), (TaskSyncCursor{"sp", 12, 12, 12, 4}));
    // Acknowledging up to the applied mark of 12 was allowed; 13 goes beyond it.
    EXPECT_EQ(error_of(record_task_sync_acknowledged_high_water(*db, "sp", 13, 5)),
              "Database error: Task-sync acknowledgement cursor is invalid.");
}

TEST_F(TaskSyncStore, UnsharingRemovesTheBindingAndJournalButKeepsTasks) {
    expect_ok(replace_shared_task_board_projection_with_reconstruction(*db, board(), {task("t")}, reconstruction()));
    expect_ok(journal_task_sync_inbox(*db, op("in"), 1, 1));
    auto editor = board();
    // Only the role differs from the stored binding, and the call refuses it before removing
    // anything, so the owner's call below still finds its row.
    editor.role = "editor";
    EXPECT_EQ(error_of(delete_owner_shared_task_board_binding(*db, editor)),
              "Database error: Only an owner binding can be removed after unsharing.");
    expect_ok(delete_owner_shared_task_board_binding(*db, board()));
    // The binding is already gone, so the second removal reports a change and does not pass as a
    // success.
    EXPECT_EQ(error_of(delete_owner_shared_task_board_binding(*db, board())),
              "Database error: The local owner board binding changed before unsharing could finish.");
    // The tasks remain as ordinary local ones, while the inbox rows and the reconstruction state
    // go with the binding.
    EXPECT_EQ(value_of(list_project_tasks(*db, "/board")).size(), 1u);
    EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM task_sync_inbox"), 0);
    EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM task_sync_reconstruction_state"), 0);
    EXPECT_TRUE(value_of(list_shared_task_boards(*db)).empty());
}

}  // namespace
}  // namespace ravel::test
