// Ending this device's part in a shared board: the owner unshares (the
// service deletes the share, then the local binding and its journal go; the
// project's tasks stay), an editor leaves (the service ends the membership,
// then the binding is kept as "left" without tasks and the current epoch
// key is deleted). Nothing local changes before the service has answered.
#pragma once

#include <string>

#include "task_collaboration/cloud_requests.h"
#include "task_collaboration/collaboration_context.h"

namespace ravel::task_collaboration {

class SharedBoardStore;
struct TaskShareDeletionWire;

/// Accepts the answer only when it says ok and "deleted".
Outcome<void> validate_task_share_deletion(TaskShareDeletionWire const& answer);

Outcome<void> unshare_ravelthorn_cloud_task_share(CollaborationContext const& context, SharedBoardStore& boards,
                                                  std::string const& shared_project_id);

Outcome<void> leave_ravelthorn_cloud_task_share(CollaborationContext const& context, SharedBoardStore& boards,
                                                std::string const& membership_id);

}  // namespace ravel::task_collaboration
