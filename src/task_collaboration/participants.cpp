/*
 * Builds the participants of a shared board from one of two sources. Normally the service's own
 * list is checked entry by entry, sorted by id and searched for duplicates; on a 404 the roster's
 * members are reshaped into participants instead. Either way the caller gets a complete list or an
 * error. Members and invitations share one type, and the validator enforces which optional fields
 * each kind may carry, so that sorting can count on one id per entry.
 */
#include "task_collaboration/participants.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/json.h"
#include "task_collaboration/member_roster.h"
#include "task_collaboration/memberships.h"
#include "task_collaboration/share_wire.h"
#include "task_collaboration/text_rules.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

namespace {

constexpr char kInvalidParticipant[] = "Ravelthorn Cloud returned an invalid shared-board participant.";

Json optional_text(std::optional<std::string> const& value) { return value ? Json(*value) : Json(nullptr); }

// Returns a reference into p, or to a static empty string when neither id is set, so the result
// stays valid as long as p does and sorting copies no strings. A validated participant has exactly
// one of the two ids.
std::string const& participant_id(CloudTaskShareParticipant const& p) {
    static std::string const none;
    if (p.membership_id) return *p.membership_id;
    if (p.invitation_id) return *p.invitation_id;
    return none;
}

}  // namespace

Json cloud_task_share_participant_ipc(CloudTaskShareParticipant const& p) {
    Json out = Json::object();
    out["kind"] = p.kind;
    out["membershipId"] = optional_text(p.membership_id);
    out["invitationId"] = optional_text(p.invitation_id);
    out["memberAccountId"] = optional_text(p.member_account_id);
    out["collaborationDisplayName"] = optional_text(p.collaboration_display_name);
    out["email"] = optional_text(p.email);
    out["role"] = p.role;
    out["state"] = p.state;
    return out;
}

Outcome<CloudTaskShareParticipant> validate_task_share_participant(TaskShareParticipantWire wire) {
    auto invalid = [] { return std::unexpected(std::string(kInvalidParticipant)); };
    // The role is checked for both kinds here; an invitation is narrowed further to "editor"
    // below.
    if (wire.role != "editor" && wire.role != "owner") return invalid();
    if (wire.kind == "member") {
        if (!wire.membership_id || !wire.member_account_id || !wire.collaboration_display_name) return invalid();
        for (auto const* id : {&*wire.membership_id, &*wire.member_account_id})
            if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
        auto const& name = *wire.collaboration_display_name;
        // An invitation id or email on a member is refused, not ignored: this keeps the kinds
        // apart and leaves one id per entry, as participant_id expects. The name limit counts
        // bytes, spaces included.
        if (!valid_cloud_membership_state(wire.state) || name.size() > 256 || !has_visible_text(name) ||
            wire.invitation_id || wire.email)
            return invalid();
    } else if (wire.kind == "invitation") {
        if (!wire.invitation_id || !wire.email) return invalid();
        if (auto valid = task_sync::validate_canonical_uuid(*wire.invitation_id); !valid)
            return std::unexpected(valid.error());
        // An invitation has a single permitted state, "requested", which is not among the
        // membership states, so the two kinds cannot share one state check. Member fields are
        // refused here for the same reason as invitation fields above.
        if (wire.role != "editor" || wire.state != "requested" || wire.email->find('@') == std::string::npos ||
            wire.email->size() > 320 || wire.membership_id || wire.member_account_id || wire.collaboration_display_name)
            return invalid();
    } else {
        return invalid();
    }
    return CloudTaskShareParticipant{std::move(wire.kind),
                                     std::move(wire.membership_id),
                                     std::move(wire.invitation_id),
                                     std::move(wire.member_account_id),
                                     std::move(wire.collaboration_display_name),
                                     std::move(wire.email),
                                     std::move(wire.role),
                                     std::move(wire.state)};
}

Outcome<std::vector<CloudTaskShareParticipant>> cloud_task_share_participants(CloudRequestTarget const& target,
                                                                             std::string const& shared_project_id) {
    TaskShareParticipantsWire wire;
    auto done = cloud_get_detailed(target, fmt::format("/v1/task-shares/{}/participants", shared_project_id),
                                   answer_into(wire));
    std::vector<CloudTaskShareParticipant> participants;
    if (!done) {
        auto const& error = done.error();
        // Both tests are needed: only a request the service rejected with 404 leads to the roster.
        // With another failure, for example status 500, falling back would hide the error and show
        // a list without its pending invitations.
        if (error.kind != CloudTaskSyncRequestError::Kind::Rejected || error.status != 404)
            return std::unexpected(error.text());
        // A service without the participants list: every roster member as an active editor.
        auto roster = cloud_task_share_member_roster(target, shared_project_id);
        if (!roster) return std::unexpected(roster.error());
        // The roster comes sorted by membership id and free of duplicates, so this path can return
        // without the sort and the search below.
        for (auto& m : roster->members)
            participants.push_back(CloudTaskShareParticipant{"member", std::move(m.membership_id), std::nullopt,
                                                             std::move(m.member_account_id),
                                                             std::move(m.collaboration_display_name), std::nullopt,
                                                             "editor", "active"});
        return participants;
    }
    participants.reserve(wire.participants.size());
    for (auto& p : wire.participants) {
        auto checked = validate_task_share_participant(std::move(p));
        if (!checked) return std::unexpected(checked.error());
        participants.push_back(std::move(*checked));
    }
    // Membership and invitation ids are compared in one ordering, so the two kinds come out mixed,
    // not grouped.
    std::stable_sort(participants.begin(), participants.end(),
                     [](auto const& a, auto const& b) { return participant_id(a) < participant_id(b); });
    // Equal ids are neighbours after the sort: c, a, c becomes a, c, c and the last pair matches.
    // An invitation with the same id as a member is refused too. Starting at 1 lets empty and
    // single-entry lists pass.
    for (std::size_t i = 1; i < participants.size(); ++i)
        if (participant_id(participants[i - 1]) == participant_id(participants[i]))
            return std::unexpected(std::string("Ravelthorn Cloud returned duplicate shared-board participants."));
    return participants;
}

}  // namespace ravel::task_collaboration
