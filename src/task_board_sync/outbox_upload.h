// What an outbox flush sends and reads: the operation header rebuilt from a
// stored operation, the upload record of one queued operation (checked
// against this device's key first), the append request and the service's
// append receipt, and the flush receipt the front end gets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "json/read.h"
#include "storage/task_sync_store.h"
#include "task_board_sync/sync_values.h"
#include "task_sync/signatures.h"

namespace ravel::task_board_sync {

/// One queued operation as uploaded.
struct TaskSyncV2OperationUploadWire {
    std::string op_id;
    std::string actor_device_id;
    std::uint64_t actor_seq = 0;
    std::uint64_t generation = 0;
    std::uint64_t key_epoch = 0;
    std::uint64_t schema = 0;
    std::string op_class;
    std::string ciphertext;
    std::string ciphertext_sha256;
    std::string signature;
    std::vector<std::string> asset_refs;
};

/// The body of an upload.
struct TaskSyncV2OperationAppendRequest {
    std::string device_id;
    std::vector<TaskSyncV2OperationUploadWire> operations;
};

/// The server sequence the service gave one uploaded operation.
struct TaskSyncOperationAcceptedWire {
    std::string op_id;
    std::uint64_t server_sequence = 0;
};

/// The service's answer to an upload.
struct TaskSyncOperationsAppendedWire {
    std::vector<TaskSyncOperationAcceptedWire> accepted;
    std::uint64_t high_water = 0;
};

/// What one flush uploaded.
struct CloudTaskShareOutboxFlushReceipt {
    std::string shared_project_id;
    std::uint64_t accepted_operations = 0;
    std::uint64_t high_water = 0;
};

/// The plain header of a stored operation.
Outcome<task_sync::TaskSyncV2OperationHeader> v2_operation_header_from_local_shell(TaskSyncOperation const& operation);

/// The upload record of a queued operation of this board and device, signed with this device's key.
Outcome<TaskSyncV2OperationUploadWire> outbox_v2_operation_to_upload(TaskSyncOperation const& operation,
                                                                     std::string const& shared_project_id,
                                                                     std::string const& device_id,
                                                                     crypto::Key32 const& signing_public_key);

/// The server sequence of each uploaded operation (in upload order), after
/// checking that the receipt accepts exactly the uploaded batch.
Outcome<std::vector<std::uint64_t>> checked_append_receipt(std::vector<TaskSyncV2OperationUploadWire> const& uploaded,
                                                           TaskSyncOperationsAppendedWire const& receipt);

}  // namespace ravel::task_board_sync

RAVEL_JSON_DECLARE(ravel::task_board_sync::TaskSyncV2OperationUploadWire)
RAVEL_JSON_DECLARE(ravel::task_board_sync::TaskSyncV2OperationAppendRequest)
RAVEL_JSON_DECLARE(ravel::task_board_sync::TaskSyncOperationAcceptedWire)
RAVEL_JSON_DECLARE(ravel::task_board_sync::TaskSyncOperationsAppendedWire)
RAVEL_JSON_DECLARE(ravel::task_board_sync::CloudTaskShareOutboxFlushReceipt)
