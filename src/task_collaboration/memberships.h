// The signed-in account's memberships in shared boards, as the service lists
// them, checked one by one; the listing command also brings this device's
// editor board titles up to date from them.
#pragma once

#include <string>
#include <vector>

#include "json/json_fwd.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel::task_collaboration {

class SharedBoardStore;
struct TaskShareMembershipWire;

/// A checked membership (the title trimmed, "" when the share has none).
struct CloudTaskShareMembership {
    std::string membership_id;
    std::string shared_project_id;
    std::string board_title;
    std::string role;
    std::string state;
    std::string owner_display_name;
};

/// The front end's form: membershipId, sharedProjectId, boardTitle, role, state, ownerDisplayName.
Json cloud_task_share_membership_ipc(CloudTaskShareMembership const& membership);

/// True for the six states a membership may be in.
bool valid_cloud_membership_state(std::string_view state);

Outcome<CloudTaskShareMembership> validate_cloud_membership(TaskShareMembershipWire wire);

/// GET /v1/task-shares, every membership checked, in the service's order.
Outcome<std::vector<CloudTaskShareMembership>> cloud_task_share_memberships(CloudRequestTarget const& target);

/// The memberships, after the editor titles were reconciled.
Outcome<std::vector<CloudTaskShareMembership>> list_ravelthorn_cloud_task_shares(CloudRequestTarget const& target,
                                                                                  SharedBoardStore& boards);

}  // namespace ravel::task_collaboration
