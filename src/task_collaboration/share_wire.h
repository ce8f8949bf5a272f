// The records Ravelthorn Cloud answers the share requests with: memberships,
// people, participants, the title, invitations, the deletion and the receipts
// of a direct share creation. All are closed: a repeated, missing, mistyped
// or unknown member makes the answer invalid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"

namespace ravel::task_collaboration {

/// One membership of the signed-in account.
struct TaskShareMembershipWire {
    std::string id;
    std::string shared_project_id;
    std::optional<std::string> board_title;
    std::string role;
    std::string state;
    std::string joined_at;
    std::string owner_display_name;
};

/// The account's memberships.
struct TaskSharesWire {
    std::vector<TaskShareMembershipWire> memberships;
};

/// One person of a share (member or invitation).
struct TaskSharePersonWire {
    std::string kind;
    std::optional<std::string> membership_id;
    std::optional<std::string> invitation_id;
    std::optional<std::string> collaboration_display_name;
    std::string role;
    std::string status;
    bool assignable = false;
};

/// The people of a share.
struct TaskSharePeopleWire {
    std::vector<TaskSharePersonWire> people;
};

/// One participant of a share.
struct TaskShareParticipantWire {
    std::string kind;
    std::optional<std::string> membership_id;
    std::optional<std::string> invitation_id;
    std::optional<std::string> member_account_id;
    std::optional<std::string> collaboration_display_name;
    std::optional<std::string> email;
    std::string role;
    std::string state;
};

/// The participants of a share.
struct TaskShareParticipantsWire {
    std::vector<TaskShareParticipantWire> participants;
};

/// The title the service holds for a share.
struct TaskSharePresentationWire {
    std::string board_title;
};

/// The answer to an invitation.
struct TaskShareInvitationWire {
    bool requested = false;
    std::string message;
};

/// The answer to an invitation's cancellation.
struct TaskShareInvitationCancellationWire {
    bool ok = false;
    std::string cancelled_invitation_id;
};

/// The answer to a share's deletion.
struct TaskShareDeletionWire {
    bool ok = false;
    std::string state;
};

/// The receipt of a direct share creation.
struct TaskSyncV2DirectCreateResponseWire {
    std::string shared_project_id;
    std::string owner_membership_id;
    std::optional<std::string> board_title;
    std::string task_sync_device_id;
    std::string protocol_version;
    std::uint64_t schema_version = 0;  ///< 0 to 255; the reader refuses more
    std::uint64_t high_water = 0;
    bool idempotent = false;
};

/// The receipt of one staged chunk of a new share.
struct TaskSyncV2DirectCreateAssetChunkUploadedWire {
    bool accepted = false;
    bool idempotent = false;
    std::string expires_at;
    std::string task_sync_device_id;
};

/// The receipt of one finalized staged asset of a new share.
struct TaskSyncV2DirectCreateAssetFinalizedWire {
    std::string asset_id;
    std::string state;
    std::uint64_t chunk_count = 0;
    bool idempotent = false;
    std::string expires_at;
    std::string task_sync_device_id;
};

}  // namespace ravel::task_collaboration

RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskShareMembershipWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSharesWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSharePersonWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSharePeopleWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskShareParticipantWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskShareParticipantsWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSharePresentationWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskShareInvitationWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskShareInvitationCancellationWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskShareDeletionWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSyncV2DirectCreateResponseWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSyncV2DirectCreateAssetChunkUploadedWire)
RAVEL_JSON_DECLARE(ravel::task_collaboration::TaskSyncV2DirectCreateAssetFinalizedWire)
