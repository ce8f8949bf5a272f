/*
 * Removes a collaborator from a board the user owns and moves the board to its next generation and
 * epoch in the same step. The local board is synchronized and matched against the service's
 * roster, then its tasks are staged, snapshotted, sealed under the next epoch key and sent in one
 * signed request. The signed header is also the yardstick for the answer. Only once the answer
 * agrees with it are the new key, the successor board and its tasks stored and the old epoch's
 * queued operations retired.
 */
#include "task_collaboration/member_removal.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cloud/cloud_session.h"
#include "core/random.h"
#include "json/json.h"
#include "storage/project_task_store.h"
#include "task_board_sync/sync_values.h"
#include "task_collaboration/identity_store.h"
#include "task_collaboration/device_registration.h"
#include "task_collaboration/member_roster.h"
#include "task_collaboration/rotation_staging.h"
#include "task_sync/codec.h"
#include "task_sync/key_envelopes.h"
#include "task_sync/signatures.h"
#include "task_sync/snapshots.h"

namespace ravel::task_collaboration {

namespace {

using task_board_sync::task_sync_i64;
using task_board_sync::task_sync_nonnegative_uint53;

// Used when a field is wrong taken alone or against the header; the next message is for a member
// list or key state that does not fit the editors who remain.
constexpr char kInvalidResult[] = "Ravelthorn Cloud returned an invalid V2 member-removal result.";
constexpr char kInconsistentResult[] = "Ravelthorn Cloud returned an inconsistent V2 member-removal result.";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Puts both lists in one order before they are compared, so the service may return the member
// states in any order.
void sort_states(std::vector<CloudTaskShareMemberState>& states) {
    std::stable_sort(states.begin(), states.end(),
                     [](auto const& a, auto const& b) { return a.membership_id < b.membership_id; });
}

}  // namespace

// Turns the validated removal into the camelCase object for the caller, keeping the member states
// in the order they hold, which is by membership id after validation.
Json member_removal_ipc(CloudTaskShareMemberRemoval const& removal) {
    Json states = Json::array();
    for (auto const& s : removal.member_states) {
        Json entry = Json::object();
        entry["membershipId"] = s.membership_id;
        entry["memberAccountId"] = s.member_account_id;
        entry["state"] = s.state;
        states.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["ok"] = removal.ok;
    out["receiptId"] = removal.receipt_id;
    out["removedMembershipId"] = removal.removed_membership_id;
    out["highWater"] = removal.high_water;
    out["membershipGeneration"] = removal.membership_generation;
    out["keyEpoch"] = removal.key_epoch;
    out["keyState"] = removal.key_state;
    out["memberStates"] = std::move(states);
    return out;
}

// Holds the answer against the header that was signed and sent. With an expected high water of
// 120, generation 4 and epoch 4, it must report 120, 5 and 5: the cursor stands still while the
// other two go up by one. The result's member states come back sorted by membership id.
Outcome<CloudTaskShareMemberRemoval> validate_task_sync_v2_member_removal_response(
    TaskShareMemberRemovalWire const& answer, task_sync::TaskSyncV2MemberRemoveAndRotateHeader const& header) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Guards the additions below: at the largest 64-bit value, adding one would wrap to 0 and the
    // comparison would accept the wrong number.
    if (header.expected_membership_generation == kMax) return fail("The task-sync-v2 membership generation is invalid.");
    if (header.expected_key_epoch == kMax) return fail("The task-sync-v2 key epoch is invalid.");
    if (!answer.receipt_id) return fail("Ravelthorn Cloud did not return a member-removal receipt.");
    if (auto valid = task_sync::validate_canonical_uuid(*answer.receipt_id); !valid) return fail(valid.error());
    if (!answer.ok || answer.removed_membership_id != header.target_membership ||
        answer.high_water != header.expected_old_high_water ||
        answer.membership_generation != header.expected_membership_generation + 1 ||
        answer.key_epoch != header.expected_key_epoch + 1 ||
        (answer.key_state != "rotation_required" && answer.key_state != "current"))
        return fail(kInvalidResult);
    for (auto const& s : answer.member_states) {
        for (auto const* id : {&s.membership_id, &s.member_account_id})
            if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return fail(valid.error());
        if (s.state != "key_pending" && s.state != "revoked") return fail(kInvalidResult);
    }
    // The full list the answer must match. Remaining editors are pending because they do not yet
    // have the new epoch's key, and the removed member is revoked. A missing, extra or duplicated
    // entry makes the sorted lists differ.
    std::vector<CloudTaskShareMemberState> expected;
    for (auto const& editor : header.remaining_editor_bootstraps)
        expected.push_back({editor.membership_id, editor.member_account_id, "key_pending"});
    expected.push_back({header.target_membership, header.member_account, "revoked"});
    auto received = answer.member_states;
    sort_states(expected);
    sort_states(received);
    bool const editors_remain = !header.remaining_editor_bootstraps.empty();
    // The key state has to follow from who is left. One remaining editor calls for
    // "rotation_required" and two member states; with none left, "current" and the single revoked
    // entry are expected.
    if (received != expected || (answer.key_state == "rotation_required") != editors_remain)
        return fail(kInconsistentResult);
    return CloudTaskShareMemberRemoval{true,
                                       *answer.receipt_id,
                                       answer.removed_membership_id,
                                       answer.high_water,
                                       answer.membership_generation,
                                       answer.key_epoch,
                                       answer.key_state,
                                       std::move(received)};
}

// The order of steps matters: synchronize, read the local state, check the roster, stage and sign,
// post, then store. The removal's own changes to the stored board wait for a confirmed answer, so
// a refusal before that leaves the board at its old generation and epoch.
Outcome<CloudTaskShareMemberRemoval> remove_ravelthorn_cloud_task_share_v2_member(
    CollaborationContext const& context, SharedBoardStore& boards, BoardSynchronisation& sync,
    std::string const& shared_project_id, std::string const& member_account_id) {
    auto const& project = shared_project_id;
    for (auto const* id : {&shared_project_id, &member_account_id})
        if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return fail(valid.error());
    auto account = context.session.connected_cloud_account();
    if (!account) return fail(account.error());
    // Refused before the device is registered or the board synchronized.
    if (member_account_id == account->account_id)
        return fail("The board owner cannot remove themselves. Unshare the board instead.");
    auto device = register_ravelthorn_cloud_task_sync_device(context);
    if (!device) return fail(device.error());
    auto const& device_id = *device;
    // Runs before the binding and the reconstruction state are read, so that both reflect the
    // latest synchronized position. Reading them earlier would give the snapshot an outdated
    // cursor.
    if (auto synced = sync.synchronize_ravelthorn_cloud_task_share_until_quiescent(project); !synced)
        return fail(synced.error());

    auto stored = boards.local_board_for_share(project);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail("This Ravelthorn installation has no local binding for that shared board.");
    // Stays as the old-epoch board for the rest of the call, while the successor below carries the
    // new counters; staging needs both.
    SharedTaskBoard const board = **stored;
    if (board.role != "owner") return fail("Only the original board owner can remove collaborators.");
    if (board.state != "active" || board.protocol_version != "task-sync-v2" || board.schema_version != 2)
        return fail("Only active task-sync-v2 boards can remove collaborators.");
    auto reconstruction = boards.task_sync_reconstruction_state(project);
    if (!reconstruction) return fail(fmt::format("Failed to read the V2 board state: {}", reconstruction.error()));
    if (!*reconstruction) return fail("This shared board has no verified V2 synchronization state.");
    auto const& state = **reconstruction;
    // The snapshot's tasks come from the reconstruction state and its counters are checked against
    // the service, so the two local records must agree. A board at sequence 120 with a state at
    // 118 is turned away.
    if (state.high_water != board.last_server_sequence || state.membership_generation != board.membership_generation ||
        state.key_epoch != board.key_epoch)
        return fail("The local V2 board is not synchronized. Sync the board and try again.");
    auto high_water = task_sync_nonnegative_uint53(state.high_water, "sync cursor");
    if (!high_water) return fail(high_water.error());
    auto generation = task_sync_nonnegative_uint53(board.membership_generation, "membership generation");
    if (!generation) return fail(generation.error());
    auto epoch = task_sync_nonnegative_uint53(board.key_epoch, "key epoch");
    if (!epoch) return fail(epoch.error());
    // These stay the old values throughout; wherever the successor is meant, the code adds one
    // explicitly.
    auto const H = *high_water, G = *generation, E = *epoch;

    auto token = context.session.cloud_access_token();
    if (!token) return fail(token.error());
    auto const target = context.target(*token);
    auto roster = cloud_task_share_member_roster(target, project);
    if (!roster) return fail(roster.error());
    // The list of remaining editors is taken from this roster, so it must belong to the generation
    // and epoch about to be replaced.
    if (roster->membership_generation != G || roster->key_epoch != E)
        return fail("The board membership changed before removal could begin. Refresh the board and retry.");
    auto removed = std::find_if(roster->members.begin(), roster->members.end(),
                                [&](auto const& m) { return m.member_account_id == member_account_id; });
    if (removed == roster->members.end()) return fail("The selected collaborator is no longer on this board.");
    auto const membership_id = removed->membership_id;
    // Everyone on the roster except the target. The list is sorted once, and the signed header and
    // the request body both use that same order.
    std::vector<task_sync::TaskSyncV2RemainingEditorBootstrap> remaining;
    for (auto const& m : roster->members)
        if (m.membership_id != membership_id) remaining.push_back({m.membership_id, m.member_account_id});
    task_sync::sort_remaining_editors(remaining);

    // Built and validated before anything is staged, so a counter that no longer fits or an
    // invalid board ends the call early. The additions cannot wrap, because G and E have passed
    // the 53-bit check.
    SharedTaskBoard successor = board;
    auto next_generation = task_sync_i64(G + 1, "membership generation");
    if (!next_generation) return fail(next_generation.error());
    auto next_epoch = task_sync_i64(E + 1, "key epoch");
    if (!next_epoch) return fail(next_epoch.error());
    successor.membership_generation = *next_generation;
    successor.key_epoch = *next_epoch;
    successor.updated_at = now_secs();
    if (auto valid = validate_board(successor); !valid) return fail(valid.error());

    auto root = context.identities.load_existing_project_root_key(account->account_id, project);
    if (!root) return fail(root.error());
    // The same root key yields a separate key for each epoch; E + 1 gives the one that seals the
    // replacement snapshot.
    auto derived = task_sync::derive_epoch_key(*root, project, E + 1);
    crypto::wipe(*root);
    if (!derived) return fail(derived.error());
    crypto::Wiped<Key32> next_key(*derived);
    crypto::wipe(*derived);

    auto media = sync.v2_task_media_for_board(board.board_path);
    if (!media) return fail(media.error());
    TaskSyncReconstructionState const verified = state;
    auto decoded = sync.decode_local_reconstruction_state_v2(verified, device_id);
    if (!decoded) return fail(decoded.error());
    task_sync::TaskSyncV2BoardState board_state = std::move(*decoded);
    // One version and one time are taken for the whole board, and every task staged below shares
    // them.
    auto rekey_version = task_board_sync::next_lamport_v2(board_state);
    if (!rekey_version) return fail(rekey_version.error());
    auto rekey_time = task_board_sync::task_u64(now_secs(), "member-removal time");
    if (!rekey_time) return fail(rekey_time.error());

    RotationStaging const rotation{next_key.value, successor, board,           device_id,    target,
                                   project,        uuid_v4(), *rekey_version, *rekey_time};
    // The board state's tasks are kept by id, so this runs in ascending task-id order.
    for (auto& [task_id, task] : board_state.tasks)
        if (auto staged = stage_rotation_assets_for_task(rotation, sync, task, *media); !staged)
            return fail(staged.error());

    // Must follow the staging loop, which takes each task by mutable reference; a snapshot built
    // earlier would miss whatever staging changes. The cursor stays at H while generation and
    // epoch advance, so 120, 4, 4 becomes 120, 5, 5.
    task_sync::TaskSyncV2Snapshot snapshot;
    snapshot.project = project;
    snapshot.high_water = H;
    snapshot.membership_generation = G + 1;
    snapshot.key_epoch = E + 1;
    for (auto const& [task_id, task] : board_state.tasks) snapshot.tasks.push_back(task);
    auto asset_refs = task_sync::asset_refs_from_snapshot(snapshot);
    if (!asset_refs) return fail(asset_refs.error());
    auto text = task_sync::encode_canonical_snapshot(snapshot);
    if (!text) return fail(text.error());
    auto state_hash = task_sync::snapshot_state_hash(snapshot);
    if (!state_hash) return fail(state_hash.error());
    // Hash and asset references are both computed from this very snapshot, so the header has to be
    // rebuilt if the tasks change after this point.
    task_sync::TaskSyncV2SnapshotHeader const snapshot_header{project, device_id, *state_hash, *asset_refs,
                                                             H,       G + 1,     E + 1,       2};
    // Reads the encoded text back against its header before sealing, so a snapshot that fails the
    // decoder's own rules is not uploaded.
    if (!task_sync::decode_canonical_snapshot(*text, snapshot_header))
        return fail("The successor task-sync-v2 snapshot does not satisfy the sharing contract.");
    auto aad = task_sync::snapshot_aad(snapshot_header);
    if (!aad) return fail(aad.error());
    auto ciphertext = task_sync::seal_frame_kind(next_key.value, crypto::as_bytes(*aad), crypto::as_bytes(*text),
                                                 task_sync::FrameKind::Snapshot);
    if (!ciphertext) return fail(ciphertext.error());
    // Taken over the sealed frame, unlike the state hash, which is computed from the snapshot
    // itself. The signature below covers both, the state hash by way of the header.
    auto const ciphertext_sha256 = task_sync::sha256_text(*ciphertext);
    auto signing = context.identities.load_existing_signing_key(account->account_id);
    if (!signing) return fail(signing.error());
    auto snapshot_signature = task_sync::sign_snapshot(signing->seed, snapshot_header, ciphertext_sha256);
    if (!snapshot_signature) return fail(snapshot_signature.error());
    task_sync::TaskSyncV2RotationSnapshotUpload const upload{device_id,         G + 1, *ciphertext, *state_hash,
                                                             ciphertext_sha256, *snapshot_signature, H, *asset_refs};

    // The same id goes into the signed header and serves as the idempotency key of the post, so
    // both refer to one request. Each call makes a new id, so calling again is a new request to
    // the service.
    auto const request_id = uuid_v4();
    // H, G and E share one type, so the compiler would not notice them swapped; their order must
    // follow the header's fields. They are the old counters, while the upload inside carries G +
    // 1.
    task_sync::TaskSyncV2MemberRemoveAndRotateHeader const header{
        project, account->account_id, member_account_id, device_id, membership_id, request_id, upload, remaining,
        H,       G,                   E};
    auto signature = task_sync::sign_member_remove_and_rotate(signing->seed, header);
    if (!signature) return fail(signature.error());
    Json body = Json::object();
    body["v"] = 2;
    body["owner_device_id"] = device_id;
    body["target_membership_id"] = membership_id;
    body["expected_old_high_water"] = H;
    body["expected_membership_generation"] = G;
    body["expected_key_epoch"] = E;
    // Written from the same objects that the signed header holds, so the body and the signature
    // describe the same snapshot and editors.
    body["replacement_snapshot"] = json::write(upload);
    body["remaining_editor_bootstraps"] = json::write(remaining);
    body["signature"] = *signature;
    TaskShareMemberRemovalWire answer;
    if (auto done = cloud_post_with_idempotency(
            target, fmt::format("/v1/task-shares/{}/v2/members/{}/remove-and-rotate", project, member_account_id), body,
            request_id, answer_into(answer));
        !done)
        return fail(done.error());
    // Everything after this line relies on the answer having matched the header, and the key must
    // not be saved before it.
    auto removal = validate_task_sync_v2_member_removal_response(answer, header);
    if (!removal) return fail(removal.error());

    // Confirmed by the service: the new key first, then the binding, the
    // board and the outbox of the old epoch.
    if (auto saved = context.identities.save_verified_project_epoch_key(account->account_id, project,
                                                                        removal->key_epoch, next_key.value);
        !saved)
        return fail(saved.error());
    // The validator has tied these to H, G + 1 and E + 1, so they convert back to the signed
    // values the board store uses.
    auto confirmed_cursor = task_sync_i64(removal->high_water, "sync cursor");
    if (!confirmed_cursor) return fail(confirmed_cursor.error());
    auto confirmed_generation = task_sync_i64(removal->membership_generation, "membership generation");
    if (!confirmed_generation) return fail(confirmed_generation.error());
    auto confirmed_epoch = task_sync_i64(removal->key_epoch, "key epoch");
    if (!confirmed_epoch) return fail(confirmed_epoch.error());
    auto const committed_at = now_secs();
    // The successor takes the confirmed values, and since its cursor, state and time are set anew,
    // it is validated a second time before it is stored.
    successor.last_server_sequence = *confirmed_cursor;
    successor.membership_generation = *confirmed_generation;
    successor.key_epoch = *confirmed_epoch;
    successor.state = "active";
    successor.updated_at = committed_at;
    if (auto valid = validate_board(successor); !valid) return fail(valid.error());
    // Built from the state the staging loop worked on, so the stored tasks correspond to the
    // snapshot that was uploaded.
    auto tasks = sync.project_tasks_from_reconstructed_state_v2(board_state, successor.board_path, *media);
    if (!tasks) return fail(tasks.error());
    // Keeps the exact text that was sealed, with the same cursor, generation and epoch as the
    // successor. That agreement is what the check at the start of a later removal asks for.
    TaskSyncReconstructionState const next_state{project,      *text, successor.last_server_sequence,
                                                 *confirmed_generation, *confirmed_epoch, committed_at};
    // Follows the saving of the key, so a board stored at the new epoch already has its key on
    // this device.
    if (auto written = boards.replace_shared_task_board_projection_with_reconstruction(successor, *tasks, next_state);
        !written)
        return fail(fmt::format("Failed to store the V2 member removal: {}", written.error()));
    // Comes after the board is replaced and is given the new generation and epoch, so operations
    // are judged against the counters the board now has. A failure here is reported although the
    // removal and the new board are already in place.
    if (auto retired = boards.reject_superseded_task_sync_outbox_operations(project, *confirmed_generation,
                                                                           *confirmed_epoch, committed_at);
        !retired)
        return fail(fmt::format("Failed to retire prior V2 operations: {}", retired.error()));
    return std::move(*removal);
}

}  // namespace ravel::task_collaboration
