// The owner removes a collaborator and moves the board to the next key
// epoch in one signed request: attachments staged anew under the next key,
// a signed successor snapshot, the remaining editors; the local binding,
// board and key change only after the service confirmed the removal: the new
// epoch key first, then the binding, the board and the outbox of the old
// epoch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "task_collaboration/board_store.h"
#include "task_collaboration/board_sync.h"
#include "task_collaboration/collaboration_context.h"
#include "task_collaboration/wire.h"
#include "task_sync/member_removal.h"

namespace ravel::task_collaboration {

/// A confirmed removal: the answer's values, member states by membership id.
struct CloudTaskShareMemberRemoval {
    bool ok = true;
    std::string receipt_id;
    std::string removed_membership_id;
    std::uint64_t high_water = 0;
    std::uint64_t membership_generation = 0;
    std::uint64_t key_epoch = 0;
    std::string key_state;
    std::vector<CloudTaskShareMemberState> member_states;
};

/// The front-end form: {"ok", "receiptId", "removedMembershipId",
/// "highWater", "membershipGeneration", "keyEpoch", "keyState",
/// "memberStates": [{"membershipId", "memberAccountId", "state"}]}.
Json member_removal_ipc(CloudTaskShareMemberRemoval const& removal);

/// Checks the service's answer against the signed request.
Outcome<CloudTaskShareMemberRemoval> validate_task_sync_v2_member_removal_response(
    TaskShareMemberRemovalWire const& answer, task_sync::TaskSyncV2MemberRemoveAndRotateHeader const& header);

/// Removes member_account_id from the board with a key rotation.
Outcome<CloudTaskShareMemberRemoval> remove_ravelthorn_cloud_task_share_v2_member(
    CollaborationContext const& context, SharedBoardStore& boards, BoardSynchronisation& sync,
    std::string const& shared_project_id, std::string const& member_account_id);

}  // namespace ravel::task_collaboration
