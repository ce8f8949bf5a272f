/*
 * Pulls a shared board's encrypted operations from the cloud, journals them locally, then decrypts
 * them and folds them into the stored board and its tasks. A whole page is converted, checked and
 * journaled before the download cursor moves. Applying reads from the journal, not from the page,
 * so operations left by an earlier call are picked up too. The stored reconstruction state and the
 * board must agree on generation, key epoch and last sequence before anything is applied, and the
 * final write keeps them in step. The outermost function drains the outbox first, then repeats the
 * pull until a page is empty or a pass limit is reached.
 */
#include "task_board_sync/shared_board/inbox.h"

#include <fmt/format.h>

#include "cloud/cloud_services.h"
#include "core/result.h"
#include "core/text.h"
#include "json/json.h"
#include "json/record.h"
#include "task_board_sync/local_mutation.h"
#include "task_board_sync/outbox_upload.h"
#include "task_board_sync/shared_board/board_media.h"
#include "task_board_sync/shared_board/cursor_acknowledgement.h"
#include "task_board_sync/shared_board/mutation_context.h"
#include "task_board_sync/shared_board/outbox_flush.h"
#include "task_collaboration/collaboration_services.h"
#include "task_collaboration/key_requests.h"
#include "task_sync/assets.h"
#include "task_sync/events.h"

namespace ravel::json {
using namespace ravel::task_board_sync;
// Keys here are the cloud's snake_case names. With all fields required and deny_unknown set, a
// field added or dropped on the server side makes the answer fail to parse, so both sides must
// change together.
template <>
struct RecordSpec<StoredTaskSyncV2OperationWire> {
    using S = StoredTaskSyncV2OperationWire;
    static constexpr std::string_view name = "StoredTaskSyncV2OperationWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::server_sequence>("server_sequence"),
        required<&S::operation_id>("operation_id"),
        required<&S::actor_device_id>("actor_device_id"),
        required<&S::actor_sequence>("actor_sequence"),
        required<&S::membership_generation>("membership_generation"),
        required<&S::key_epoch>("key_epoch"),
        required<&S::schema_version>("schema_version"),
        required<&S::operation_class>("operation_class"),
        required<&S::ciphertext>("ciphertext"),
        required<&S::ciphertext_hash>("ciphertext_hash"),
        required<&S::signature>("signature"),
        required<&S::asset_refs>("asset_refs"),
        required<&S::received_at>("received_at"),
    };
};
template <>
struct RecordSpec<TaskSyncV2OperationsWire> {
    using S = TaskSyncV2OperationsWire;
    static constexpr std::string_view name = "TaskSyncV2OperationsWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    // The high_water field belongs to this page: the pull requires it to equal the last returned
    // sequence, or the requested position when the page is empty.
    static constexpr FieldSpec fields[] = {
        required<&S::operations>("operations"),
        required<&S::high_water>("high_water"),
    };
};
template <>
struct RecordSpec<CloudTaskShareInboxSyncReceipt> {
    using S = CloudTaskShareInboxSyncReceipt;
    static constexpr std::string_view name = "CloudTaskShareInboxSyncReceipt";
    static constexpr bool allow_array = false;
    // This record uses camelCase keys, unlike the two cloud records above, and does not set
    // deny_unknown.
    static constexpr FieldSpec fields[] = {
        required<&S::shared_project_id>("sharedProjectId"),
        required<&S::downloaded_high_water>("downloadedHighWater"),
        required<&S::downloaded_operations>("downloadedOperations"),
    };
};
}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::task_board_sync::StoredTaskSyncV2OperationWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_board_sync::TaskSyncV2OperationsWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_board_sync::CloudTaskShareInboxSyncReceipt)

