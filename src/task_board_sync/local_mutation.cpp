/*
 * Turns a local edit of a shared board into sealed, signed outbox records and stores them with the
 * resulting state. The stored row is first checked against the board and decoded; each edit then
 * becomes an event, which is encrypted, signed and applied to the state in memory, and at the end
 * the state, task list and records go to the store in one call. The mutation context carries the
 * board, the keys and the canonical text as first read through these steps. Events must be sealed
 * in their intended order, because each one changes the state that the next is judged against.
 */
#include "task_board_sync/local_mutation.h"

#include <limits>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "json/json.h"
#include "storage/project_task_store.h"
#include "task_sync/snapshots.h"

namespace ravel::task_board_sync {

namespace {

using task_sync::TaskSyncV2BoardState;
using task_sync::TaskSyncV2Event;

std::unexpected<std::string> refuse_mutation(std::string_view text) { return std::unexpected(std::string(text)); }

// Shared by the building of an event and the final store step, so both refuse a negative value
// with the same words.
constexpr std::string_view kKeyEpochInvalid = "The local shared-board key epoch is invalid.";
constexpr std::string_view kGenerationInvalid = "The local shared-board generation is invalid.";

// Copies the event's identifying fields into the header that is authenticated and signed beside
// the ciphertext. The asset references are passed in because they are derived from the task, not
// held as a field of the event.
task_sync::TaskSyncV2OperationHeader header_of(TaskSyncV2Event const& event, std::vector<std::string> asset_refs) {
    task_sync::TaskSyncV2OperationHeader header;
    header.project = event.project;
    header.op_id = event.op_id;
    header.actor_device = event.actor_device;
    header.op_class = event.op_class;
    header.asset_refs = std::move(asset_refs);
    header.actor_seq = event.actor_seq;
    header.generation = event.generation;
    header.key_epoch = event.key_epoch;
    header.schema = event.schema;
    return header;
}

}  // namespace

// Copies of the context are allowed, and each copy wipes its own keys. With the copy operations
// and this destructor declared, the type has no implicit move: std::move on a context copies it,
// and the source holds its keys until it is destroyed.
SharedTaskMutationContextV2::~SharedTaskMutationContextV2() {
    crypto::wipe(signing_key);
    crypto::wipe(epoch_key);
}

Outcome<TaskSyncV2BoardState> decode_local_reconstruction_state_v2(TaskSyncReconstructionState const& row,
                                                                   std::string const& device_id) {
    // The sign checks must precede the unsigned casts below: a stored -1 would otherwise turn into
    // 18446744073709551615 and pass for a huge cursor.
    if (row.high_water < 0) return refuse_mutation("The local task-sync reconstruction cursor is invalid.");
    if (row.membership_generation < 0) return refuse_mutation("The local task-sync reconstruction generation is invalid.");
    if (row.key_epoch < 0) return refuse_mutation("The local task-sync reconstruction key epoch is invalid.");
    auto invalid = [] { return refuse_mutation("The local task-sync-v2 reconstruction state is invalid."); };
    auto parsed = parse_json(row.canonical_state);
    if (!parsed) return invalid();
    // This first read only serves to collect the asset references the header needs. The state
    // itself is decoded further down from the raw text, together with the finished header.
    auto snapshot = json::read<task_sync::TaskSyncV2Snapshot>(*parsed);
    if (!snapshot) return invalid();
    auto refs = task_sync::asset_refs_from_snapshot(*snapshot);
    if (!refs) return invalid();
    task_sync::TaskSyncV2SnapshotHeader header;
    header.project = row.shared_project_id;
    header.creator_device = device_id;
    // The hash is taken from the very text being decoded, so it describes this row and is no
    // evidence of where the row came from. The project, cursor, generation and epoch are taken
    // from the row's own columns.
    header.state_hash = task_sync::sha256_text(row.canonical_state);
    header.asset_refs = std::move(*refs);
    header.high_water = static_cast<std::uint64_t>(row.high_water);
    header.membership_generation = static_cast<std::uint64_t>(row.membership_generation);
    header.key_epoch = static_cast<std::uint64_t>(row.key_epoch);
    auto state = task_sync::decode_canonical_snapshot(row.canonical_state, header);
    if (!state) return invalid();
    return std::move(*state);
}

// Takes for granted that the three numbers are not negative, since they are cast to unsigned
// without a check; persist_local_shared_task_v2_events tests them before it calls this.
Outcome<std::string> canonical_reconstruction_state_v2(std::string const& shared_project_id, std::int64_t high_water,
                                                       std::int64_t membership_generation, std::int64_t key_epoch,
                                                       TaskSyncV2BoardState const& state) {
    task_sync::TaskSyncV2Snapshot snapshot;
    snapshot.project = shared_project_id;
    snapshot.high_water = static_cast<std::uint64_t>(high_water);
    snapshot.membership_generation = static_cast<std::uint64_t>(membership_generation);
    snapshot.key_epoch = static_cast<std::uint64_t>(key_epoch);
    snapshot.tasks.reserve(state.tasks.size());
    for (auto const& [id, task] : state.tasks) snapshot.tasks.push_back(task);
    auto text = TRY(task_sync::encode_canonical_snapshot(snapshot));
    if (!is_valid_utf8(text)) return refuse_mutation("The reconstructed task-board state is not UTF-8.");
    return text;
}

// Refuses an edit unless the stored state matches the board exactly, so that a new operation is
// not built on an old membership, key or cursor.
Outcome<TaskSyncV2BoardState> verified_board_state(SharedTaskBoard const& board,
                                                   std::optional<TaskSyncReconstructionState> const& row,
                                                   std::string const& device_id) {
    if (!row)
        return refuse_mutation(
            "This shared task board has no verified local synchronization state. Reconnect it before editing tasks.");
    // All three values must be equal, not merely close: a row at high water 41 is refused when the
    // board's last server sequence is 42, and so is a row that is ahead of the board.
    if (row->membership_generation != board.membership_generation || row->key_epoch != board.key_epoch ||
        row->high_water != board.last_server_sequence)
        return refuse_mutation("This shared task board needs a current synchronized state before editing tasks.");
    return decode_local_reconstruction_state_v2(*row, device_id);
}

// Builds the event from the context's board and the task as the caller has already changed it;
// changed_fields and previous_generation are carried through as given. The schema is not set here
// and keeps the event type's default.
Outcome<TaskSyncV2Event> local_task_v2_event(SharedTaskMutationContextV2 const& context, std::string const& device_id,
                                             std::string op_id, std::uint64_t actor_seq, std::string const& op_class,
                                             task_sync::TaskSyncV2StateTask const& task,
                                             std::vector<std::string> changed_fields,
                                             std::optional<std::uint64_t> previous_generation) {
    if (context.board.membership_generation < 0) return refuse_mutation(kGenerationInvalid);
    if (context.board.key_epoch < 0) return refuse_mutation(kKeyEpochInvalid);
    // The sequence is later stored as a signed 64-bit number, so a value above 9223372036854775807
    // is refused before anything is sealed.
    if (actor_seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return refuse_mutation("The local task-sync actor sequence is invalid.");
    TaskSyncV2Event event;
    event.project = context.board.shared_project_id;
    event.op_id = std::move(op_id);
    event.actor_device = device_id;
    event.actor_seq = actor_seq;
    event.generation = static_cast<std::uint64_t>(context.board.membership_generation);
    event.key_epoch = static_cast<std::uint64_t>(context.board.key_epoch);
    event.op_class = op_class;
    event.payload.task = task.task;
    event.payload.field_writers = task.field_writers;
    event.payload.changed_fields = std::move(changed_fields);
    event.payload.previous_generation = previous_generation;
    // The encoded text is thrown away; the call is made for its errors, so an event that cannot be
    // encoded fails here and not while it is being sealed.
    TRY_VOID(task_sync::encode_canonical_event(event));
    return event;
}

// Sealing and signing come before the event is applied, so a failure there leaves state untouched.
// A failure after that point can leave state changed with no record returned, so the caller must
// drop the state on any error and not persist it.
Outcome<TaskSyncOperation> seal_and_apply_local_task_v2_event(SharedTaskMutationContextV2 const& context,
                                                              TaskSyncV2BoardState& state,
                                                              TaskSyncV2Event const& event) {
    auto refs = TRY(task_sync::asset_refs_from_projection(event.payload.task));
    auto header = header_of(event, refs);
    auto plaintext = TRY(task_sync::encode_canonical_event(event));
    auto aad = TRY(task_sync::operation_aad(header));
    // A fresh random nonce is drawn for each operation because the epoch key is shared by many of
    // them; using a nonce twice under one key would undo the encryption.
    std::array<std::uint8_t, 24> nonce{};
    crypto::secure_random_fill(nonce);
    // The encoded header goes in as associated data, which ties the ciphertext to it: opening the
    // frame with a different header fails.
    auto ciphertext = TRY(task_sync::seal_frame_with_nonce_kind(context.epoch_key, nonce, crypto::as_bytes(aad),
                                                                crypto::as_bytes(plaintext),
                                                                task_sync::FrameKind::Standard));
    // The signature covers the header and the hash of the ciphertext text, not the plaintext. That
    // lets outbox_v2_operation_to_upload verify a queued record without the epoch key.
    auto ciphertext_hash = task_sync::sha256_text(ciphertext);
    auto signature = TRY(task_sync::sign_operation(context.signing_key, header, ciphertext_hash));
    // An error means the event could not be applied; a true result means the state already holds
    // something newer. Both stop the operation before a record exists.
    auto stale = TRY(task_sync::apply_event(state, event));
    if (stale) return refuse_mutation("The shared task mutation is stale against the local synchronized state.");
    TaskSyncOperation shell;
    shell.shared_project_id = event.project;
    shell.operation_id = event.op_id;
    shell.actor_device_id = event.actor_device;
    shell.actor_sequence = TRY(task_sync_i64(event.actor_seq, "actor sequence"));
    shell.membership_generation = TRY(task_sync_i64(event.generation, "membership generation"));
    shell.key_epoch = TRY(task_sync_i64(event.key_epoch, "key epoch"));
    shell.schema_version = event.schema;
    shell.operation_class = event.op_class;
    shell.ciphertext = std::move(ciphertext);
    shell.ciphertext_hash = std::move(ciphertext_hash);
    shell.signature = std::move(signature);
    // The references are kept as JSON text and read back when the header is rebuilt for upload.
    // They are part of the signed header, so the stored list must stay the same as the one signed,
    // its order included.
    Json refs_json = Json::array();
    for (auto const& ref : refs) refs_json.push_back(ref);
    shell.asset_refs_json = dump_json(refs_json);
    return shell;
}

// Expects state to hold the effect of every record in shells. The sign checks run first because
// the canonical text is built with unsigned casts.
Outcome<std::vector<ProjectTask>> persist_local_shared_task_v2_events(Database& db,
                                                                      SharedTaskMutationContextV2 const& context,
                                                                      TaskSyncV2BoardState const& state,
                                                                      std::vector<TaskSyncOperation> const& shells,
                                                                      LocalTaskMedia const& media, std::int64_t now) {
    auto const& board = context.board;
    if (board.last_server_sequence < 0) return refuse_mutation("The local task-sync cursor is invalid.");
    if (board.membership_generation < 0) return refuse_mutation(kGenerationInvalid);
    if (board.key_epoch < 0) return refuse_mutation(kKeyEpochInvalid);
    // The cursor stays at the board's last server sequence: the queued operations have no server
    // sequence yet, so a local edit does not move it.
    auto canonical = TRY(canonical_reconstruction_state_v2(board.shared_project_id, board.last_server_sequence,
                                                           board.membership_generation, board.key_epoch, state));
    auto tasks = TRY(project_tasks_from_reconstructed_state_v2(state, board.board_path, media));
    auto row = board;
    row.updated_at = now;
    // Cursor, generation and epoch are copied from the same board as the row being saved, which
    // keeps the two equal as verified_board_state demands at the next edit.
    TaskSyncReconstructionState reconstruction{board.shared_project_id, std::move(canonical), board.last_server_sequence,
                                               board.membership_generation, board.key_epoch, now};
    // The last argument is the canonical text as first read, not the new one; the store compares
    // against it to notice a change made in between.
    auto stored = replace_shared_task_board_projection_with_reconstruction_and_queue_outbox(
        db, row, tasks, reconstruction, shells, now, context.canonical_state);
    if (!stored)
        return std::unexpected(fmt::format("Failed to atomically save the shared task mutation: {}",
                                           stored.error().message()));
    return tasks;
}

// Marks who wrote the fields but does not change their values, which the caller sets. With fields
// {"title"} and version 7, the version of "title" becomes 7 and its writer this device and
// operation, while other fields keep their marks. The task is taken by value, so the caller's own
// object is not altered unless it is moved in.
task_sync::TaskSyncV2StateTask stamped_fields(task_sync::TaskSyncV2StateTask task,
                                              std::vector<std::string> const& fields, std::uint64_t field_version,
                                              std::string const& device_id, std::string const& op_id) {
    for (auto const& field : fields) {
        task.task.field_versions[field] = field_version;
        task.field_writers[field] = task_sync::TaskSyncV2FieldWriter{device_id, op_id};
    }
    return task;
}

// Collects images and attachments by task id, for persist_local_shared_task_v2_events to use when
// it rebuilds the task list from the state. A task without media still gets an entry, with empty
// lists.
Outcome<LocalTaskMedia> v2_task_media_for_board(Database& db, std::string const& board_path) {
    auto tasks = list_project_tasks(db, board_path);
    if (!tasks) return std::unexpected(fmt::format("Failed to read shared-board task media: {}", tasks.error().message()));
    LocalTaskMedia media;
    for (auto const& task : *tasks) media[task.id] = {task.images, task.attachments};
    return media;
}

}  // namespace ravel::task_board_sync
