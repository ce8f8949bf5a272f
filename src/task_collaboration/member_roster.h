// The members of a shared board as the service lists them now, checked and
// in membership-id order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "task_collaboration/cloud_requests.h"

namespace ravel::task_collaboration {

/// One board member.
struct CloudTaskShareMember {
    std::string membership_id;
    std::string member_account_id;
    std::string collaboration_display_name;
};

/// The roster with the board's counters as the service holds them.
struct CloudTaskShareMemberRoster {
    std::vector<CloudTaskShareMember> members;
    std::uint64_t membership_generation = 0;
    std::uint64_t key_epoch = 0;
};

Outcome<CloudTaskShareMemberRoster> cloud_task_share_member_roster(CloudRequestTarget const& target,
                                                                   std::string const& shared_project_id);

}  // namespace ravel::task_collaboration
