/*
 * Turns a local task board into an encrypted share on the cloud service. The entry point loads and
 * checks the tasks under a lock for that board path, then either publishes the media of a board
 * this owner already shares or registers the device and creates a new share. Creation runs in a
 * fixed order: keys are made and kept, each task's files are staged, and the first snapshot is
 * built from the resulting descriptors, sealed, signed and posted. The local binding is written
 * last, after the service's receipt has been compared with what was sent. An error at any step
 * returns at once as a sentence of text, and the steps before it are not undone here.
 */
#include "task_collaboration/share_creation.h"

#include <algorithm>

#include <fmt/format.h>

#include "cloud/cloud_session.h"
#include "core/random.h"
#include "core/unicode.h"
#include "json/json.h"
#include "storage/project_task_store.h"
#include "task_board_sync/project_mapping.h"
#include "task_board_sync/sync_values.h"
#include "task_collaboration/board_sync.h"
#include "task_collaboration/collaboration_services.h"
#include "task_collaboration/device_registration.h"
#include "task_collaboration/identity_store.h"
#include "task_collaboration/share_wire.h"
#include "task_collaboration/text_rules.h"
#include "task_sync/codec.h"
#include "task_sync/snapshots.h"

namespace ravel::task_collaboration {

namespace {

// Used when a staging request went through but its receipt does not match, for chunks and manifest
// alike; a request that failed gets direct_create_asset_staging_error instead.
constexpr char kInvalidStagingReceipt[] =
    "Ravelthorn Cloud returned an invalid encrypted board-creation receipt. No board was created.";

// Returning the bare std::unexpected lets one helper serve functions with different Outcome value
// types, since it converts to each of them.
std::unexpected<std::string> creation_failure(std::string text) { return std::unexpected(std::move(text)); }

// The first 200 characters of the text.
std::string first_characters(std::string_view text, std::size_t count) {
    // pos is a byte offset that moves by whole code points, so the cut cannot split a multi-byte
    // character. With count 1, "éa" in UTF-8 moves pos to 2 and yields "é".
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += code_point_at(text, pos).length;
    return std::string(text.substr(0, pos));
}

}  // namespace

// Walks the path from its end, one separator at a time, until a piece holds something visible. For
// "/work/Plans/ /" the pieces tried are the empty one after the last slash, then " ", then
// "Plans", which is returned.
std::string shared_board_title_from_path(std::string_view board_path) {
    auto path = trim_white_space(board_path);
    std::size_t end = path.size();
    for (;;) {
        // end - 1 is the last index searched, so the separator at end is not found twice. At end
        // == 0 the subtraction would wrap around and search the whole path again, and a path of
        // "/" would loop forever; the guard ends the walk instead.
        auto sep = end == 0 ? std::string_view::npos : path.find_last_of("/\\", end - 1);
        std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
        auto piece = trim_white_space(path.substr(begin, end - begin));
        if (!piece.empty()) return first_characters(piece, 200);
        // No separator to the left means the first piece has just been tried and was blank.
        if (sep == std::string_view::npos) return "Shared board";
        end = sep;
    }
}

// The case is chosen by searching the error text, so it relies on the request layer writing the
// status as "HTTP 404". That status is taken to mean that the service does not offer the staging
// route.
std::string direct_create_asset_staging_error(std::string request_error) {
    if (request_error.find("HTTP 404") != std::string::npos)
        return "Ravelthorn Cloud is not ready for direct encrypted board creation. Update Ravelthorn Cloud, then try "
               "sharing again. No board was created.";
    // The original error is kept at the end of the sentence, so the cause still reaches the user.
    return fmt::format("Ravelthorn could not prepare every encrypted task file and image. No shared board was created. {}",
                       request_error);
}

// Chunks go up one at a time in index order, and the manifest follows only after every chunk's
// receipt has passed. The first failure returns at once and leaves the chunks already accepted
// with the service.
Outcome<void> stage_task_sync_v2_direct_create_asset(CloudRequestTarget const& target, SharedTaskBoard const& board,
                                                     std::string const& device_id,
                                                     task_board_sync::PreparedTaskSyncV2Asset const& asset) {
    if (board.key_epoch < 0) return creation_failure("The local shared-board key epoch is invalid.");
    // The snapshot of a new share is written for epoch 1, so its assets must be too. Epochs 0 and
    // 2 both stop here, before a request is made; a negative epoch has its own message above.
    if (board.key_epoch != 1) return creation_failure("A new shared board must begin at key epoch 1.");
    auto const& asset_id = asset.descriptor.asset_id;
    for (std::size_t position = 0; position < asset.chunk_frames.size(); ++position) {
        auto const& frame = asset.chunk_frames[position];
        Json body = Json::object();
        body["task_sync_device_id"] = device_id;
        body["ciphertext"] = frame;
        // The digest covers the frame exactly as it is sent in the ciphertext field, so the
        // receiver can recompute it from the body alone.
        body["ciphertext_sha256"] = task_sync::sha256_text(frame);
        // The position is part of the key's input, which keeps the chunks of one asset distinct;
        // the step name separates them from the finalize request.
        body["idempotency_key"] =
            task_board_sync::task_sync_v2_idempotency_key(asset_id, "direct-create-stage-chunk", position);
        TaskSyncV2DirectCreateAssetChunkUploadedWire receipt;
        auto done = cloud_post(target,
                               fmt::format("/v1/task-shares/v2/staging/{}/assets/{}/chunks/{}",
                                           board.shared_project_id, asset_id, position),
                               body, answer_into(receipt));
        if (!done) return creation_failure(direct_create_asset_staging_error(done.error()));
        // The receipt must accept the chunk, name an expiry and repeat this device's id. Its
        // idempotent flag is not consulted, so an answer to a repeated upload is judged by the
        // same rules.
        if (!receipt.accepted || !has_visible_text(receipt.expires_at) || receipt.task_sync_device_id != device_id)
            return creation_failure(kInvalidStagingReceipt);
    }
    auto const manifest_sha256 = task_sync::sha256_text(asset.manifest_frame);
    // An asset's id is the SHA-256 of its sealed manifest. Recomputing it here stops an asset
    // whose descriptor and manifest disagree before it is finalized under the wrong id.
    if (manifest_sha256 != asset_id) return creation_failure("The encrypted task attachment manifest is inconsistent.");
    Json body = Json::object();
    body["task_sync_device_id"] = device_id;
    body["manifest_ciphertext"] = asset.manifest_frame;
    body["manifest_ciphertext_sha256"] = manifest_sha256;
    // The count ties the manifest to the chunks just sent, and the receipt has to repeat it. An
    // asset without chunks skips the loop and is finalized with 0.
    body["chunk_count"] = asset.chunk_frames.size();
    body["idempotency_key"] = task_board_sync::task_sync_v2_idempotency_key(asset_id, "direct-create-stage-finalize");
    TaskSyncV2DirectCreateAssetFinalizedWire receipt;
    auto done = cloud_post(
        target, fmt::format("/v1/task-shares/v2/staging/{}/assets/{}/finalize", board.shared_project_id, asset_id),
        body, answer_into(receipt));
    if (!done) return creation_failure(direct_create_asset_staging_error(done.error()));
    // All of these must hold: a receipt for another asset, with a state other than "staged", or
    // with 4 chunks where 5 were sent is refused.
    if (receipt.asset_id != asset_id || receipt.state != "staged" || receipt.chunk_count != asset.chunk_frames.size() ||
        !has_visible_text(receipt.expires_at) || receipt.task_sync_device_id != device_id)
        return creation_failure(kInvalidStagingReceipt);
    return {};
}

Outcome<std::vector<task_sync::TaskSyncV2AssetDescriptor>> prepare_and_stage_task_sync_v2_direct_create_assets(
    CloudRequestTarget const& target, SharedTaskBoard const& board, std::string const& device_id,
    crypto::Key32 const& epoch_key, std::string const& task_id, std::string const& images,
    std::string const& attachments) {
    // The whole task is prepared before its first upload, so a file that cannot be prepared fails
    // the task with none of its assets sent.
    auto prepared = task_board_sync::prepare_task_sync_v2_assets(epoch_key, board, task_id, images, attachments);
    if (!prepared) return std::unexpected(prepared.error());
    std::vector<task_sync::TaskSyncV2AssetDescriptor> descriptors;
    for (auto const& asset : *prepared) {
        if (auto staged = stage_task_sync_v2_direct_create_asset(target, board, device_id, asset); !staged)
            return std::unexpected(staged.error());
        // A descriptor is collected only after its asset is fully staged, so the returned list
        // never names an asset whose staging failed.
        descriptors.push_back(asset.descriptor);
    }
    // The order depends on the ids and not on the order of preparation; the stable sort keeps
    // descriptors with equal ids in the order they were prepared.
    std::stable_sort(descriptors.begin(), descriptors.end(),
                     [](auto const& a, auto const& b) { return a.asset_id < b.asset_id; });
    return descriptors;
}

Outcome<void> validate_task_sync_v2_direct_create_response(TaskSyncV2DirectCreateResponseWire const& r,
                                                           SharedTaskBoard const& board, std::string const& device_id) {
    // The form of the ids is checked first, so a malformed id is reported by the UUID check and
    // not as a general mismatch.
    for (auto const* id : {&r.shared_project_id, &r.owner_membership_id, &r.task_sync_device_id})
        if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
    // The service may leave the title out, and that passes. A title that is present must have 1 to
    // 200 characters after trimming and equal the board's own.
    bool title_ok = true;
    if (r.board_title) {
        auto trimmed = trim_white_space(*r.board_title);
        auto length = scalar_count(trimmed);
        title_ok = length >= 1 && length <= 200 && trimmed == board.board_title;
    }
    // A high water of 0 is demanded because the share has just begun with its first snapshot; any
    // other value cannot describe this creation.
    if (r.shared_project_id != board.shared_project_id || r.owner_membership_id != board.membership_id ||
        r.task_sync_device_id != device_id || r.protocol_version != "task-sync-v2" || r.schema_version != 2 ||
        r.high_water != 0 || !title_ok)
        return creation_failure("Ravelthorn Cloud returned an invalid direct encrypted board-creation result.");
    return {};
}

// Every call makes new share and membership ids, so trying again after a failure begins a separate
// share and does not resume the earlier one.
Outcome<SharedTaskBoard> create_ravelthorn_cloud_task_share_v2_direct(DirectCreation const& c,
                                                                      std::string const& board_path,
                                                                      std::vector<ProjectTask> const& tasks) {
    auto const started = now_secs();
    SharedTaskBoard board;
    board.shared_project_id = uuid_v4();
    board.membership_id = uuid_v4();
    board.board_path = board_path;
    board.board_title = shared_board_title_from_path(board_path);
    board.role = "owner";
    board.owner_display_name = c.owner_display_name;
    // The board stays key_pending while keys, uploads and the request are under way; only the copy
    // made after the receipt check becomes active.
    board.state = "key_pending";
    board.membership_generation = 1;
    board.key_epoch = 1;
    board.last_server_sequence = 0;
    board.protocol_version = "task-sync-v2";
    board.schema_version = 2;
    board.created_at = started;
    board.updated_at = started;
    // The board and the device id are checked before a key is made or a request is sent, so bad
    // input ends here without side effects.
    if (auto valid = validate_board(board); !valid) return std::unexpected(valid.error());
    if (auto valid = task_sync::validate_canonical_uuid(c.device_id); !valid) return std::unexpected(valid.error());
    // This is a reference into board, so board must keep its id and stay in place until the
    // function ends.
    auto const& project = board.shared_project_id;

    auto root = c.identities.load_or_create_project_root_key(c.account_id, project);
    if (!root) return std::unexpected(root.error());
    // Guards the cast below: a key epoch of -1 would otherwise turn into 18446744073709551615.
    if (board.key_epoch < 0) return creation_failure("The local shared-board key epoch is invalid.");
    auto derived = derive_initial_owner_epoch_key_for_direct_v2(*root, project, static_cast<std::uint64_t>(board.key_epoch));
    // Wiped before the result is looked at, so the root key is also cleared when the derivation
    // failed.
    crypto::wipe(*root);
    if (!derived) return std::unexpected(derived.error());
    // The destructor clears the key on every return below, including the many early error returns;
    // a plain local would need a wipe before each of them.
    struct WipedKey {
        crypto::Key32 value;
        ~WipedKey() { crypto::wipe(value); }
    } epoch_key{*derived};
    crypto::wipe(*derived);
    // The key is retained before anything is staged, so a failure to store it stops the creation
    // before content encrypted under it leaves the device. The literal 1 must stay equal to
    // board.key_epoch.
    if (auto kept = c.identities.retain_verified_project_epoch_key(c.account_id, project, 1, epoch_key.value); !kept)
        return std::unexpected(kept.error());

    task_board_sync::TaskAssetDescriptors assets;
    for (auto const& task : tasks) {
        auto staged = prepare_and_stage_task_sync_v2_direct_create_assets(c.target, board, c.device_id, epoch_key.value,
                                                                          task.id, task.images, task.attachments);
        if (!staged) return std::unexpected(staged.error());
        // The map is keyed by task id, and emplace reports false when the id is already there. Two
        // tasks with the id "a" therefore fail here, since one would lose its descriptors.
        if (!assets.emplace(task.id, std::move(*staged)).second)
            return creation_failure("Task ids must be unique before a board can be shared.");
    }
    auto state = task_board_sync::initial_task_sync_v2_state_from_project_tasks(tasks, assets, c.device_id);
    if (!state) return std::unexpected(state.error());

    task_sync::TaskSyncV2Snapshot snapshot;
    snapshot.project = project;
    snapshot.high_water = 0;
    snapshot.membership_generation = 1;
    snapshot.key_epoch = 1;
    // The tasks are copied and not moved, because state is read again after the receipt to build
    // the local tasks.
    for (auto const& [id, task] : state->tasks) snapshot.tasks.push_back(task);
    // The references are gathered from the snapshot itself and used in both the header and the
    // upload, so the signed list and the posted list are the same.
    auto refs = task_sync::asset_refs_from_snapshot(snapshot);
    if (!refs) return std::unexpected(refs.error());
    auto canonical = task_sync::encode_canonical_snapshot(snapshot);
    if (!canonical) return std::unexpected(canonical.error());
    auto state_hash = task_sync::snapshot_state_hash(snapshot);
    if (!state_hash) return std::unexpected(state_hash.error());
    // Filled by position: reordering the fields of TaskSyncV2SnapshotHeader would change which
    // number lands where.
    task_sync::TaskSyncV2SnapshotHeader header{project, c.device_id, *state_hash, *refs, 0, 1, 1, 2};
    // Reads the encoded text back under its own header as a check before sealing; the decoded
    // value is dropped. A state that this decoder refuses is never uploaded.
    if (!task_sync::decode_canonical_snapshot(*canonical, header))
        return creation_failure("The initial task-sync-v2 board state does not satisfy the sharing contract.");
    // The header is authenticated along with the ciphertext, so the frame does not open under a
    // header that differs from this one.
    auto aad = task_sync::snapshot_aad(header);
    if (!aad) return std::unexpected(aad.error());
    auto frame = task_sync::seal_frame_kind(epoch_key.value, crypto::as_bytes(*aad), crypto::as_bytes(*canonical),
                                            task_sync::FrameKind::Snapshot);
    if (!frame) return std::unexpected(frame.error());
    // One digest of the sealed frame serves both the signature and the upload; the two must not be
    // computed from different frames, or the signature would not fit.
    auto const ciphertext_sha256 = task_sync::sha256_text(*frame);
    auto signing = c.identities.load_existing_signing_key(c.account_id);
    if (!signing) return std::unexpected(signing.error());
    auto signature = task_sync::sign_snapshot(signing->seed, header, ciphertext_sha256);
    // The seed is cleared as soon as it has signed, before the result is checked, so the error
    // path does not leave it in memory.
    crypto::wipe(signing->seed);
    if (!signature) return std::unexpected(signature.error());

    // The generation and high water repeat the values in the snapshot and must change together
    // with them.
    Json upload = Json::object();
    upload["creator_device_id"] = c.device_id;
    upload["membership_generation"] = 1;
    upload["snapshot_ciphertext"] = *frame;
    upload["state_hash"] = *state_hash;
    upload["ciphertext_sha256"] = ciphertext_sha256;
    upload["signature"] = *signature;
    upload["high_water"] = 0;
    upload["asset_refs"] = *refs;
    Json body = Json::object();
    body["shared_project_id"] = project;
    body["owner_membership_id"] = board.membership_id;
    body["board_title"] = board.board_title;
    body["task_sync_device_id"] = c.device_id;
    body["snapshot"] = std::move(upload);
    TaskSyncV2DirectCreateResponseWire receipt;
    bool schema_in_range = true;
    // Reads the record, then refuses a schema version that does not fit in one byte. Version 256
    // is refused here, while 3 passes and is turned down by the validation that follows.
    auto read_receipt = [&](Json const& value) {
        if (!answer_into(receipt)(value)) return false;
        schema_in_range = receipt.schema_version <= 255;
        return schema_in_range;
    };
    if (auto done = cloud_post(c.target, "/v1/task-shares/v2", body, read_receipt); !done)
        return std::unexpected(done.error());
    // Nothing in the board store has been written yet, so a receipt that names another share
    // leaves the local board as it was.
    if (auto valid = validate_task_sync_v2_direct_create_response(receipt, board, c.device_id); !valid)
        return std::unexpected(valid.error());

    SharedTaskBoard active = board;
    active.state = "active";
    active.updated_at = now_secs();
    // The state and time have changed since the first check, so the board is checked again in the
    // form in which it will be stored.
    if (auto valid = validate_board(active); !valid) return std::unexpected(valid.error());
    // The state carries descriptors of the shared assets, so each task's own images and
    // attachments are passed beside it, found by task id.
    task_board_sync::LocalTaskMedia media;
    for (auto const& task : tasks) media.emplace(task.id, std::make_pair(task.images, task.attachments));
    auto local = task_board_sync::project_tasks_from_reconstructed_state_v2(*state, board_path, media);
    if (!local) return std::unexpected(local.error());
    // Keeps the same canonical text that was hashed and sealed, and the same time as the binding,
    // as the starting point for later synchronisation.
    TaskSyncReconstructionState reconstruction{project, *canonical, 0, 1, 1, active.updated_at};
    // The service has accepted the share by now, so this message speaks of the local binding and
    // does not say that no board was created.
    if (auto stored = c.boards.replace_shared_task_board_projection_with_reconstruction(active, *local, reconstruction);
        !stored)
        return creation_failure(fmt::format("Failed to activate the local shared-board binding: {}", stored.error()));
    return active;
}

Outcome<SharedTaskBoard> publish_local_task_sync_v2_media(SharedBoardStore& boards, BoardSynchronisation& sync,
                                                          std::string const& shared_project_id) {
    auto board = boards.local_board_for_share(shared_project_id);
    if (!board) return std::unexpected(board.error());
    // Two failures are kept apart: the lookup itself may fail, or it may succeed and find no
    // binding.
    if (!*board) return creation_failure("This Ravelthorn installation has no local binding for that shared board.");
    if ((*board)->protocol_version != "task-sync-v2" || (*board)->schema_version != 2 || (*board)->state != "active")
        return creation_failure("This shared board is not ready to publish encrypted files and images.");
    auto tasks = boards.list_project_tasks((*board)->board_path);
    if (!tasks) return creation_failure(fmt::format("Failed to load shared-board tasks for encrypted media upload: {}", tasks.error()));
    // Saving each task hands it to synchronisation; the first failure stops the loop before the
    // synchronisation below is run, and tasks saved earlier stay saved.
    for (auto const& task : *tasks)
        if (auto saved = sync.save_shared_project_task_v2_if_managed(task, now_secs()); !saved)
            return std::unexpected(saved.error());
    if (auto synced = sync.synchronize_ravelthorn_cloud_task_share_until_quiescent(shared_project_id); !synced)
        return std::unexpected(synced.error());
    // Read again because synchronisation may have changed or removed the binding; the copy loaded
    // at the start could be stale.
    auto after = boards.local_board_for_share(shared_project_id);
    if (!after) return std::unexpected(after.error());
    if (!*after) return creation_failure("The local shared-board binding disappeared while publishing encrypted files and images.");
    return std::move(**after);
}

Outcome<SharedTaskBoard> create_ravelthorn_cloud_task_share(TaskCollaborationServices& services,
                                                            std::string const& board_path) {
    // The "shared-board:" prefix marks a path that is not a local board, so "shared-board:abc" is
    // refused before the lock is taken.
    if (trim_white_space(board_path).empty() || board_path.starts_with("shared-board:"))
        return creation_failure("Only a complete local task board can be shared.");
    // A second creation for the same board waits and then finds the first one's binding.
    auto creating = services.creations.lock(board_path);
    auto& boards = *services.boards;
    auto tasks = boards.list_project_tasks(board_path);
    if (!tasks) return creation_failure(fmt::format("Failed to load the local task board: {}", tasks.error()));
    // Every task is checked before the first cloud request, so one unshareable task stops the
    // command before any key or upload exists.
    for (auto const& task : *tasks)
        if (auto valid = task_board_sync::validate_shareable_project_task(task); !valid)
            return std::unexpected(valid.error());
    auto listed = boards.list_shared_task_boards();
    if (!listed) return creation_failure(fmt::format("Failed to list shared task boards: {}", listed.error()));
    auto bound = std::find_if(listed->begin(), listed->end(),
                              [&](SharedTaskBoard const& b) { return b.board_path == board_path; });
    // A binding for this exact path decides the outcome. A board shared by someone else is
    // refused, an inactive one asks the user to act first, and an active one owned here publishes
    // its media instead of creating a second share.
    if (bound != listed->end()) {
        if (bound->role != "owner") return creation_failure("A shared task board cannot be shared again.");
        if (bound->state != "active")
            return creation_failure("This shared board is not active. Refresh its status or remove the inactive share before sharing "
                        "this local board again.");
        return publish_local_task_sync_v2_media(boards, *services.sync, bound->shared_project_id);
    }
    // Tasks can be assigned only to members of an existing share.
    for (auto const& task : *tasks)
        if (!task.owner_membership_id.empty())
            return creation_failure("Create the shared board first, then assign its tasks to one of its participating "
                        "collaborators.");
    // The account, token and device are needed only for a new share, so the refusals above work
    // without a cloud connection. Registration comes last because it needs the connected session.
    auto context = services.context();
    auto account = context.session.connected_cloud_account();
    if (!account) return std::unexpected(account.error());
    auto token = context.session.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    auto device_id = register_ravelthorn_cloud_task_sync_device(context);
    if (!device_id) return std::unexpected(device_id.error());
    // The store and the identities are held by reference, so context has to outlive the creation;
    // an account without a display name appears as "You".
    DirectCreation creation{boards,
                            context.identities,
                            context.target(*token),
                            account->account_id,
                            account->display_name ? *account->display_name : std::string("You"),
                            *device_id};
    // The creation lock is still held during this call, so a waiting second command sees the
    // stored binding when it looks.
    return create_ravelthorn_cloud_task_share_v2_direct(creation, board_path, *tasks);
}

}  // namespace ravel::task_collaboration
