// The members of a shared board as the service lists them now, checked and
// in membership-id order; and the people of a share the service marks
// assignable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_fwd.h"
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

struct TaskShareMemberWire;
struct TaskSharePersonWire;

/// The front end's form: membershipId, memberAccountId, collaborationDisplayName.
Json cloud_task_share_member_ipc(CloudTaskShareMember const& member);

/// A member as the roster lists it, checked (the name kept as received).
Outcome<CloudTaskShareMember> validate_task_share_member(TaskShareMemberWire wire);

/// The member a person stands for when it is an assignable member with a
/// membership id and a name (trimmed; no account id); none otherwise.
std::optional<CloudTaskShareMember> assignable_member_from_person(TaskSharePersonWire person);

/// GET /v1/task-shares/{}/people: the assignable members, in the service's order.
Outcome<std::vector<CloudTaskShareMember>> cloud_task_share_people(CloudRequestTarget const& target,
                                                                   std::string const& shared_project_id);

struct TaskShareMembersWire;

/// The roster of an answer: counters in range, every member checked, sorted
/// by membership id, no membership or account twice.
Outcome<CloudTaskShareMemberRoster> validated_member_roster(TaskShareMembersWire wire);

Outcome<CloudTaskShareMemberRoster> cloud_task_share_member_roster(CloudRequestTarget const& target,
                                                                   std::string const& shared_project_id);

}  // namespace ravel::task_collaboration
