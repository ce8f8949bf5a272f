/*
 * Invites a collaborator to a shared board by email and cancels such an invitation. Both calls
 * check their input first, then fetch the access token and send one request, so bad input causes
 * no network traffic. A request that went through is not enough: the decoded answer must also
 * confirm the action.
 */
#include "task_collaboration/invitations.h"

#include <fmt/format.h>

#include "cloud/cloud_session.h"
#include "json/json.h"
#include "task_collaboration/share_wire.h"
#include "task_collaboration/text_rules.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

Outcome<std::string> validated_invitation_email(std::string_view email) {
    auto trimmed = trim_white_space(email);
    if (trimmed.empty() || trimmed.size() > 320 || trimmed.find('@') == std::string_view::npos)
        return std::unexpected(std::string("Enter a valid email address to invite a collaborator."));
    return std::string(trimmed);
}

Outcome<void> invite_ravelthorn_cloud_task_share_member(CollaborationContext const& context,
                                                        std::string const& shared_project_id,
                                                        std::string const& email) {
    if (auto valid = task_sync::validate_canonical_uuid(shared_project_id); !valid)
        return std::unexpected(valid.error());
    auto address = validated_invitation_email(email);
    if (!address) return std::unexpected(address.error());
    auto token = context.session.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    Json body = Json::object();
    body["email"] = *address;
    TaskShareInvitationWire answer;
    if (auto done = cloud_post(context.target(*token), fmt::format("/v1/task-shares/{}/invitations", shared_project_id),
                               body, answer_into(answer));
        !done)
        return std::unexpected(done.error());
    // Success needs both the requested flag and a message with visible text; the message itself is
    // not passed on.
    if (!answer.requested || !has_visible_text(answer.message))
        return std::unexpected(std::string("Ravelthorn Cloud could not accept the invitation request."));
    return {};
}

Outcome<void> cancel_ravelthorn_cloud_task_share_invitation(CollaborationContext const& context,
                                                            std::string const& shared_project_id,
                                                            std::string const& invitation_id) {
    // Both ids become part of the request path, so each must be a canonical UUID before the path
    // is built.
    for (auto const* id : {&shared_project_id, &invitation_id})
        if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
    auto token = context.session.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    TaskShareInvitationCancellationWire answer;
    if (auto done = cloud_delete(context.target(*token),
                                 fmt::format("/v1/task-shares/{}/invitations/{}", shared_project_id, invitation_id),
                                 answer_into(answer));
        !done)
        return std::unexpected(done.error());
    // The answer has to name the same invitation, compared as exact text. An ok that carries
    // another id counts as unconfirmed.
    if (!answer.ok || answer.cancelled_invitation_id != invitation_id)
        return std::unexpected(std::string("Ravelthorn Cloud did not confirm cancellation of that invitation."));
    return {};
}

}  // namespace ravel::task_collaboration
