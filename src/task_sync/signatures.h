// Plain headers of board operations and snapshots, the additional data that
// binds a header to its frame, and the Ed25519 signatures over a header and
// its ciphertext hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "task_sync/codec.h"

namespace ravel::task_sync {

/// The plain fields sent with one board operation's frame.
struct TaskSyncV2OperationHeader {
    std::string project;
    std::string op_id;
    std::string actor_device;
    std::string op_class;
    std::vector<std::string> asset_refs;
    std::uint64_t actor_seq = 0;
    std::uint64_t generation = 0;
    std::uint64_t key_epoch = 0;
    std::uint8_t schema = 2;
    bool operator==(TaskSyncV2OperationHeader const&) const = default;
};

/// The plain fields sent with one board snapshot's frame.
struct TaskSyncV2SnapshotHeader {
    std::string project;
    std::string creator_device;
    std::string state_hash;
    std::vector<std::string> asset_refs;
    std::uint64_t high_water = 0;
    std::uint64_t membership_generation = 0;
    std::uint64_t key_epoch = 0;
    std::uint8_t schema = 2;
    bool operator==(TaskSyncV2SnapshotHeader const&) const = default;
};

/// The eight operation classes.
inline constexpr std::string_view kOperationClasses[] = {
    "task.create",      "task.fields.patch", "task.workflow.set", "task.assignment.set",
    "task.assets.set",  "task.restore",      "task.delete",       "task.position.set",
};

/// True when the text is one of the eight operation classes.
bool is_operation_class(std::string_view op_class);

inline constexpr std::string_view kSignatureVerificationFailed = "Task-sync-v2 signature verification failed.";
inline constexpr std::string_view kSnapshotSignatureVerificationFailed =
    "Task-sync-v2 snapshot signature verification failed.";

/// The label followed by the object's canonical text.
Outcome<std::string> header_bytes(std::string_view label, Json const& header_object);
Outcome<void> validate_signature(std::string_view signature);

Outcome<void> validate_operation_header(TaskSyncV2OperationHeader const& header);
Outcome<std::string> operation_aad(TaskSyncV2OperationHeader const& header);
Outcome<Json> signature_header(TaskSyncV2OperationHeader const& header, std::string_view ciphertext_sha256);
Outcome<std::string> sign_operation(Key32 const& signing_key, TaskSyncV2OperationHeader const& header,
                                    std::string_view ciphertext_sha256);
Outcome<void> verify_operation_signature(std::string_view signing_public_key, TaskSyncV2OperationHeader const& header,
                                         std::string_view ciphertext_sha256, std::string_view signature);

Outcome<void> validate_snapshot_header(TaskSyncV2SnapshotHeader const& header);
Outcome<std::string> snapshot_aad(TaskSyncV2SnapshotHeader const& header);
Outcome<Json> snapshot_signature_header(TaskSyncV2SnapshotHeader const& header, std::string_view ciphertext_sha256);
Outcome<std::string> sign_snapshot(Key32 const& signing_key, TaskSyncV2SnapshotHeader const& header,
                                   std::string_view ciphertext_sha256);
Outcome<void> verify_snapshot_signature(std::string_view signing_public_key, TaskSyncV2SnapshotHeader const& header,
                                        std::string_view ciphertext_sha256, std::string_view signature);

/// Signs label + canonical object with Ed25519; the 86-character text.
Outcome<std::string> sign_header_object(Key32 const& signing_key, std::string_view label, Json const& object);
/// Verifies a signature over label + canonical object; malformed key or
/// signature give the closed-schema message, a mismatch gives failure_text.
Outcome<void> verify_header_object(std::string_view signing_public_key, std::string_view label, Json const& object,
                                   std::string_view signature, std::string_view failure_text);

}  // namespace ravel::task_sync
