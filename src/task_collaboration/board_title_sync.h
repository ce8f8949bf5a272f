// Publishing an owner's board title to the share's presentation on the
// service: the service must echo the trimmed title; a service without the
// presentation resource (HTTP 404) answers false.
#pragma once

#include <string>

#include "task_collaboration/cloud_requests.h"
#include "task_collaboration/collaboration_context.h"

namespace ravel::task_collaboration {

class SharedBoardStore;

/// PUT /v1/task-shares/{}/presentation with the trimmed title: true when
/// echoed, false on HTTP 404.
Outcome<bool> publish_task_share_presentation(CloudRequestTarget const& target, std::string const& shared_project_id,
                                              std::string const& board_title);

/// The command body: only the owner's local binding publishes its title.
Outcome<bool> sync_ravelthorn_cloud_task_share_presentation(CollaborationContext const& context,
                                                            SharedBoardStore& boards,
                                                            std::string const& shared_project_id);

}  // namespace ravel::task_collaboration
