/*
 * Gives the JSON layer a field table for each record the service answers device, key and member
 * requests with. A RecordSpec ties JSON names to struct members, says which must be present and,
 * through deny_unknown, whether unlisted members are refused. The macros at the end define what
 * the header declares, so a new record needs a struct, a declaration, a spec and a definition. The
 * tables check shape, not meaning: whether a flag is true, a state is the expected one or an epoch
 * matches is left to the code that uses the record.
 */
#include "task_collaboration/wire.h"

#include "json/record.h"

namespace ravel::json {
using namespace ravel::task_collaboration;
// Open: deny_unknown is not set, so the service can add members without breaking the read.
// expires_at is carried as text; nothing here parses it or compares it with the clock.
template <>
struct RecordSpec<DeviceChallenge> {
    static constexpr std::string_view name = "DeviceChallenge";
    static constexpr bool allow_array = false;
    // The quoted text is the name in the JSON and the pointer selects the struct member. Renaming
    // the C++ member leaves the format alone as long as the string stays.
    static constexpr FieldSpec fields[] = {
        required<&DeviceChallenge::challenge_id>("challenge_id"),
        required<&DeviceChallenge::nonce>("nonce"),
        required<&DeviceChallenge::expires_at>("expires_at"),
    };
};
// Takes just device_id from the answer. Being open, it tolerates further details about the device,
// but an answer without the id is refused.
template <>
struct RecordSpec<CloudTaskSyncDevice> {
    static constexpr std::string_view name = "CloudTaskSyncDevice";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&CloudTaskSyncDevice::device_id>("device_id"),
    };
};
// Closed, so a member added by the service makes the read fail until it is listed here. The table
// demands the version list but sets no minimum length for it.
template <>
struct RecordSpec<TaskSyncDeviceCapabilitiesUpdatedWire> {
    static constexpr std::string_view name = "TaskSyncDeviceCapabilitiesUpdatedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncDeviceCapabilitiesUpdatedWire::supported_protocol_versions>("supported_protocol_versions"),
    };
};
// Carries the device id beside the versions, which lets the caller compare the device named in the
// answer with its own.
template <>
struct RecordSpec<TaskSyncDeviceNativeBindingRecoveredWire> {
    static constexpr std::string_view name = "TaskSyncDeviceNativeBindingRecoveredWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncDeviceNativeBindingRecoveredWire::device_id>("device_id"),
        required<&TaskSyncDeviceNativeBindingRecoveredWire::supported_protocol_versions>("supported_protocol_versions"),
    };
};
// Since key_epoch is required, the struct's default of 0 cannot pass for an epoch the service
// never sent.
template <>
struct RecordSpec<CloudTaskShareKeyRequestResult> {
    static constexpr std::string_view name = "CloudTaskShareKeyRequestResult";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&CloudTaskShareKeyRequestResult::state>("state"),
        required<&CloudTaskShareKeyRequestResult::key_epoch>("key_epoch"),
    };
};
// Both public keys stay plain strings at this stage. The table proves that they are present, not
// that they decode or have the right length.
template <>
struct RecordSpec<ParticipantDeviceWire> {
    static constexpr std::string_view name = "ParticipantDeviceWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&ParticipantDeviceWire::device_id>("device_id"),
        required<&ParticipantDeviceWire::signing_public_key>("signing_public_key"),
        required<&ParticipantDeviceWire::wrapping_public_key>("wrapping_public_key"),
        required<&ParticipantDeviceWire::protocol_version>("protocol_version"),
        required<&ParticipantDeviceWire::membership_generation>("membership_generation"),
        required<&ParticipantDeviceWire::key_epoch>("key_epoch"),
    };
};
// Element type of the requests list below. An entry that lacks, say, requested_at is refused
// rather than read with an empty string.
template <>
struct RecordSpec<TaskShareKeyRequestWire> {
    static constexpr std::string_view name = "TaskShareKeyRequestWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskShareKeyRequestWire::key_request_id>("key_request_id"),
        required<&TaskShareKeyRequestWire::membership_id>("membership_id"),
        required<&TaskShareKeyRequestWire::member_account_id>("member_account_id"),
        required<&TaskShareKeyRequestWire::recipient_device_id>("recipient_device_id"),
        required<&TaskShareKeyRequestWire::recipient_signing_public_key>("recipient_signing_public_key"),
        required<&TaskShareKeyRequestWire::recipient_wrapping_public_key>("recipient_wrapping_public_key"),
        required<&TaskShareKeyRequestWire::key_epoch>("key_epoch"),
        required<&TaskShareKeyRequestWire::requested_at>("requested_at"),
    };
};
// The list sits in an object under "requests", and both levels are closed: an unknown member is
// refused beside the list as well as inside an entry.
template <>
struct RecordSpec<TaskShareKeyRequestsWire> {
    static constexpr std::string_view name = "TaskShareKeyRequestsWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskShareKeyRequestsWire::requests>("requests"),
    };
};
// Presence of ok is required, its value is not: {"ok": false, "key_epoch": 3} reads without error,
// so the caller has to test the flag.
template <>
struct RecordSpec<TaskSyncKeyEnvelopeUploadedWire> {
    static constexpr std::string_view name = "TaskSyncKeyEnvelopeUploadedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncKeyEnvelopeUploadedWire::ok>("ok"),
        required<&TaskSyncKeyEnvelopeUploadedWire::key_epoch>("key_epoch"),
    };
};
// The display name is required here, while the participant and person records in share_wire.h hold
// it as optional.
template <>
struct RecordSpec<TaskShareMemberWire> {
    static constexpr std::string_view name = "TaskShareMemberWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskShareMemberWire::membership_id>("membership_id"),
        required<&TaskShareMemberWire::member_account_id>("member_account_id"),
        required<&TaskShareMemberWire::collaboration_display_name>("collaboration_display_name"),
    };
};
// Generation and epoch come in the same answer as the members, so a caller can tie the roster to
// the counters it was sent with.
template <>
struct RecordSpec<TaskShareMembersWire> {
    static constexpr std::string_view name = "TaskShareMembersWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskShareMembersWire::membership_generation>("membership_generation"),
        required<&TaskShareMembersWire::key_epoch>("key_epoch"),
        required<&TaskShareMembersWire::members>("members"),
    };
};
// Not interchangeable with the chunk receipt of a new share: that one also has
// task_sync_device_id, which this closed table would refuse.
template <>
struct RecordSpec<TaskSyncV2RotationStageChunkUploadedWire> {
    static constexpr std::string_view name = "TaskSyncV2RotationStageChunkUploadedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncV2RotationStageChunkUploadedWire::accepted>("accepted"),
        required<&TaskSyncV2RotationStageChunkUploadedWire::idempotent>("idempotent"),
        required<&TaskSyncV2RotationStageChunkUploadedWire::expires_at>("expires_at"),
    };
};
// state and chunk_count are passed on as received; comparing them with what was uploaded is up to
// the caller.
template <>
struct RecordSpec<TaskSyncV2RotationStageFinalizedWire> {
    static constexpr std::string_view name = "TaskSyncV2RotationStageFinalizedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncV2RotationStageFinalizedWire::asset_id>("asset_id"),
        required<&TaskSyncV2RotationStageFinalizedWire::state>("state"),
        required<&TaskSyncV2RotationStageFinalizedWire::chunk_count>("chunk_count"),
        required<&TaskSyncV2RotationStageFinalizedWire::idempotent>("idempotent"),
        required<&TaskSyncV2RotationStageFinalizedWire::expires_at>("expires_at"),
    };
};
// Element type of member_states below, and closed like the record around it. state is free text
// here, with no list of permitted values.
template <>
struct RecordSpec<CloudTaskShareMemberState> {
    static constexpr std::string_view name = "CloudTaskShareMemberState";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&CloudTaskShareMemberState::membership_id>("membership_id"),
        required<&CloudTaskShareMemberState::member_account_id>("member_account_id"),
        required<&CloudTaskShareMemberState::state>("state"),
    };
};
// receipt_id is the one optional member in these tables: an answer without it is still valid and
// leaves the std::optional empty. The other members must be present even when ok is false, or the
// whole answer is refused.
template <>
struct RecordSpec<TaskShareMemberRemovalWire> {
    static constexpr std::string_view name = "TaskShareMemberRemovalWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskShareMemberRemovalWire::ok>("ok"),
        optional<&TaskShareMemberRemovalWire::receipt_id>("receipt_id"),
        required<&TaskShareMemberRemovalWire::removed_membership_id>("removed_membership_id"),
        required<&TaskShareMemberRemovalWire::high_water>("high_water"),
        required<&TaskShareMemberRemovalWire::membership_generation>("membership_generation"),
        required<&TaskShareMemberRemovalWire::key_epoch>("key_epoch"),
        required<&TaskShareMemberRemovalWire::key_state>("key_state"),
        required<&TaskShareMemberRemovalWire::member_states>("member_states"),
    };
};
}  // namespace ravel::json

// These lines stand outside the namespaces, hence the full type names. They follow the specs
// because a template specialization must be declared before its first use. Keep the list in step
// with the RAVEL_JSON_DECLARE lines in the header.
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::DeviceChallenge)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::CloudTaskSyncDevice)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSyncDeviceCapabilitiesUpdatedWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSyncDeviceNativeBindingRecoveredWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::CloudTaskShareKeyRequestResult)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::ParticipantDeviceWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskShareKeyRequestWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskShareKeyRequestsWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSyncKeyEnvelopeUploadedWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskShareMemberWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskShareMembersWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSyncV2RotationStageChunkUploadedWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSyncV2RotationStageFinalizedWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::CloudTaskShareMemberState)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskShareMemberRemovalWire)
