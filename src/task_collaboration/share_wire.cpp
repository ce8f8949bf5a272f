/*
 * Describes how the service's JSON answers about task shares map onto the wire structs. Each
 * RecordSpec lists the keys of one record, the member each key fills and whether it may be absent,
 * and the macro lines at the end define the record code for the same types. The specs settle only
 * the shape of an answer; whether its values fit the request is decided by the callers, as
 * share_creation.cpp does for creation and staging receipts.
 */
#include "task_collaboration/share_wire.h"

#include "json/record.h"

namespace ravel::json {
using namespace ravel::task_collaboration;
// Only board_title may be absent, so code that shows a membership has to cope with a board that
// has no title.
template <>
struct RecordSpec<TaskShareMembershipWire> {
    static constexpr std::string_view name = "TaskShareMembershipWire";
    // The record must be a JSON object, not an array of values in field order.
    static constexpr bool allow_array = false;
    // A key outside the list below is an error, so a field added to the service's answer must be
    // added here before such answers can be read.
    static constexpr bool deny_unknown = true;
    // The member pointer ties a key to its struct member at compile time, while the string is the
    // name on the wire. Renaming a member therefore leaves the protocol alone, but changing a
    // string does not.
    static constexpr FieldSpec fields[] = {
        required<&TaskShareMembershipWire::id>("id"),
        required<&TaskShareMembershipWire::shared_project_id>("shared_project_id"),
        optional<&TaskShareMembershipWire::board_title>("board_title"),
        required<&TaskShareMembershipWire::role>("role"),
        required<&TaskShareMembershipWire::state>("state"),
        required<&TaskShareMembershipWire::joined_at>("joined_at"),
        required<&TaskShareMembershipWire::owner_display_name>("owner_display_name"),
    };
};
// The list comes wrapped in an object under a required key, so a bare JSON list, or an object
// without the key, does not fit.
template <>
struct RecordSpec<TaskSharesWire> {
    static constexpr std::string_view name = "TaskSharesWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSharesWire::memberships>("memberships"),
    };
};
// Both membership_id and invitation_id are optional, so the spec accepts a person with either,
// both or neither; code that needs one of them must check for it.
template <>
struct RecordSpec<TaskSharePersonWire> {
    static constexpr std::string_view name = "TaskSharePersonWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSharePersonWire::kind>("kind"),
        optional<&TaskSharePersonWire::membership_id>("membership_id"),
        optional<&TaskSharePersonWire::invitation_id>("invitation_id"),
        optional<&TaskSharePersonWire::collaboration_display_name>("collaboration_display_name"),
        required<&TaskSharePersonWire::role>("role"),
        required<&TaskSharePersonWire::status>("status"),
        required<&TaskSharePersonWire::assignable>("assignable"),
    };
};
// Wrapped like TaskSharesWire: the key must be present even when there are no people to report.
template <>
struct RecordSpec<TaskSharePeopleWire> {
    static constexpr std::string_view name = "TaskSharePeopleWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSharePeopleWire::people>("people"),
    };
};
// Close to TaskSharePersonWire but not interchangeable with it. It adds the optional
// member_account_id and email, calls its last field state where the other has status, and has no
// assignable; as unknown keys are refused, one answer cannot be read as the other.
template <>
struct RecordSpec<TaskShareParticipantWire> {
    static constexpr std::string_view name = "TaskShareParticipantWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskShareParticipantWire::kind>("kind"),
        optional<&TaskShareParticipantWire::membership_id>("membership_id"),
        optional<&TaskShareParticipantWire::invitation_id>("invitation_id"),
        optional<&TaskShareParticipantWire::member_account_id>("member_account_id"),
        optional<&TaskShareParticipantWire::collaboration_display_name>("collaboration_display_name"),
        optional<&TaskShareParticipantWire::email>("email"),
        required<&TaskShareParticipantWire::role>("role"),
        required<&TaskShareParticipantWire::state>("state"),
    };
};
// The same one-key wrapping as the people list, under its own key participants.
template <>
struct RecordSpec<TaskShareParticipantsWire> {
    static constexpr std::string_view name = "TaskShareParticipantsWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskShareParticipantsWire::participants>("participants"),
    };
};
// Here board_title is required, unlike in the membership and creation records, because it is the
// whole content of the answer.
template <>
struct RecordSpec<TaskSharePresentationWire> {
    static constexpr std::string_view name = "TaskSharePresentationWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSharePresentationWire::board_title>("board_title"),
    };
};
// The answer carries no invitation id, so a caller cannot learn from it which invitation was made.
template <>
struct RecordSpec<TaskShareInvitationWire> {
    static constexpr std::string_view name = "TaskShareInvitationWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskShareInvitationWire::requested>("requested"),
        required<&TaskShareInvitationWire::message>("message"),
    };
};
// Repeats the id of the cancelled invitation, which lets a caller compare it with the one it asked
// to cancel.
template <>
struct RecordSpec<TaskShareInvitationCancellationWire> {
    static constexpr std::string_view name = "TaskShareInvitationCancellationWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskShareInvitationCancellationWire::ok>("ok"),
        required<&TaskShareInvitationCancellationWire::cancelled_invitation_id>("cancelled_invitation_id"),
    };
};
// Both fields are required, so an answer with ok but without the resulting state is refused.
template <>
struct RecordSpec<TaskShareDeletionWire> {
    static constexpr std::string_view name = "TaskShareDeletionWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskShareDeletionWire::ok>("ok"),
        required<&TaskShareDeletionWire::state>("state"),
    };
};
// board_title is optional here, and validate_task_sync_v2_direct_create_response likewise accepts
// a receipt without one. That function compares the other fields with the board that was sent,
// apart from idempotent, which must be present but is not compared.
template <>
struct RecordSpec<TaskSyncV2DirectCreateResponseWire> {
    static constexpr std::string_view name = "TaskSyncV2DirectCreateResponseWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncV2DirectCreateResponseWire::shared_project_id>("shared_project_id"),
        required<&TaskSyncV2DirectCreateResponseWire::owner_membership_id>("owner_membership_id"),
        optional<&TaskSyncV2DirectCreateResponseWire::board_title>("board_title"),
        required<&TaskSyncV2DirectCreateResponseWire::task_sync_device_id>("task_sync_device_id"),
        required<&TaskSyncV2DirectCreateResponseWire::protocol_version>("protocol_version"),
        required<&TaskSyncV2DirectCreateResponseWire::schema_version>("schema_version"),
        required<&TaskSyncV2DirectCreateResponseWire::high_water>("high_water"),
        required<&TaskSyncV2DirectCreateResponseWire::idempotent>("idempotent"),
    };
};
// The receipt names neither the asset nor the chunk position, so the staging code can check only
// accepted, the expiry and the device id, and relies on sending chunks one at a time.
template <>
struct RecordSpec<TaskSyncV2DirectCreateAssetChunkUploadedWire> {
    static constexpr std::string_view name = "TaskSyncV2DirectCreateAssetChunkUploadedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncV2DirectCreateAssetChunkUploadedWire::accepted>("accepted"),
        required<&TaskSyncV2DirectCreateAssetChunkUploadedWire::idempotent>("idempotent"),
        required<&TaskSyncV2DirectCreateAssetChunkUploadedWire::expires_at>("expires_at"),
        required<&TaskSyncV2DirectCreateAssetChunkUploadedWire::task_sync_device_id>("task_sync_device_id"),
    };
};
// There is no accepted flag here; the staging code looks for the state "staged" instead. The asset
// id and chunk count are returned so that they can be compared with the manifest just sent.
template <>
struct RecordSpec<TaskSyncV2DirectCreateAssetFinalizedWire> {
    static constexpr std::string_view name = "TaskSyncV2DirectCreateAssetFinalizedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncV2DirectCreateAssetFinalizedWire::asset_id>("asset_id"),
        required<&TaskSyncV2DirectCreateAssetFinalizedWire::state>("state"),
        required<&TaskSyncV2DirectCreateAssetFinalizedWire::chunk_count>("chunk_count"),
        required<&TaskSyncV2DirectCreateAssetFinalizedWire::idempotent>("idempotent"),
        required<&TaskSyncV2DirectCreateAssetFinalizedWire::expires_at>("expires_at"),
        required<&TaskSyncV2DirectCreateAssetFinalizedWire::task_sync_device_id>("task_sync_device_id"),
    };
};
}  // namespace ravel::json

// These lines stand after the specs because a template specialisation must be declared before its
// first use, and outside the namespace with fully qualified names. A new wire record needs both a
// RecordSpec above and a line here.
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskShareMembershipWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSharesWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSharePersonWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSharePeopleWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskShareParticipantWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskShareParticipantsWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSharePresentationWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskShareInvitationWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskShareInvitationCancellationWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskShareDeletionWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSyncV2DirectCreateResponseWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSyncV2DirectCreateAssetChunkUploadedWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_collaboration::TaskSyncV2DirectCreateAssetFinalizedWire)