namespace ravel::task_board_sync {

namespace {

using task_collaboration::TaskCollaborationServices;

// The returned std::unexpected converts to an Outcome of whatever value type, so functions with
// different results can share this helper.
std::unexpected<std::string> refuse_inbox(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr std::string_view kInvalidOperation = "Ravelthorn Cloud returned an invalid task-sync-v2 operation.";
constexpr std::string_view kReconstructionMismatch =
    "The local task-sync-v2 reconstruction no longer matches this board binding.";
constexpr std::string_view kSignerOutdated =
    "The task-sync-v2 operation signer does not have the current board binding.";

// The signer of an operation, verified as a participant of the board under
// the operation's generation and epoch, and its signature.
Outcome<void> verify_signer(task_collaboration::CloudRequestTarget const& target, std::string const& shared_project_id,
                            task_sync::TaskSyncV2OperationHeader const& header, TaskSyncOperation const& operation) {
    // The device is looked up by the id in the operation's own header, so the signature is checked
    // against the key of the participant the operation claims as its author.
    auto device = TRY(task_collaboration::fetch_verified_participant_device(target, shared_project_id,
                                                                           header.actor_device));
    // A device whose verified binding is for generation 3 cannot vouch for an operation of
    // generation 4, even if its signing key is the same.
    if (device.membership_generation != header.generation || device.key_epoch != header.key_epoch)
        return refuse_inbox(kSignerOutdated);
    // The signature reaches the ciphertext only through its hash. Callers must therefore compare
    // the hash with the ciphertext themselves, and both do so before they come here.
    return task_sync::verify_operation_signature(device.signing_public_key, header, operation.ciphertext_hash,
                                                 operation.signature);
}

// The stored state can be built upon only if it describes the same point as the board. With equal
// generation and epoch, a state at sequence 9 and a board at sequence 8 still do not match.
bool reconstruction_matches(TaskSyncReconstructionState const& row, SharedTaskBoard const& board) {
    return row.membership_generation == board.membership_generation && row.key_epoch == board.key_epoch &&
           row.high_water == board.last_server_sequence;
}

}  // namespace

// Checks a cloud record against the format rules and the board's current binding, then narrows its
// numbers to the signed types of local storage. The server sequence is returned beside the
// operation because the operation has no field for it; received_at is checked for being non-blank
// and then dropped. The signature's form is checked here, but whether it verifies is left to
// verify_signer.
Outcome<std::pair<std::int64_t, TaskSyncOperation>> stored_v2_operation_to_local_shell(
    StoredTaskSyncV2OperationWire const& w, std::string const& shared_project_id, SharedTaskBoard const& board) {
    TRY_VOID(task_sync::validate_canonical_uuid(shared_project_id));
    // Sequences start at 1. The upper bound lets the value be cast to a signed 64-bit integer at
    // the end without changing it.
    if (w.server_sequence < 1 || w.server_sequence > task_sync::kMaxUint53)
        return refuse_inbox("Task-sync server sequence is outside the uint53 range.");
    TRY_VOID(task_sync::validate_canonical_uuid(w.operation_id));
    TRY_VOID(task_sync::validate_canonical_uuid(w.actor_device_id));
    TRY_VOID(task_sync::validate_positive_uint53(w.membership_generation, "membership generation"));
    TRY_VOID(task_sync::validate_positive_uint53(w.key_epoch, "key epoch"));
    TRY_VOID(task_sync::validate_frame_encoding(w.ciphertext, task_sync::FrameKind::Standard));
    TRY_VOID(task_sync::decode_32_bytes(w.ciphertext_hash, "operation ciphertext hash"));
    auto signature = TRY(task_sync::decode_canonical_base64url(w.signature, "signature"));
    TRY_VOID(task_sync::validate_asset_refs(w.asset_refs));
    // The size is that of the decoded signature, not of its base64url text.
    if (signature.size() != 64 || trim(w.received_at).empty()) return refuse_inbox(kInvalidOperation);
    if (board.protocol_version != "task-sync-v2" || board.schema_version != 2) return refuse_inbox(kInvalidOperation);
    // The sign is tested before the cast, since a stored -1 would turn into 18446744073709551615
    // and be reported as an ordinary mismatch instead of bad local data.
    if (board.membership_generation < 0) return refuse_inbox("The local shared-board generation is invalid.");
    // Equality is required in both directions: on a board at generation 4, an operation of
    // generation 3 and one of generation 5 are both refused.
    if (static_cast<std::uint64_t>(board.membership_generation) != w.membership_generation) return refuse_inbox(kInvalidOperation);
    if (board.key_epoch < 0) return refuse_inbox("The local shared-board key epoch is invalid.");
    if (static_cast<std::uint64_t>(board.key_epoch) != w.key_epoch) return refuse_inbox(kInvalidOperation);
    // The hash is taken over the ciphertext's encoded text, not its decoded bytes, so re-encoding
    // the text in another form would break the match.
    if (w.schema_version != 2 || task_sync::sha256_text(w.ciphertext) != w.ciphertext_hash) return refuse_inbox(kInvalidOperation);
    // This bound is what makes the signed cast of the actor sequence below lossless.
    if (w.actor_sequence > task_sync::kMaxUint53) return refuse_inbox(kInvalidOperation);
    // The references are kept as JSON array text in the order received. No references gives an
    // empty array rather than null.
    Json refs = Json::array();
    for (auto const& ref : w.asset_refs) refs.push_back(ref);
    TaskSyncOperation op{shared_project_id,
                         w.operation_id,
                         w.actor_device_id,
                         static_cast<std::int64_t>(w.actor_sequence),
                         static_cast<std::int64_t>(w.membership_generation),
                         static_cast<std::int64_t>(w.key_epoch),
                         static_cast<std::int64_t>(w.schema_version),
                         w.operation_class,
                         w.ciphertext,
                         w.ciphertext_hash,
                         w.signature,
                         dump_json(refs)};
    return std::pair(static_cast<std::int64_t>(w.server_sequence), std::move(op));
}

// Applies up to 100 journaled operations to the stored reconstruction state and returns the
// updated board, or an empty optional when nothing was pending. The state changes in memory until
// the single database write near the end, so an error before that leaves the stored board as it
// was and the operations still pending.
Outcome<std::optional<SharedTaskBoard>> apply_pending_task_sync_v2_inbox(TaskCollaborationServices& services,
                                                                         std::string const& account_id,
                                                                         task_collaboration::CloudRequestTarget const& target,
                                                                         std::string const& device_id,
                                                                         SharedTaskBoard const& board) {
    auto& db = *services.database;
    auto const& share = board.shared_project_id;
    auto pending = list_pending_task_sync_inbox(db, share, 100);
    if (!pending) return std::unexpected("Failed to read pending task-sync-v2 operations: " + pending.error().message());
    if (pending->empty()) return std::optional<SharedTaskBoard>();
    auto row = task_sync_reconstruction_state(db, share);
    if (!row) return std::unexpected("Failed to read task-sync-v2 reconstruction state: " + row.error().message());
    // A missing state is an error only at this point, with operations waiting: they are changes to
    // an existing state and have nothing to start from without one.
    if (!*row) return refuse_inbox("This shared board has no authenticated task-sync-v2 reconstruction state.");
    auto const& stored = **row;
    if (!reconstruction_matches(stored, board)) return refuse_inbox(kReconstructionMismatch);
    if (stored.key_epoch < 0) return refuse_inbox("The local shared-board key epoch is invalid.");
    auto epoch_key = services.identities->load_existing_project_epoch_key(account_id, share,
                                                                          static_cast<std::uint64_t>(stored.key_epoch));
    if (!epoch_key) return std::unexpected(epoch_key.error());
    auto state = TRY(decode_local_reconstruction_state_v2(stored, device_id));
    if (stored.high_water < 0) return refuse_inbox("The local task-sync-v2 reconstruction cursor is invalid.");
    // Serves both as the order guard in the loop and, after it, as the board's new position.
    std::int64_t applied = stored.high_water;

    for (auto const& [sequence, operation] : *pending) {
        if (sequence < 0) return refuse_inbox("The stored task-sync-v2 server sequence is invalid.");
        // Sequences must rise strictly but may have gaps. From a stored position of 7, pending 8
        // and 10 are accepted and leave the position at 10, while a pending 7, or a second 8,
        // stops the whole batch.
        if (sequence <= applied) return refuse_inbox("The task-sync-v2 inbox contains a stale operation.");
        applied = sequence;
        auto header = TRY(v2_operation_header_from_local_shell(operation));
        constexpr std::string_view kMismatch = "The durable task-sync-v2 operation does not match this board binding.";
        // The binding is compared again although the pull already did so, because an operation may
        // have been journaled by an earlier call, before the board moved to another generation or
        // epoch.
        if (board.protocol_version != "task-sync-v2" || board.schema_version != 2 || header.project != share)
            return refuse_inbox(kMismatch);
        if (board.membership_generation < 0) return refuse_inbox("The local shared-board generation is invalid.");
        if (static_cast<std::uint64_t>(board.membership_generation) != header.generation) return refuse_inbox(kMismatch);
        if (board.key_epoch < 0) return refuse_inbox("The local shared-board key epoch is invalid.");
        if (static_cast<std::uint64_t>(board.key_epoch) != header.key_epoch) return refuse_inbox(kMismatch);
        // Must come before the signer check, which covers the hash and not the ciphertext itself.
        if (task_sync::sha256_text(operation.ciphertext) != operation.ciphertext_hash) return refuse_inbox(kMismatch);
        TRY_VOID(verify_signer(target, share, header, operation));
        // The associated data is rebuilt from the header, so a frame opens only under the same
        // header values it was sealed with.
        auto aad = TRY(task_sync::operation_aad(header));
        auto plain = TRY(task_sync::open_frame_kind(*epoch_key, crypto::as_bytes(aad), operation.ciphertext,
                                                    task_sync::FrameKind::Standard));
        auto event = task_sync::decode_canonical_event(std::string(plain.begin(), plain.end()), header);
        // The decoder's own error is replaced with this fixed text.
        if (!event) return refuse_inbox("The decrypted task-sync-v2 operation does not satisfy the sync contract.");
        // Events build on one another in server order, so a failure here abandons the batch
        // instead of skipping one operation.
        TRY_VOID(task_sync::apply_event(state, *event));
    }

    if (board.membership_generation < 0) return refuse_inbox("The local shared-board generation is invalid.");
    if (board.key_epoch < 0) return refuse_inbox("The local shared-board key epoch is invalid.");
    // The canonical form records the new position with the generation and epoch, so it has to be
    // made after the loop, when the last sequence is known.
    auto canonical = TRY(canonical_reconstruction_state_v2(share, applied, board.membership_generation, board.key_epoch,
                                                           state));
    auto updated = board;
    // The board and the reconstruction state written below must both carry this same value, or
    // reconstruction_matches would refuse the next sync.
    updated.last_server_sequence = applied;
    updated.updated_at = task_collaboration::now_secs();
    // Media comes before the tasks because the projection takes it as input, and before the write
    // so that a failure here leaves the operations pending.
    auto media = TRY(materialize_task_sync_v2_board_media(target, updated, *epoch_key, device_id, state));
    auto tasks = TRY(project_tasks_from_reconstructed_state_v2(state, board.board_path, media));
    TaskSyncReconstructionState next{share, std::move(canonical), applied, board.membership_generation, board.key_epoch,
                                     updated.updated_at};
    // Board, tasks, new state and the inbox position go into one call, since a board saved without
    // its matching state could not be synced again. The canonical text read at the start is handed
    // over as well.
    auto saved = replace_shared_task_board_projection_with_reconstruction_and_apply_inbox(
        db, updated, tasks, next, applied, updated.updated_at, stored.canonical_state);
    if (!saved) return std::unexpected("Failed to atomically apply task-sync-v2 operations: " + saved.error().message());
    // Runs after the save, so the cloud is not told of operations that are not yet stored. If it
    // fails, this call returns an error although the board is already updated; the next sync
    // acknowledges again before it pulls.
    TRY_VOID(acknowledge_locally_applied_task_sync_cursor(db, target, device_id, share));
    return std::optional<SharedTaskBoard>(std::move(updated));
}

// Pulls one page, journals it and applies what is pending. The order is check, journal, move the
// cursor, apply: a stop between two steps leaves work that the next call can resume.
Outcome<CloudTaskShareInboxSyncReceipt> sync_ravelthorn_cloud_task_share_inbox(TaskCollaborationServices& services,
                                                                               std::string const& shared_project_id) {
    auto board = TRY(synchronised_board(services, shared_project_id));
    auto& db = *services.database;
    auto cursor = task_sync_cursor(db, shared_project_id);
    if (!cursor) return std::unexpected("Failed to read the task-sync-v2 cursor: " + cursor.error().message());
    if (cursor->downloaded_high_water < 0) return refuse_inbox("The local task-sync-v2 cursor is invalid.");
    auto row = task_sync_reconstruction_state(db, shared_project_id);
    if (!row) return std::unexpected("Failed to read task-sync-v2 reconstruction state: " + row.error().message());
    std::int64_t after = cursor->downloaded_high_water;
    // Without a stored state the pull still goes ahead from the cursor. The apply step is what
    // refuses if operations then turn out to be pending.
    if (*row) {
        if (!reconstruction_matches(**row, board)) return refuse_inbox(kReconstructionMismatch);
        if ((*row)->high_water < 0) return refuse_inbox("The local task-sync-v2 reconstruction cursor is invalid.");
        // Takes the further of the two positions. With the cursor at 12 and the state at 9,
        // operations up to 12 are already downloaded, so the pull asks for those after 12. With
        // the cursor at 0 and the state at 9, it asks for those after 9.
        after = std::max(after, (*row)->high_water);
    }
    auto account = services.cloud->session->connected_cloud_account();
    if (!account) return std::unexpected(account.error());
    auto device_id = services.identities->required_registered_device(account->account_id);
    if (!device_id) return std::unexpected(device_id.error());
    auto token = services.cloud->session->cloud_access_token();
    if (!token) return std::unexpected(token.error());
    auto target = services.context().target(*token);
    // Repeats an acknowledgement that may have failed at the end of an earlier call, even if this
    // pull brings nothing new.
    TRY_VOID(acknowledge_locally_applied_task_sync_cursor(db, target, *device_id, shared_project_id));
    if (board.membership_generation < 0) return refuse_inbox("The local shared-board generation is invalid.");
    if (board.key_epoch < 0) return refuse_inbox("The local shared-board key epoch is invalid.");

    TaskSyncV2OperationsWire page;
    // The request names the board's generation and epoch, but the answer is not taken on its word:
    // the conversion below compares both for each operation.
    TRY_VOID(task_collaboration::cloud_get(
        target,
        fmt::format("/v1/task-shares/{}/v2/operations?device_id={}&membership_generation={}&key_epoch={}&after={}",
                    shared_project_id, *device_id, board.membership_generation, board.key_epoch, after),
        task_collaboration::answer_into(page)));
    if (page.high_water > task_sync::kMaxUint53)
        return refuse_inbox("Ravelthorn Cloud returned an invalid task-sync-v2 high-water mark.");
    // The cursor was checked to be non-negative and the maximum can only raise it, so this cast
    // keeps the value.
    auto const from = static_cast<std::uint64_t>(after);
    // The page limit equals the batch size of the apply step, so a full page can be applied in one
    // go when nothing older is pending.
    if (page.operations.size() > 100 || page.high_water < from)
        return refuse_inbox("Ravelthorn Cloud returned an invalid task-sync-v2 pull response.");

    // The whole page is verified before any of it is journaled, so one bad operation refuses the
    // page and leaves journal and cursor untouched.
    std::vector<std::pair<std::int64_t, TaskSyncOperation>> verified;
    std::int64_t previous = after;
    for (auto const& wire : page.operations) {
        auto local = TRY(stored_v2_operation_to_local_shell(wire, shared_project_id, board));
        // Starting from the requested position also refuses operations already covered by it:
        // after 12, a first sequence of 12 fails and 13 passes.
        if (local.first <= previous) return refuse_inbox("Ravelthorn Cloud returned unordered task-sync-v2 operations.");
        auto header = TRY(v2_operation_header_from_local_shell(local.second));
        TRY_VOID(verify_signer(target, shared_project_id, header, local.second));
        previous = local.first;
        verified.push_back(std::move(local));
    }
    // After position 12, a page with 13 and 15 must report 15, and an empty page must report 12. A
    // higher mark would move the cursor past operations that were never received.
    auto const expected_high = verified.empty() ? from : static_cast<std::uint64_t>(verified.back().first);
    if (page.high_water != expected_high)
        return refuse_inbox("Ravelthorn Cloud returned an inconsistent task-sync-v2 high-water mark.");

    auto now = task_collaboration::now_secs();
    // Journaling comes before the cursor moves. If a write fails halfway, the cursor stays put and
    // the next pull asks for the same range; in the other order the unwritten operations would be
    // skipped.
    for (auto const& [sequence, operation] : verified)
        if (auto journaled = journal_task_sync_inbox(db, operation, sequence, now); !journaled)
            return std::unexpected("Failed to journal a verified task-sync-v2 operation: " + journaled.error().message());
    auto downloaded = TRY(task_sync_i64(page.high_water, "server high-water"));
    auto advanced = advance_task_sync_cursor(db, shared_project_id, downloaded, std::nullopt, std::nullopt, now);
    if (!advanced) return std::unexpected("Failed to record the task-sync-v2 cursor: " + advanced.error().message());

    // Called even when the page was empty, since an earlier call may have journaled operations
    // without applying them.
    auto applied = TRY(apply_pending_task_sync_v2_inbox(services, account->account_id, target, *device_id, board));
    // With nothing pending there is no updated board, so the position reported is the cursor's.
    // The count in the receipt is of operations downloaded by this call, not of those applied.
    auto position = applied ? applied->last_server_sequence : advanced->downloaded_high_water;
    if (position < 0) return refuse_inbox("The stored task-sync-v2 cursor is invalid.");
    return CloudTaskShareInboxSyncReceipt{shared_project_id, static_cast<std::uint64_t>(position), verified.size()};
}

// Sends local changes, then pulls remote ones, and succeeds only if both local queues are empty
// afterwards. The pull does not start while the outbox still holds anything.
Outcome<void> synchronize_ravelthorn_cloud_task_share_until_quiescent(TaskCollaborationServices& services,
                                                                      std::string const& shared_project_id) {
    auto& db = *services.database;
    // The limit keeps a steady stream of new local changes from holding the caller in this loop
    // forever.
    for (int pass = 0; pass < 128; ++pass) {
        auto flushed = TRY(flush_ravelthorn_cloud_task_share_outbox_v2(services, shared_project_id));
        if (flushed.accepted_operations == 0) break;
    }
    // A pass that accepts nothing can mean an empty outbox or a stuck one, so the outbox itself is
    // read; a single row is enough to tell.
    auto outbox = list_pending_task_sync_outbox(db, shared_project_id, 1);
    if (!outbox)
        return std::unexpected("Failed to read the task-sync outbox after synchronization: " + outbox.error().message());
    if (!outbox->empty()) return refuse_inbox("The shared-board outbox did not settle. Check the Cloud connection, then retry.");
    // At most 128 pages of up to 100 operations are pulled, so 12,800 in one call. The pass that
    // downloads nothing still applies what was left pending.
    for (int pass = 0; pass < 128; ++pass) {
        auto pulled = TRY(sync_ravelthorn_cloud_task_share_inbox(services, shared_project_id));
        if (pulled.downloaded_operations == 0) break;
    }
    auto inbox = list_pending_task_sync_inbox(db, shared_project_id, 1);
    if (!inbox) return std::unexpected("Failed to read the task-sync inbox after synchronization: " + inbox.error().message());
    if (!inbox->empty()) return refuse_inbox("The shared-board inbox did not settle. Check the Cloud connection, then retry.");
    return {};
}

}  // namespace ravel::task_board_sync
