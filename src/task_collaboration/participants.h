// The participants of a shared board (members and pending invitations) as
// the service reports them, checked and in participant-id order; a service
// without the participants list (HTTP 404) is answered from the roster.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json_fwd.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel::task_collaboration {

struct TaskShareParticipantWire;

/// A checked participant, values as received.
struct CloudTaskShareParticipant {
    std::string kind;  ///< "member" or "invitation"
    std::optional<std::string> membership_id;
    std::optional<std::string> invitation_id;
    std::optional<std::string> member_account_id;
    std::optional<std::string> collaboration_display_name;
    std::optional<std::string> email;
    std::string role;
    std::string state;
};

/// The front end's form: all eight keys, absent values as null.
Json cloud_task_share_participant_ipc(CloudTaskShareParticipant const& participant);

Outcome<CloudTaskShareParticipant> validate_task_share_participant(TaskShareParticipantWire wire);

/// The participants of the share (its id already checked).
Outcome<std::vector<CloudTaskShareParticipant>> cloud_task_share_participants(CloudRequestTarget const& target,
                                                                             std::string const& shared_project_id);

}  // namespace ravel::task_collaboration
