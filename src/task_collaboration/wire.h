// The records Ravelthorn Cloud answers the device, key and member requests
// with. Every reader refuses a repeated member; the ones marked closed also
// refuse a member they do not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"

namespace ravel::task_collaboration {

/// A registration or recovery challenge (open).
struct DeviceChallenge {
    std::string challenge_id;
    std::string nonce;
    std::string expires_at;
};

/// The registered device (open).
struct CloudTaskSyncDevice {
    std::string device_id;
};

/// The answer to a capability declaration (closed).
struct TaskSyncDeviceCapabilitiesUpdatedWire {
    std::vector<std::string> supported_protocol_versions;
};

/// The answer to a native-binding recovery (closed).
struct TaskSyncDeviceNativeBindingRecoveredWire {
    std::string device_id;
    std::vector<std::string> supported_protocol_versions;
};

/// The answer to a key request (open).
struct CloudTaskShareKeyRequestResult {
    std::string state;
    std::uint64_t key_epoch = 0;
};

/// The service's record of one participant device of a board (closed).
struct ParticipantDeviceWire {
    std::string device_id;
    std::string signing_public_key;
    std::string wrapping_public_key;
    std::string protocol_version;
    std::uint64_t membership_generation = 0;
    std::uint64_t key_epoch = 0;
};

/// One pending key request (closed).
struct TaskShareKeyRequestWire {
    std::string key_request_id;
    std::string membership_id;
    std::string member_account_id;
    std::string recipient_device_id;
    std::string recipient_signing_public_key;
    std::string recipient_wrapping_public_key;
    std::uint64_t key_epoch = 0;
    std::string requested_at;
};

/// The pending key requests of a board (closed).
struct TaskShareKeyRequestsWire {
    std::vector<TaskShareKeyRequestWire> requests;
};

/// The answer to an envelope upload (closed).
struct TaskSyncKeyEnvelopeUploadedWire {
    bool ok = false;
    std::uint64_t key_epoch = 0;
};

/// One member as the roster lists it (closed).
struct TaskShareMemberWire {
    std::string membership_id;
    std::string member_account_id;
    std::string collaboration_display_name;
};

/// The member roster of a board (closed).
struct TaskShareMembersWire {
    std::uint64_t membership_generation = 0;
    std::uint64_t key_epoch = 0;
    std::vector<TaskShareMemberWire> members;
};

/// The receipt of one staged chunk (closed).
struct TaskSyncV2RotationStageChunkUploadedWire {
    bool accepted = false;
    bool idempotent = false;
    std::string expires_at;
};

/// The receipt of a finalized staged asset (closed).
struct TaskSyncV2RotationStageFinalizedWire {
    std::string asset_id;
    std::string state;
    std::uint64_t chunk_count = 0;
    bool idempotent = false;
    std::string expires_at;
};

/// A member's standing after a removal.
struct CloudTaskShareMemberState {
    std::string membership_id;
    std::string member_account_id;
    std::string state;
    bool operator==(CloudTaskShareMemberState const&) const = default;
};

/// The answer to a remove-and-rotate request (closed).
struct TaskShareMemberRemovalWire {
    bool ok = false;
    std::optional<std::string> receipt_id;
    std::string removed_membership_id;
    std::uint64_t high_water = 0;
    std::uint64_t membership_generation = 0;
    std::uint64_t key_epoch = 0;
    std::string key_state;
    std::vector<CloudTaskShareMemberState> member_states;
};

}  // namespace ravel::task_collaboration

RAVEL_JSON_DECLARE(ravel::task_collaboration::DeviceChallenge)
RAVEL_JSON_DECLARE(ravel::task_collaboration::CloudTaskSyncDevice)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSyncDeviceCapabilitiesUpdatedWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSyncDeviceNativeBindingRecoveredWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::CloudTaskShareKeyRequestResult)
RAVEL_JSON_DECLARE(ravel::task_collaboration::ParticipantDeviceWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskShareKeyRequestWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskShareKeyRequestsWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSyncKeyEnvelopeUploadedWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskShareMemberWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskShareMembersWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSyncV2RotationStageChunkUploadedWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSyncV2RotationStageFinalizedWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::CloudTaskShareMemberState)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskShareMemberRemovalWire)
