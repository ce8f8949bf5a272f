/*
 * Sets up a shared board on an editor's device from what the service holds. The entry point
 * settles account, device, membership and local state, then opens the key envelope to get the
 * board's epoch key. With that key the snapshot is verified, decrypted and stored as the local
 * board, and the operations after it are verified, journaled and applied. The order matters: the
 * snapshot cannot be read without the key, and the operations build on the stored snapshot. An
 * error ends the run at the step where it occurs.
 */
#include "task_board_sync/shared_board/editor_bootstrap.h"

#include <fmt/format.h>

#include "cloud/cloud_services.h"
#include "core/result.h"
#include "core/text.h"
#include "json/json.h"
#include "json/record.h"
#include "task_board_sync/local_mutation.h"
#include "task_board_sync/outbox_upload.h"
#include "task_board_sync/shared_board/board_media.h"
#include "task_board_sync/shared_board/inbox.h"
#include "task_collaboration/collaboration_services.h"
#include "task_collaboration/key_requests.h"
#include "task_collaboration/memberships.h"
#include "task_collaboration/proofs.h"
#include "task_sync/assets.h"
#include "task_sync/key_envelopes.h"
#include "task_sync/snapshots.h"

namespace ravel::task_board_sync {

// The board key as encrypted by another device for this one. The fields are only what the service
// claims until open_editor_key_envelope has checked hash, sender and signature.
struct StoredTaskSyncKeyEnvelopeWire {
    std::string envelope_ciphertext;
    std::string ciphertext_hash;
    std::string signature;
    std::string sender_device_id;
    std::uint64_t key_epoch = 0;
    std::string created_at;
};

struct TaskSyncKeyEnvelopeResponseWire {
    std::uint64_t key_epoch = 0;
    // Absent as long as no key has been sent to this device; that case gets its own error text and
    // is not treated as a malformed answer.
    std::optional<StoredTaskSyncKeyEnvelopeWire> envelope;
};

// Carries two digests: ciphertext_hash covers the encrypted frame and can be checked without the
// key, state_hash covers the decrypted canonical text and is checked after opening.
struct StoredTaskSyncV2SnapshotWire {
    std::uint64_t high_water = 0;
    std::uint64_t membership_generation = 0;
    std::uint64_t key_epoch = 0;
    std::uint64_t schema_version = 0;
    std::string snapshot_ciphertext;
    std::string ciphertext_hash;
    std::string state_hash;
    std::string signature;
    std::string creator_device_id;
    std::vector<std::string> asset_refs;
};

// The snapshot's high_water is the position it was taken at, the outer one is the position after
// the last operation. Without operations the two must be equal.
struct TaskSyncV2BootstrapWire {
    StoredTaskSyncV2SnapshotWire snapshot;
    std::vector<StoredTaskSyncV2OperationWire> operations;
    std::uint64_t high_water = 0;
};

}  // namespace ravel::task_board_sync

namespace ravel::json {
using namespace ravel::task_board_sync;
template <>
struct RecordSpec<StoredTaskSyncKeyEnvelopeWire> {
    using S = StoredTaskSyncKeyEnvelopeWire;
    static constexpr std::string_view name = "StoredTaskSyncKeyEnvelopeWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::envelope_ciphertext>("envelope_ciphertext"), required<&S::ciphertext_hash>("ciphertext_hash"),
        required<&S::signature>("signature"),       required<&S::sender_device_id>("sender_device_id"),
        required<&S::key_epoch>("key_epoch"),       required<&S::created_at>("created_at"),
    };
};
// The envelope is the one optional field, so an answer without it still parses and reaches the
// check for a missing key.
template <>
struct RecordSpec<TaskSyncKeyEnvelopeResponseWire> {
    using S = TaskSyncKeyEnvelopeResponseWire;
    static constexpr std::string_view name = "TaskSyncKeyEnvelopeResponseWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {required<&S::key_epoch>("key_epoch"), optional<&S::envelope>("envelope")};
};
template <>
struct RecordSpec<StoredTaskSyncV2SnapshotWire> {
    using S = StoredTaskSyncV2SnapshotWire;
    static constexpr std::string_view name = "StoredTaskSyncV2SnapshotWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::high_water>("high_water"),
        required<&S::membership_generation>("membership_generation"),
        required<&S::key_epoch>("key_epoch"),
        required<&S::schema_version>("schema_version"),
        required<&S::snapshot_ciphertext>("snapshot_ciphertext"),
        required<&S::ciphertext_hash>("ciphertext_hash"),
        required<&S::state_hash>("state_hash"),
        required<&S::signature>("signature"),
        required<&S::creator_device_id>("creator_device_id"),
        required<&S::asset_refs>("asset_refs"),
    };
};
template <>
struct RecordSpec<TaskSyncV2BootstrapWire> {
    using S = TaskSyncV2BootstrapWire;
    static constexpr std::string_view name = "TaskSyncV2BootstrapWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::snapshot>("snapshot"),
        required<&S::operations>("operations"),
        required<&S::high_water>("high_water"),
    };
};
}  // namespace ravel::json

