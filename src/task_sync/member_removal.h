// The owner's signed request to remove a member and rotate the board key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "task_sync/records.h"

namespace ravel::task_sync {

/// What the owner signs when it removes a member with a key rotation.
struct TaskSyncV2MemberRemoveAndRotateHeader {
    std::string project;
    std::string owner_account;
    std::string member_account;
    std::string owner_device;
    std::string target_membership;
    std::string idempotency_key;
    TaskSyncV2RotationSnapshotUpload replacement_snapshot;
    std::vector<TaskSyncV2RemainingEditorBootstrap> remaining_editor_bootstraps;
    std::uint64_t expected_old_high_water = 0;
    std::uint64_t expected_membership_generation = 0;
    std::uint64_t expected_key_epoch = 0;
    bool operator==(TaskSyncV2MemberRemoveAndRotateHeader const&) const = default;
};

Outcome<void> validate_member_remove_and_rotate_header(TaskSyncV2MemberRemoveAndRotateHeader const& header);
Outcome<Json> member_remove_and_rotate_signature_header(TaskSyncV2MemberRemoveAndRotateHeader const& header);
Outcome<std::string> sign_member_remove_and_rotate(Key32 const& signing_key,
                                                   TaskSyncV2MemberRemoveAndRotateHeader const& header);

}  // namespace ravel::task_sync
