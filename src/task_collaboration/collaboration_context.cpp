/*
 * Builds a request target from the session's endpoints and a token; without endpoints the address
 * stays empty and requests fail as ConnectionSetup.
 */
#include "task_collaboration/collaboration_context.h"

#include "cloud/cloud_session.h"

namespace ravel::task_collaboration {

CloudRequestTarget CollaborationContext::target(std::string access_token) const {
    CloudRequestTarget target;
    if (auto endpoints = session.endpoints()) target.api_base_url = endpoints->api_base_url;
    target.access_token = std::move(access_token);
    return target;
}

}  // namespace ravel::task_collaboration
