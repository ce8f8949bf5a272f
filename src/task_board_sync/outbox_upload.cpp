/*
 * Checks queued operations before they are uploaded and the server's receipt afterwards. For an
 * upload, the signed header is rebuilt from the stored record, the hash and signature are verified
 * against it, and only then is the wire form made. The receipt is matched to the batch by
 * operation id and gives back server sequences in upload order. The record specs at the end fix
 * the JSON keys of the request, the receipt and the flush result. Nothing here reads storage or
 * sends a request.
 */
#include "task_board_sync/outbox_upload.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/result.h"
#include "json/json.h"
#include "json/record.h"

namespace ravel::task_board_sync {

namespace {

std::unexpected<std::string> refuse_upload(std::string_view text) { return std::unexpected(std::string(text)); }

// Used for a wrong board, a wrong device and a ciphertext that does not fit its hash, so the
// message alone does not tell these apart.
constexpr std::string_view kQueuedMismatch = "A queued task-sync-v2 operation does not match this shared board.";

}  // namespace

// Reverses the step that stored the operation: signed columns go back to the unsigned header
// fields, and the JSON text back to a list. The result must equal the header that was signed, or
// the signature check that follows fails.
Outcome<task_sync::TaskSyncV2OperationHeader> v2_operation_header_from_local_shell(TaskSyncOperation const& operation) {
    auto parsed = parse_json(operation.asset_refs_json);
    if (!parsed) return refuse_upload("The task-sync-v2 operation asset references are invalid.");
    auto refs = json::read<std::vector<std::string>>(*parsed);
    if (!refs) return refuse_upload("The task-sync-v2 operation asset references are invalid.");
    if (operation.actor_sequence < 0) return refuse_upload("The task-sync operation sequence is invalid.");
    if (operation.membership_generation < 0) return refuse_upload("The task-sync membership generation is invalid.");
    if (operation.key_epoch < 0) return refuse_upload("The task-sync key epoch is invalid.");
    // The schema is narrowed to one byte below, so the range is tested first; a stored 256 would
    // otherwise become 0.
    if (operation.schema_version < 0 || operation.schema_version > 255) return refuse_upload("The task-sync schema is invalid.");
    task_sync::TaskSyncV2OperationHeader header;
    header.project = operation.shared_project_id;
    header.op_id = operation.operation_id;
    header.actor_device = operation.actor_device_id;
    header.op_class = operation.operation_class;
    header.asset_refs = std::move(*refs);
    header.actor_seq = static_cast<std::uint64_t>(operation.actor_sequence);
    header.generation = static_cast<std::uint64_t>(operation.membership_generation);
    header.key_epoch = static_cast<std::uint64_t>(operation.key_epoch);
    header.schema = static_cast<std::uint8_t>(operation.schema_version);
    TRY_VOID(task_sync::validate_operation_header(header));
    return header;
}

// Runs the cheap identity and hash comparisons before decoding and signature work. Any failure
// returns an error and no wire form, so the operation cannot be sent half checked.
Outcome<TaskSyncV2OperationUploadWire> outbox_v2_operation_to_upload(TaskSyncOperation const& operation,
                                                                     std::string const& shared_project_id,
                                                                     std::string const& device_id,
                                                                     crypto::Key32 const& signing_public_key) {
    if (operation.shared_project_id != shared_project_id || operation.actor_device_id != device_id)
        return refuse_upload(kQueuedMismatch);
    // The signature covers the stored hash and not the ciphertext itself. Without this comparison,
    // a ciphertext changed in the queue would still pass the signature check below.
    if (task_sync::sha256_text(operation.ciphertext) != operation.ciphertext_hash) return refuse_upload(kQueuedMismatch);
    TRY_VOID(task_sync::validate_frame_encoding(operation.ciphertext, task_sync::FrameKind::Standard));
    TRY_VOID(task_sync::decode_32_bytes(operation.ciphertext_hash, "operation ciphertext hash"));
    // The decoded bytes are needed only for the length test; the verification and the wire form
    // both use the encoded text.
    auto signature = TRY(task_sync::decode_canonical_base64url(operation.signature, "signature"));
    if (signature.size() != 64) return refuse_upload("A queued task-sync-v2 operation has an invalid signature.");
    auto header = TRY(v2_operation_header_from_local_shell(operation));
    // Verifying against the rebuilt header also covers the stored columns: if the sequence,
    // generation, epoch or asset references differ from what was signed, the operation is refused.
    TRY_VOID(task_sync::verify_operation_signature(task_sync::encode_base64url(signing_public_key), header,
                                                   operation.ciphertext_hash, operation.signature));
    // The values are matched to the wire fields by position, so their order must follow the
    // struct. Neighbours of the same type, such as the sequence, generation and epoch, could be
    // swapped without a compile error.
    return TaskSyncV2OperationUploadWire{header.op_id,         header.actor_device,       header.actor_seq,
                                         header.generation,    header.key_epoch,          header.schema,
                                         header.op_class,      operation.ciphertext,      operation.ciphertext_hash,
                                         operation.signature,  std::move(header.asset_refs)};
}

// Accepts the receipt only if it names each uploaded operation exactly once; the server may list
// them in any order. For uploads a, b and a receipt of b at 12 and a at 11 with high water 12, the
// result is 11, 12.
Outcome<std::vector<std::uint64_t>> checked_append_receipt(std::vector<TaskSyncV2OperationUploadWire> const& uploaded,
                                                           TaskSyncOperationsAppendedWire const& receipt) {
    // Equal counts, together with the tests for unknown and repeated ids below, make the match one
    // to one. A receipt of more than 100 entries is refused even when the counts agree.
    if (receipt.accepted.size() != uploaded.size() || receipt.accepted.size() > 100)
        return refuse_upload("Ravelthorn Cloud returned an incomplete task-sync-v2 append receipt.");
    // Maps each operation id to its place in the batch. If an id were uploaded twice, only its
    // first place is kept, and no receipt could then pass: two entries would need two different
    // known ids.
    std::map<std::string, std::size_t> place;
    for (std::size_t i = 0; i < uploaded.size(); ++i) place.emplace(uploaded[i].op_id, i);
    std::vector<std::uint64_t> sequences(uploaded.size(), 0);
    std::set<std::string> seen;
    std::uint64_t largest = 0;
    for (auto const& accepted : receipt.accepted) {
        TRY_VOID(task_sync::validate_canonical_uuid(accepted.op_id));
        // Zero is refused, so the zeros that sequences starts with are all replaced by the time it
        // is returned.
        if (accepted.server_sequence < 1 || accepted.server_sequence > task_sync::kMaxUint53)
            return refuse_upload("Task-sync server sequence is outside the uint53 range.");
        auto found = place.find(accepted.op_id);
        // The insert both records the id and reports a repeat, so an unknown id and a second entry
        // for the same id are refused alike.
        if (found == place.end() || !seen.insert(accepted.op_id).second)
            return refuse_upload("Ravelthorn Cloud returned an invalid task-sync-v2 append receipt.");
        sequences[found->second] = accepted.server_sequence;
        largest = std::max(largest, accepted.server_sequence);
    }
    // The high water must be the largest sequence in this receipt: with 11 and 12 accepted, 13 is
    // refused. For an empty batch and an empty receipt it has to be 0.
    if (largest != receipt.high_water)
        return refuse_upload("Ravelthorn Cloud returned an inconsistent task-sync-v2 append receipt.");
    return sequences;
}

}  // namespace ravel::task_board_sync

