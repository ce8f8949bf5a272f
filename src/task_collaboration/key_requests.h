// Asking a board owner for a shared board's current epoch key, and reading
// the service's checked record of one participant device.
#pragma once

#include <cstdint>
#include <string>

#include "task_collaboration/collaboration_context.h"
#include "task_collaboration/wire.h"

namespace ravel::task_collaboration {

/// The answer of a filed key request.
struct CloudTaskShareKeyRequestResultIpc {
    std::string state;
    std::uint64_t key_epoch = 0;
    /// {"state", "keyEpoch"}.
    Json to_json() const;
};

/// A participant device as the service binds it to a board, checked.
struct VerifiedParticipantDevice {
    std::string device_id;
    std::uint64_t membership_generation = 0;
    std::uint64_t key_epoch = 0;
    std::string signing_public_key;   ///< as received; decodes to 32 bytes
    std::string wrapping_public_key;  ///< as received; decodes to 32 bytes
};

/// Registers this desktop when needed and files a key request for the board.
Outcome<CloudTaskShareKeyRequestResultIpc> request_ravelthorn_cloud_task_share_key(CollaborationContext const& context,
                                                                                  std::string const& shared_project_id);

/// Checks a participant record against the board and the device asked for.
Outcome<VerifiedParticipantDevice> validate_participant_device(ParticipantDeviceWire const& wire,
                                                              std::string const& shared_project_id,
                                                              std::string const& device_id);

/// GET the participant record of device_id on the board, checked.
Outcome<VerifiedParticipantDevice> fetch_verified_participant_device(CloudRequestTarget const& target,
                                                                    std::string const& shared_project_id,
                                                                    std::string const& device_id);

}  // namespace ravel::task_collaboration
