/*
 * Files this desktop's request for a board's epoch key, and reads how the service binds a given
 * device to a board. Filing yields only a pending state and an epoch; the key itself does not come
 * back through this call. The fetch hands its reply to a separate validator that makes no
 * requests. Key distribution then compares the validated record with its local board and with the
 * listed request before it seals anything.
 */
#include "task_collaboration/key_requests.h"

#include <fmt/format.h>

#include "cloud/cloud_session.h"
#include "json/json.h"
#include "task_collaboration/device_registration.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

Json CloudTaskShareKeyRequestResultIpc::to_json() const {
    Json out = Json::object();
    out["state"] = state;
    out["keyEpoch"] = key_epoch;
    return out;
}

Outcome<CloudTaskShareKeyRequestResultIpc> request_ravelthorn_cloud_task_share_key(CollaborationContext const& context,
                                                                                  std::string const& shared_project_id) {
    if (auto valid = task_sync::validate_canonical_uuid(shared_project_id); !valid)
        return std::unexpected(valid.error());
    // Registration comes first because the device id it yields is the sole field of the request
    // body.
    auto device_id = register_ravelthorn_cloud_task_sync_device(context);
    if (!device_id) return std::unexpected(device_id.error());
    auto token = context.session.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    Json body = Json::object();
    body["device_id"] = *device_id;
    CloudTaskShareKeyRequestResult result;
    auto done = cloud_post(context.target(*token), fmt::format("/v1/task-shares/{}/key-requests", shared_project_id),
                           body, answer_into(result));
    if (!done) return std::unexpected(done.error());
    if (auto valid = task_sync::validate_positive_uint53(result.key_epoch, "key epoch"); !valid)
        return std::unexpected(valid.error());
    // Any other state is an error even though the post went through, so a successful result
    // carries exactly this text.
    if (result.state != "verification_pending")
        return std::unexpected(std::string("Ravelthorn Cloud returned an invalid key-request state."));
    return CloudTaskShareKeyRequestResultIpc{result.state, result.key_epoch};
}

// Checks a record without contacting the service. Generation and epoch are tested for range only,
// since this function has no board to compare them with; callers must do that themselves, as the
// key-envelope sender does.
Outcome<VerifiedParticipantDevice> validate_participant_device(ParticipantDeviceWire const& wire,
                                                              std::string const& shared_project_id,
                                                              std::string const& device_id) {
    for (auto const* id : {&shared_project_id, &device_id, &wire.device_id})
        if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
    if (auto key = task_sync::decode_32_bytes(wire.signing_public_key, "signing public key"); !key)
        return std::unexpected(key.error());
    if (auto key = task_sync::decode_32_bytes(wire.wrapping_public_key, "wrapping public key"); !key)
        return std::unexpected(key.error());
    // The record must be for the device that was asked for. A well-formed record of another device
    // is refused, so its keys cannot be taken for the requested one's.
    if (wire.device_id != device_id || wire.protocol_version != "task-sync-v2")
        return std::unexpected(std::string("Ravelthorn Cloud returned an invalid participant-device binding."));
    if (auto valid = task_sync::validate_positive_uint53(wire.membership_generation, "membership generation"); !valid)
        return std::unexpected(valid.error());
    if (auto valid = task_sync::validate_positive_uint53(wire.key_epoch, "key epoch"); !valid)
        return std::unexpected(valid.error());
    // The keys are passed on as the received text rather than the decoded bytes, which lets
    // callers compare them directly with the text in a key request.
    return VerifiedParticipantDevice{wire.device_id, wire.membership_generation, wire.key_epoch,
                                     wire.signing_public_key, wire.wrapping_public_key};
}

Outcome<VerifiedParticipantDevice> fetch_verified_participant_device(CloudRequestTarget const& target,
                                                                    std::string const& shared_project_id,
                                                                    std::string const& device_id) {
    // Checked before both ids are placed in the path. The validator repeats the test and adds the
    // id found in the reply.
    for (auto const* id : {&shared_project_id, &device_id})
        if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
    ParticipantDeviceWire wire;
    auto done = cloud_get(target, fmt::format("/v1/task-shares/{}/participant-devices/{}", shared_project_id, device_id),
                          answer_into(wire));
    if (!done) return std::unexpected(done.error());
    return validate_participant_device(wire, shared_project_id, device_id);
}

}  // namespace ravel::task_collaboration