namespace ravel::json {

using namespace ravel::task_board_sync;

// The keys here and in the next three specs are in snake case and form the exchange with the
// server. Each string is independent of the member's name, so renaming a member leaves the JSON as
// it was.
template <>
struct RecordSpec<TaskSyncV2OperationUploadWire> {
    using S = TaskSyncV2OperationUploadWire;
    static constexpr std::string_view name = "TaskSyncV2OperationUploadWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::op_id>("op_id"),
        required<&S::actor_device_id>("actor_device_id"),
        required<&S::actor_seq>("actor_seq"),
        required<&S::generation>("generation"),
        required<&S::key_epoch>("key_epoch"),
        required<&S::schema>("schema"),
        required<&S::op_class>("op_class"),
        required<&S::ciphertext>("ciphertext"),
        required<&S::ciphertext_sha256>("ciphertext_sha256"),
        required<&S::signature>("signature"),
        required<&S::asset_refs>("asset_refs"),
    };
};
template <>
struct RecordSpec<TaskSyncV2OperationAppendRequest> {
    using S = TaskSyncV2OperationAppendRequest;
    static constexpr std::string_view name = "TaskSyncV2OperationAppendRequest";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::device_id>("device_id"),
        required<&S::operations>("operations"),
    };
};
template <>
struct RecordSpec<TaskSyncOperationAcceptedWire> {
    using S = TaskSyncOperationAcceptedWire;
    static constexpr std::string_view name = "TaskSyncOperationAcceptedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::op_id>("op_id"),
        required<&S::server_sequence>("server_sequence"),
    };
};
template <>
struct RecordSpec<TaskSyncOperationsAppendedWire> {
    using S = TaskSyncOperationsAppendedWire;
    static constexpr std::string_view name = "TaskSyncOperationsAppendedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::accepted>("accepted"),
        required<&S::high_water>("high_water"),
    };
};
// Unlike the wire records above, this one uses camel case keys, as the command arguments do.
template <>
struct RecordSpec<CloudTaskShareOutboxFlushReceipt> {
    using S = CloudTaskShareOutboxFlushReceipt;
    static constexpr std::string_view name = "CloudTaskShareOutboxFlushReceipt";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::shared_project_id>("sharedProjectId"),
        required<&S::accepted_operations>("acceptedOperations"),
        required<&S::high_water>("highWater"),
    };
};

}  // namespace ravel::json

// These lines stand after the specs because C++ requires a specialisation to be declared before
// the first use that would instantiate it. They are outside the namespaces, hence the full type
// names.
RAVEL_JSON_DEFINE_RECORD(ravel::task_board_sync::TaskSyncV2OperationUploadWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_board_sync::TaskSyncV2OperationAppendRequest)
RAVEL_JSON_DEFINE_RECORD(ravel::task_board_sync::TaskSyncOperationAcceptedWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_board_sync::TaskSyncOperationsAppendedWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_board_sync::CloudTaskShareOutboxFlushReceipt)
