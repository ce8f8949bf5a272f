// The local mutation road: the stored reconstruction read back, one
// operation sealed, signed and applied, its outbox record checked as the
// upload checks it, the append receipt, and the all-or-nothing persist.
#include <gtest/gtest.h>

#include <functional>

#include "core/random.h"
#include "crypto/curve25519.h"
#include "storage/database.h"
#include "storage/task_sync_store.h"
#include "support/temp_dir.h"
#include "task_board_sync/board_builder.h"
#include "task_board_sync/outbox_upload.h"
#include "task_board_sync/positions.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync {
namespace {

using namespace testing;

// A position change of task n, built against the context's state.
task_sync::TaskSyncV2Event move_event(SharedTaskMutationContextV2 const& context,
                                      task_sync::TaskSyncV2BoardState const& state, int n, std::string position,
                                      std::uint64_t actor_seq = 1) {
    // The id is made first because the field stamps and the event itself must both carry it.
    auto op_id = uuid_v4();
    // The clock comes from the state passed in, not from the context. An event built after an
    // earlier one was applied to that state therefore gets a later version.
    auto clock = next_lamport_v2(state).value();
    auto task = state.tasks.at(task_id(n));
    task.task.position = std::move(position);
    task.task.updated_at = 500;
    // Both fields get the same clock, device and operation id. The names are the record's field
    // names ("updatedAt"), not the C++ member names, and must be the same ones as in the
    // changed-field list below.
    task = stamped_fields(task, {"position", "updatedAt"}, clock, context.device_id, op_id);
    return local_task_v2_event(context, context.device_id, op_id, actor_seq, "task.position.set", task,
                               ordered_changed_fields({"position", "updatedAt"}), std::nullopt)
        .value();
}

// The row stores its share id and numbers in columns beside the canonical text. Decoding has to
// compare the two, so each case alters one column, or the text, and expects a refusal.
TEST(LocalMutation, TheStoredReconstructionReadsBackAndIsChecked) {
    auto context = board_context(3);
    // Filled by position, so the order of the values matters. The numbers must agree with those
    // held inside the canonical text.
    TaskSyncReconstructionState row{kBoardShare, context.canonical_state, 0, 1, 1, 100};
    EXPECT_EQ(decode_local_reconstruction_state_v2(row, kBoardDevice), context.state);

    // Negative numbers each have a message of their own. Values that are well formed but disagree
    // with the text share one general message, as does a text with a single trailing space: it
    // must be the canonical encoding byte for byte.
    struct Case {
        char const* name;
        std::function<void(TaskSyncReconstructionState&)> change;
        std::string expected;
    } const cases[] = {
        {"negative high water", [](auto& r) { r.high_water = -1; }, "The local task-sync reconstruction cursor is invalid."},
        {"negative generation", [](auto& r) { r.membership_generation = -1; },
         "The local task-sync reconstruction generation is invalid."},
        {"negative epoch", [](auto& r) { r.key_epoch = -1; }, "The local task-sync reconstruction key epoch is invalid."},
        {"other high water than the text", [](auto& r) { r.high_water = 4; },
         "The local task-sync-v2 reconstruction state is invalid."},
        {"other board", [](auto& r) { r.shared_project_id = "33333333-3333-4333-8333-333333333333"; },
         "The local task-sync-v2 reconstruction state is invalid."},
        {"not canonical", [](auto& r) { r.canonical_state += " "; },
         "The local task-sync-v2 reconstruction state is invalid."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy keeps the cases independent and leaves the row intact for the checks after
        // the loop.
        auto changed = row;
        c.change(changed);
        auto decoded = decode_local_reconstruction_state_v2(changed, kBoardDevice);
        // Stops here on an unexpected success, because the next line reads the error.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.expected);
    }

    // Without a stored row there is no state to build an edit on, which is reported differently
    // from a row that is out of date.
    auto board = shared_board();
    EXPECT_EQ(verified_board_state(board, std::nullopt, kBoardDevice).error(),
              "This shared task board has no verified local synchronization state. Reconnect it before editing tasks.");
    // The board now knows server sequence 2 while the row still has high water 0. The row itself
    // is valid, but it is behind the board.
    board.last_server_sequence = 2;
    EXPECT_EQ(verified_board_state(board, row, kBoardDevice).error(),
              "This shared task board needs a current synchronized state before editing tasks.");
}

// Follows one operation from sealing to the upload check and back to the event it was made from,
// then shows that it cannot be applied a second time.
TEST(LocalMutation, ASealedOperationOpensAndVerifiesAndAppliesOnce) {
    auto context = board_context(2);
    // Sealing changes this copy in place. The context keeps the state it started with.
    auto working = context.state;
    // Read before anything is applied, so that the check below can show that one operation moves
    // the clock on by exactly one.
    auto first_version = next_lamport_v2(working).value();
    auto event = move_event(context, working, 1, "!first");
    auto shell = seal_and_apply_local_task_v2_event(context, working, event);
    ASSERT_TRUE(shell) << shell.error();
    EXPECT_EQ(working.tasks.at(task_id(1)).task.position, "!first");
    EXPECT_EQ(next_lamport_v2(working).value(), first_version + 1);
    EXPECT_EQ(shell->asset_refs_json, "[]");
    // The sequence is the default of move_event, carried through into the outbox record.
    EXPECT_EQ(shell->actor_sequence, 1);

    // What the upload sends is the operation signed by this device.
    auto public_key = crypto::ed25519_public_key(context.signing_key).value();
    auto upload = outbox_v2_operation_to_upload(*shell, kBoardShare, kBoardDevice, public_key);
    ASSERT_TRUE(upload) << upload.error();
    // The header is rebuilt from the record alone. The frame opens only under the additional data
    // it was sealed with, so opening it also proves that the rebuilt header equals the one used
    // for sealing.
    auto header = v2_operation_header_from_local_shell(*shell).value();
    auto aad = task_sync::operation_aad(header).value();
    auto plain = task_sync::open_frame_kind(context.epoch_key, crypto::as_bytes(aad), shell->ciphertext,
                                            task_sync::FrameKind::Standard);
    ASSERT_TRUE(plain);
    auto opened = task_sync::decode_canonical_event(std::string(plain->begin(), plain->end()), header);
    ASSERT_TRUE(opened);
    // Equality with the original event shows that nothing was lost or reordered between encoding,
    // sealing, opening and decoding.
    EXPECT_EQ(*opened, event);

    // Once a later change wrote the same fields, the earlier operation is stale.
    ASSERT_TRUE(seal_and_apply_local_task_v2_event(context, working, move_event(context, working, 1, "!second")));
    // The event keeps the clock it was built with. If that was v, the second move wrote position
    // and updatedAt at v + 1, so applying v again would put an older value over a newer one.
    auto again = seal_and_apply_local_task_v2_event(context, working, event);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "The shared task mutation is stale against the local synchronized state.");
}

// Starts from one sealed record and spoils a single thing per case. The test before this one shows
// that an unspoiled record passes the same check.
TEST(LocalMutation, OnlyWholeOperationsOfThisBoardAndDeviceAreUploaded) {
    auto context = board_context(1);
    auto working = context.state;
    auto shell = seal_and_apply_local_task_v2_event(context, working, move_event(context, working, 0, "!x")).value();
    auto public_key = crypto::ed25519_public_key(context.signing_key).value();
    // The public half of a different signing key, which cannot verify a signature made with the
    // context's key.
    auto other_key = crypto::ed25519_public_key(crypto::Key32{1}).value();
    std::string const mismatch = "A queued task-sync-v2 operation does not match this shared board.";
    // The ciphertext case swaps one character for 'A', or for 'B' if it already was 'A', so the
    // text differs whatever sealing produced. It is refused as a mismatch, not as a failed
    // signature. The short signature is valid base64url but holds 63 bytes, where Ed25519 needs
    // 64.
    struct Case {
        char const* name;
        std::function<void(TaskSyncOperation&)> change;
        std::string expected;
        // Only the last case uses the other key. It leaves the record untouched, so nothing but
        // the signature check can refuse it.
        crypto::Key32 key;
    } const cases[] = {
        {"other board", [](auto& s) { s.shared_project_id = "33333333-3333-4333-8333-333333333333"; }, mismatch, public_key},
        {"other device", [](auto& s) { s.actor_device_id = "55555555-5555-4555-8555-555555555555"; }, mismatch, public_key},
        {"ciphertext changed", [](auto& s) { s.ciphertext[5] = s.ciphertext[5] == 'A' ? 'B' : 'A'; }, mismatch, public_key},
        {"short signature",
         [](auto& s) { s.signature = task_sync::encode_base64url(crypto::Bytes(63, 1)); },
         "A queued task-sync-v2 operation has an invalid signature.", public_key},
        {"asset references not a list", [](auto& s) { s.asset_refs_json = "{}"; },
         "The task-sync-v2 operation asset references are invalid.", public_key},
        {"schema out of range", [](auto& s) { s.schema_version = 256; }, "The task-sync schema is invalid.", public_key},
        {"negative sequence", [](auto& s) { s.actor_sequence = -1; }, "The task-sync operation sequence is invalid.",
         public_key},
        {"signed by another key", [](auto&) {}, std::string(task_sync::kSignatureVerificationFailed), other_key},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils its own copy, so an earlier change cannot be the reason for a later
        // refusal.
        auto changed = shell;
        c.change(changed);
        auto upload = outbox_v2_operation_to_upload(changed, kBoardShare, kBoardDevice, c.key);
        ASSERT_FALSE(upload);
        EXPECT_EQ(upload.error(), c.expected);
    }
}

// A receipt may list the operations in a different order from the upload. The check pairs them by
// id and returns the sequences in upload order.
TEST(LocalMutation, AnAppendReceiptMustAcceptExactlyTheBatch) {
    // A one-digit n completes the last group of the UUID.
    auto op = [](int n) { return "bbbbbbbb-0000-4000-8000-00000000000" + std::to_string(n); };
    // Only the ids are filled in, as the receipt is matched to the batch through them.
    std::vector<TaskSyncV2OperationUploadWire> uploaded(2);
    uploaded[0].op_id = op(1);
    uploaded[1].op_id = op(2);
    using Accepted = std::vector<TaskSyncOperationAcceptedWire>;
    // In "other order" the second operation got 7 and the first got 9, so the result is 9, 7; the
    // gap at 8 is accepted. The high water must equal the highest accepted sequence, which is why
    // 9 is refused when the highest is 8. "Not uploaded" and "repeated" have the right number of
    // entries, so only their ids can give them away.
    struct Case {
        char const* name;
        TaskSyncOperationsAppendedWire receipt;
        // Left empty where a refusal is expected. The loop chooses its checks by this, not by the
        // error text.
        std::optional<std::vector<std::uint64_t>> sequences;
        std::string error;
    } const cases[] = {
        {"in order", {Accepted{{op(1), 7}, {op(2), 8}}, 8}, std::vector<std::uint64_t>{7, 8}, ""},
        {"other order", {Accepted{{op(2), 7}, {op(1), 9}}, 9}, std::vector<std::uint64_t>{9, 7}, ""},
        {"one missing", {Accepted{{op(1), 7}}, 7}, {}, "Ravelthorn Cloud returned an incomplete task-sync-v2 append receipt."},
        {"sequence 0", {Accepted{{op(1), 0}, {op(2), 8}}, 8}, {}, "Task-sync server sequence is outside the uint53 range."},
        {"not uploaded", {Accepted{{op(1), 7}, {op(3), 8}}, 8}, {}, "Ravelthorn Cloud returned an invalid task-sync-v2 append receipt."},
        {"repeated", {Accepted{{op(1), 7}, {op(1), 8}}, 8}, {}, "Ravelthorn Cloud returned an invalid task-sync-v2 append receipt."},
        {"high water above", {Accepted{{op(1), 7}, {op(2), 8}}, 9}, {},
         "Ravelthorn Cloud returned an inconsistent task-sync-v2 append receipt."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = checked_append_receipt(uploaded, c.receipt);
        if (c.sequences) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, *c.sequences);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

// Saving compares the canonical text in the context with the stored one, and writes only if they
// are equal. The test tries a context that differs, checks that nothing was written, and then
// saves the same change with the right context.
TEST(LocalMutation, PersistingIsRefusedWhenTheBoardChangedMeanwhile) {
    test::TempDir dir;
    auto db = *Database::open((dir / "ravelthorn.db").string());
    auto context = board_context(2);
    TaskSyncReconstructionState row{kBoardShare, context.canonical_state, 0, 1, 1, 100};
    auto tasks = project_tasks_from_reconstructed_state_v2(context.state, kBoardPath, {}).value();
    // The board, its tasks and the reconstruction must be stored first, since the save compares
    // against that row.
    ASSERT_TRUE(replace_shared_task_board_projection_with_reconstruction(*db, context.board, tasks, row));

    auto working = context.state;
    auto shell = seal_and_apply_local_task_v2_event(context, working, move_event(context, working, 1, "!top")).value();

    // Another change was stored after this context was read.
    auto stale = context;
    // The database is left alone and the context is made to differ instead: it claims the text of
    // a state that was never stored. To the comparison this looks the same as a change made by
    // someone else.
    stale.canonical_state = canonical_reconstruction_state_v2(kBoardShare, 0, 1, 1, working).value();
    auto refused = persist_local_shared_task_v2_events(*db, stale, working, {shell}, {}, 200);
    ASSERT_FALSE(refused);
    // The reason is wrapped in a general message, so the prefix and the inner text are checked
    // separately.
    EXPECT_TRUE(refused.error().starts_with("Failed to atomically save the shared task mutation: "));
    EXPECT_NE(refused.error().find("The shared task board changed locally; refresh it and retry the edit."),
              std::string::npos);
    // Neither half may remain after a refusal: no outbox record waits for upload, and the
    // reconstruction is still the first one.
    EXPECT_TRUE(list_pending_task_sync_outbox(*db, kBoardShare, 100)->empty());
    EXPECT_EQ(task_sync_reconstruction_state(*db, kBoardShare).value()->canonical_state, context.canonical_state);

    // The same working state and record now succeed, so the refused attempt left nothing behind
    // that blocks a retry.
    auto saved = persist_local_shared_task_v2_events(*db, context, working, {shell}, {}, 200);
    ASSERT_TRUE(saved) << saved.error();
    // Both tasks of the board come back, not just the changed one. Task 1 leads because "!top"
    // sorts ahead of the other task's position.
    ASSERT_EQ(saved->size(), 2u);
    EXPECT_EQ(saved->front().id, task_id(1));
    EXPECT_EQ(*list_pending_task_sync_outbox(*db, kBoardShare, 100), std::vector<TaskSyncOperation>{shell});
}

}  // namespace
}  // namespace ravel::task_board_sync