namespace ravel::task_board_sync {

namespace {

using task_collaboration::TaskCollaborationServices;

std::unexpected<std::string> refuse_bootstrap(std::string_view text) { return std::unexpected(std::string(text)); }

// Zero is refused as well as values above the limit, so a number left at its default of 0 does not
// pass as a generation or an epoch.
Outcome<void> within_uint53(std::uint64_t value, std::string_view label) {
    if (value < 1 || value > task_sync::kMaxUint53)
        return std::unexpected(fmt::format("Task-sync {} is outside the uint53 range.", label));
    return {};
}

// Works in two halves. The first checks, opens and decodes the snapshot, downloads its media and
// only then replaces the stored board. The second verifies all the operations before it journals
// the first one, then applies the journal. An error in the second half leaves the snapshot stored,
// at the snapshot's own position. The generation and epoch passed in are the ones of this device's
// verified binding, and snapshot and creator must match them.
Outcome<SharedTaskBoard> bootstrap_ravelthorn_cloud_task_share_editor_v2(
    TaskCollaborationServices& services, std::optional<SharedTaskBoard> const& existing,
    std::string const& shared_project_id, std::string const& account_id, std::string const& device_id,
    task_collaboration::CloudRequestTarget const& target, task_collaboration::CloudTaskShareMembership const& membership,
    crypto::Key32 const& epoch_key, std::uint64_t membership_generation, std::uint64_t key_epoch) {
    TRY_VOID(task_sync::validate_canonical_uuid(shared_project_id));
    TRY_VOID(within_uint53(membership_generation, "membership generation"));
    TRY_VOID(within_uint53(key_epoch, "key epoch"));
    TaskSyncV2BootstrapWire answer;
    TRY_VOID(task_collaboration::cloud_get(
        target,
        fmt::format("/v1/task-shares/{}/v2/bootstrap?device_id={}&membership_generation={}&key_epoch={}",
                    shared_project_id, device_id, membership_generation, key_epoch),
        task_collaboration::answer_into(answer)));
    if (answer.high_water > task_sync::kMaxUint53)
        return refuse_bootstrap("Ravelthorn Cloud returned an invalid task-sync-v2 bootstrap cursor.");
    // Refused outright and not cut to 100, since dropping operations would leave a gap below the
    // stated high water.
    if (answer.operations.size() > 100) return refuse_bootstrap("Ravelthorn Cloud returned too many task-sync-v2 bootstrap operations.");
    auto const& s = answer.snapshot;
    // A snapshot may not lie ahead of the answer's own position: 40 under an outer 43 is fine, 44
    // under 43 is not. Generation and epoch must equal the requested ones, as the epoch key at
    // hand belongs to that epoch.
    if (s.high_water > answer.high_water || s.membership_generation != membership_generation ||
        s.key_epoch != key_epoch || s.schema_version != 2)
        return refuse_bootstrap("Ravelthorn Cloud returned an invalid task-sync-v2 bootstrap snapshot.");
    TRY_VOID(task_sync::decode_32_bytes(s.ciphertext_hash, "snapshot ciphertext hash"));
    TRY_VOID(task_sync::decode_32_bytes(s.state_hash, "snapshot state hash"));
    TRY_VOID(task_sync::validate_canonical_uuid(s.creator_device_id));
    TRY_VOID(task_sync::validate_asset_refs(s.asset_refs));
    // Comes before the signature check, which takes the hash and not the ciphertext; without this
    // step the signature would say nothing about the bytes received.
    if (task_sync::sha256_text(s.snapshot_ciphertext) != s.ciphertext_hash)
        return refuse_bootstrap("The task-sync-v2 snapshot ciphertext hash is invalid.");
    auto creator = TRY(task_collaboration::fetch_verified_participant_device(target, shared_project_id,
                                                                            s.creator_device_id));
    // A valid signature is not enough: the creator must also be bound to the board at the same
    // generation and epoch as this device.
    if (creator.membership_generation != membership_generation || creator.key_epoch != key_epoch)
        return refuse_bootstrap("The task-sync-v2 snapshot creator does not have the current board binding.");
    // One header feeds the signature check, the associated data for decryption and the decoder, so
    // all three judge the same field values. The literal 2 matches the schema version compared
    // above.
    task_sync::TaskSyncV2SnapshotHeader header{shared_project_id, s.creator_device_id, s.state_hash, s.asset_refs,
                                               s.high_water,      s.membership_generation, s.key_epoch, 2};
    TRY_VOID(task_sync::verify_snapshot_signature(creator.signing_public_key, header, s.ciphertext_hash, s.signature));
    auto aad = TRY(task_sync::snapshot_aad(header));
    auto plain = TRY(task_sync::open_frame_kind(epoch_key, crypto::as_bytes(aad), s.snapshot_ciphertext,
                                                task_sync::FrameKind::Snapshot));
    std::string canonical(plain.begin(), plain.end());
    // The state hash is part of the signed header, so this ties the decrypted text to what the
    // creator signed.
    if (task_sync::sha256_text(canonical) != s.state_hash)
        return refuse_bootstrap("The decrypted task-sync-v2 snapshot state hash is invalid.");
    auto state = task_sync::decode_canonical_snapshot(canonical, header);
    if (!state) return refuse_bootstrap("The decrypted task-sync-v2 snapshot does not satisfy the sync contract.");

    auto now = task_collaboration::now_secs();
    SharedTaskBoard board;
    board.shared_project_id = shared_project_id;
    board.board_path = task_collaboration::synthetic_board_path(shared_project_id);
    board.board_title = membership.board_title;
    board.role = "editor";
    board.owner_display_name = membership.owner_display_name;
    board.membership_id = membership.membership_id;
    board.state = "active";
    board.membership_generation = TRY(task_sync_i64(membership_generation, "membership generation"));
    board.key_epoch = TRY(task_sync_i64(key_epoch, "key epoch"));
    // The snapshot's position, not the answer's: the operations after it have not been applied
    // yet. A snapshot at 40 with operations up to 43 starts the board at 40.
    board.last_server_sequence = TRY(task_sync_i64(s.high_water, "bootstrap cursor"));
    board.protocol_version = "task-sync-v2";
    board.schema_version = 2;
    // A repeated bootstrap keeps the creation time of the board already stored.
    board.created_at = existing ? existing->created_at : now;
    board.updated_at = now;
    TRY_VOID(task_collaboration::validate_board(board));
    // Downloads happen before the first local write, so an asset that fails leaves key and board
    // on this device as they were.
    auto media = TRY(materialize_task_sync_v2_board_media(target, board, epoch_key, device_id, *state));
    auto tasks = TRY(project_tasks_from_reconstructed_state_v2(*state, board.board_path, media));
    // The key is saved ahead of the board, so a board stored below has the key its contents need.
    TRY_VOID(services.identities->save_verified_project_epoch_key(account_id, shared_project_id, key_epoch, epoch_key));
    // Keeps the canonical text exactly as it was hashed and decoded, with the position, generation
    // and epoch of the board it belongs to.
    TaskSyncReconstructionState row{shared_project_id,          canonical, board.last_server_sequence,
                                    board.membership_generation, board.key_epoch, board.updated_at};
    // The journal restarts at the snapshot with the board, so the operations
    // after it are journaled and applied again even where an earlier
    // bootstrap or pull had applied them already.
    if (auto stored = replace_shared_task_board_projection_from_snapshot(*services.database, board, tasks, row); !stored)
        return std::unexpected("Failed to store the encrypted task-sync-v2 snapshot: " + stored.error().message());

    // Collects operations that passed each check; none is journaled until the whole list and the
    // final position have been accepted.
    std::vector<std::pair<std::int64_t, TaskSyncOperation>> verified;
    // Sequences must rise strictly from the snapshot's position. After a snapshot at 40, the
    // sequences 41 and 43 pass, while 40 or a second 41 is refused.
    std::int64_t previous = board.last_server_sequence;
    for (auto const& wire : answer.operations) {
        auto local = TRY(stored_v2_operation_to_local_shell(wire, shared_project_id, board));
        if (local.first <= previous) return refuse_bootstrap("Ravelthorn Cloud returned unordered task-sync-v2 bootstrap operations.");
        // Built from the converted local operation and not from the wire form, so the signature is
        // checked over the values that will be journaled.
        auto op_header = TRY(v2_operation_header_from_local_shell(local.second));
        auto actor = TRY(task_collaboration::fetch_verified_participant_device(target, shared_project_id,
                                                                              op_header.actor_device));
        // The signer's binding is compared with the operation's own generation and epoch, so a
        // device bound to another epoch cannot stand behind it.
        if (actor.membership_generation != op_header.generation || actor.key_epoch != op_header.key_epoch)
            return refuse_bootstrap("The task-sync-v2 bootstrap operation signer does not have the current board binding.");
        TRY_VOID(task_sync::verify_operation_signature(actor.signing_public_key, op_header, local.second.ciphertext_hash,
                                                       local.second.signature));
        previous = local.first;
        verified.push_back(std::move(local));
    }
    // The last verified operation sets the position, or the snapshot when there is none: 40
    // followed by 41 and 43 gives 43, 40 alone gives 40. An outer value of 45 would point to
    // operations that did not arrive, and is refused.
    auto const expected_high = verified.empty() ? s.high_water : static_cast<std::uint64_t>(verified.back().first);
    if (answer.high_water != expected_high)
        return refuse_bootstrap("Ravelthorn Cloud returned an inconsistent task-sync-v2 bootstrap cursor.");
    auto journal_time = task_collaboration::now_secs();
    for (auto const& [sequence, operation] : verified)
        if (auto journaled = journal_task_sync_inbox(*services.database, operation, sequence, journal_time); !journaled)
            return std::unexpected("Failed to journal a task-sync-v2 bootstrap operation: " + journaled.error().message());
    // Runs after the journal loop, so the cursor does not cover an operation that failed to be
    // journaled. Without operations there is nothing to move past the snapshot.
    if (!verified.empty()) {
        auto downloaded = TRY(task_sync_i64(answer.high_water, "server high-water"));
        if (auto advanced = advance_task_sync_cursor(*services.database, shared_project_id, downloaded, std::nullopt,
                                                     std::nullopt, journal_time);
            !advanced)
            return std::unexpected("Failed to record the task-sync-v2 bootstrap cursor: " + advanced.error().message());
    }
    // An empty result means that no newer board came out of applying, and the one built from the
    // snapshot is returned.
    auto applied = TRY(apply_pending_task_sync_v2_inbox(services, account_id, target, device_id, board));
    return applied ? std::move(*applied) : board;
}

}  // namespace

// Gets the board's epoch key out of the envelope another device sealed for this one, and returns
// it with its epoch. Hash, sender binding and signature are checked before the private wrapping
// key is loaded. The intermediate secrets are wiped as soon as the next step has what it needs, so
// keep each wipe ahead of the error check that follows it: the failing path then clears them too.
Outcome<std::pair<crypto::Key32, std::uint64_t>> open_editor_key_envelope(
    TaskCollaborationServices& services, task_collaboration::CloudRequestTarget const& target,
    std::string const& shared_project_id, std::string const& account_id, std::string const& device_id,
    task_collaboration::VerifiedParticipantDevice const& own) {
    TaskSyncKeyEnvelopeResponseWire answer;
    TRY_VOID(task_collaboration::cloud_get(
        target, fmt::format("/v1/task-shares/{}/key-envelope?device_id={}", shared_project_id, device_id),
        task_collaboration::answer_into(answer)));
    TRY_VOID(within_uint53(answer.key_epoch, "key epoch"));
    // The caller's own verified binding must be at the epoch the service answers with; a key for
    // another epoch would not fit the snapshot request that follows.
    if (own.key_epoch != answer.key_epoch)
        return refuse_bootstrap("This editor device does not have a current task-board membership binding.");
    if (!answer.envelope) return refuse_bootstrap("The owner has not yet sent this device an encrypted task-board key.");
    auto const& e = *answer.envelope;
    // The envelope repeats the epoch, which must agree with the answer around it. An envelope that
    // names this very device as its sender is refused, as the key has to come from another device.
    if (e.key_epoch != answer.key_epoch || trim(e.created_at).empty() || e.sender_device_id == device_id)
        return refuse_bootstrap("Ravelthorn Cloud returned an invalid task-board key envelope.");
    TRY_VOID(task_sync::validate_canonical_uuid(e.sender_device_id));
    TRY_VOID(task_sync::decode_32_bytes(e.ciphertext_hash, "envelope ciphertext hash"));
    if (task_sync::sha256_text(e.envelope_ciphertext) != e.ciphertext_hash)
        return refuse_bootstrap("The task-board key envelope ciphertext hash is invalid.");
    auto sender = TRY(task_collaboration::fetch_verified_participant_device(target, shared_project_id,
                                                                           e.sender_device_id));
    if (sender.key_epoch != answer.key_epoch)
        return refuse_bootstrap("The key-envelope sender does not have a current task-board binding.");
    // Uses this device's id and the requested board instead of anything the answer says about
    // them, so an envelope signed for another device or board does not verify.
    task_sync::EnvelopeHeader header{shared_project_id, device_id, e.sender_device_id, answer.key_epoch, 1};
    TRY_VOID(task_sync::verify_envelope_signature(sender.signing_public_key, header, e.ciphertext_hash, e.signature));
    auto wrapping = services.identities->load_existing_wrapping_key(account_id);
    if (!wrapping) return std::unexpected(wrapping.error());
    // Combines this device's private wrapping key with the sender's public one; board, epoch and
    // both device ids go in too, so the result is particular to this envelope.
    auto envelope_key = task_sync::derive_envelope_key(*wrapping, sender.wrapping_public_key, shared_project_id,
                                                       answer.key_epoch, device_id, e.sender_device_id);
    crypto::wipe(*wrapping);
    if (!envelope_key) return std::unexpected(envelope_key.error());
    // From here on the key lives in the wrapper, and the copy it was taken from is cleared on the
    // next line.
    crypto::Wiped<crypto::Key32> opening_key(*envelope_key);
    crypto::wipe(*envelope_key);
    auto aad = TRY(task_sync::envelope_aad(header));
    auto plain = TRY(task_sync::open_frame_kind(opening_key.value, crypto::as_bytes(aad), e.envelope_ciphertext,
                                                task_sync::FrameKind::KeyEnvelope));
    // The parser takes text, so the opened bytes exist twice for a moment; each copy is wiped once
    // it has been used.
    std::string text(plain.begin(), plain.end());
    crypto::wipe(plain);
    // The plaintext is parsed against the same board, epoch and device ids, so contents that
    // disagree with the header are not taken as the key.
    auto key = task_collaboration::parse_key_envelope_plaintext(text, shared_project_id, answer.key_epoch, device_id,
                                                                e.sender_device_id);
    crypto::wipe(text);
    if (!key) return std::unexpected(key.error());
    return std::pair(*key, answer.key_epoch);
}

// Cheap conditions come first: a valid id, a connected account, a registered device, an active
// editor membership and a local board that may be replaced. Only then are the key envelope and the
// snapshot fetched. All requests share one target, made from a single access token.
Outcome<SharedTaskBoard> bootstrap_ravelthorn_cloud_task_share_editor(TaskCollaborationServices& services,
                                                                      std::string const& shared_project_id) {
    TRY_VOID(task_sync::validate_canonical_uuid(shared_project_id));
    auto account = services.cloud->session->connected_cloud_account();
    if (!account) return std::unexpected(account.error());
    auto device_id = TRY(services.identities->required_registered_device(account->account_id));
    auto token = services.cloud->session->cloud_access_token();
    if (!token) return std::unexpected(token.error());
    auto target = services.context().target(*token);
    auto memberships = TRY(task_collaboration::cloud_task_share_memberships(target));
    auto found = std::find_if(memberships.begin(), memberships.end(),
                              [&](auto const& m) { return m.shared_project_id == shared_project_id; });
    if (found == memberships.end()) return refuse_bootstrap("Ravelthorn Cloud did not return this task-board membership.");
    // Both conditions are needed: an editor whose membership is not active yet stops here, and so
    // does an active member with another role.
    if (found->role != "editor" || found->state != "active")
        return refuse_bootstrap("This task board is not yet approved for encrypted editor bootstrap.");
    auto existing = TRY(services.boards->local_board_for_share(shared_project_id));
    // No local board is fine, as on a first bootstrap. One that is stored must be an editor's and
    // neither revoked nor left, so that a listing by the service alone does not bring it back.
    if (existing && (existing->role != "editor" || existing->state == "revoked" || existing->state == "left"))
        return refuse_bootstrap("This task board cannot be reactivated from its local membership state.");
    // Fetched before the envelope because its key epoch is compared with the envelope's, and its
    // generation is passed on to the snapshot step.
    auto own = TRY(task_collaboration::fetch_verified_participant_device(target, shared_project_id, device_id));
    auto [epoch_key, key_epoch] = TRY(open_editor_key_envelope(services, target, shared_project_id,
                                                              account->account_id, device_id, own));
    // The wrapper holds the key for the rest of the call, and the plain copy is wiped before the
    // long snapshot step begins.
    crypto::Wiped<crypto::Key32> key(epoch_key);
    crypto::wipe(epoch_key);
    // The generation comes from the verified device binding and the epoch from the opened
    // envelope, not from the membership listing, which supplies titles, names and the membership
    // id.
    return bootstrap_ravelthorn_cloud_task_share_editor_v2(services, existing, shared_project_id, account->account_id,
                                                           device_id, target, *found, key.value,
                                                           own.membership_generation, key_epoch);
}

}  // namespace ravel::task_board_sync
