// What the task-collaboration operations reach: the cloud session (account,
// access token, API address) and the task-sync identity store.
#pragma once

#include <string>

#include "task_collaboration/cloud_requests.h"

namespace ravel::cloud {
class CloudSession;
}

namespace ravel::task_collaboration {

class TaskSyncIdentityStore;

/// The services one operation works with.
struct CollaborationContext {
    cloud::CloudSession& session;
    TaskSyncIdentityStore& identities;
    /// The request target of the configured API address and token.
    CloudRequestTarget target(std::string access_token) const;
};

}  // namespace ravel::task_collaboration
