// Inviting a collaborator to a share by e-mail address, and withdrawing a
// pending invitation. The service decides who may do either; nothing is
// kept on this device.
#pragma once

#include <string>

#include "task_collaboration/cloud_requests.h"
#include "task_collaboration/collaboration_context.h"

namespace ravel::task_collaboration {

/// The address trimmed, 1 to 320 bytes with an "@"; else the e-mail message.
Outcome<std::string> validated_invitation_email(std::string_view email);

Outcome<void> invite_ravelthorn_cloud_task_share_member(CollaborationContext const& context,
                                                        std::string const& shared_project_id,
                                                        std::string const& email);

Outcome<void> cancel_ravelthorn_cloud_task_share_invitation(CollaborationContext const& context,
                                                            std::string const& shared_project_id,
                                                            std::string const& invitation_id);

}  // namespace ravel::task_collaboration
