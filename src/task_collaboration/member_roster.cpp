/*
 * Turns the service's answers about a shared board's people into checked values. The roster path
 * checks the counters, then each member, then the uniqueness of the whole list, and fails as a
 * whole on the first bad entry. The people path filters instead: entries that cannot be assigned
 * drop out. Both check the share id before it becomes part of the request path.
 */
#include "task_collaboration/member_roster.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "json/json.h"
#include "task_collaboration/share_wire.h"
#include "task_collaboration/text_rules.h"
#include "task_collaboration/wire.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

Json cloud_task_share_member_ipc(CloudTaskShareMember const& member) {
    Json out = Json::object();
    out["membershipId"] = member.membership_id;
    out["memberAccountId"] = member.member_account_id;
    out["collaborationDisplayName"] = member.collaboration_display_name;
    return out;
}

Outcome<CloudTaskShareMember> validate_task_share_member(TaskShareMemberWire wire) {
    for (auto const* id : {&wire.membership_id, &wire.member_account_id})
        if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
    // The limit counts bytes, not characters: 128 two-byte letters fit exactly, 129 do not.
    // Trimming serves the emptiness test alone, so surrounding spaces count towards the 256 and
    // stay in the stored name.
    if (trim_white_space(wire.collaboration_display_name).empty() || wire.collaboration_display_name.size() > 256)
        return std::unexpected(std::string("Ravelthorn Cloud returned an invalid board member."));
    return CloudTaskShareMember{std::move(wire.membership_id), std::move(wire.member_account_id),
                                std::move(wire.collaboration_display_name)};
}

std::optional<CloudTaskShareMember> assignable_member_from_person(TaskSharePersonWire person) {
    if (!person.assignable || person.kind != "member") return std::nullopt;
    if (!person.membership_id || person.membership_id->empty()) return std::nullopt;
    if (!person.collaboration_display_name) return std::nullopt;
    // Unlike the roster check, this path stores the trimmed name, so " Ann " becomes "Ann" and a
    // name of white space alone counts as missing.
    std::string name(trim_white_space(*person.collaboration_display_name));
    if (name.empty()) return std::nullopt;
    return CloudTaskShareMember{std::move(*person.membership_id), std::string(), std::move(name)};
}

Outcome<std::vector<CloudTaskShareMember>> cloud_task_share_people(CloudRequestTarget const& target,
                                                                   std::string const& shared_project_id) {
    if (auto valid = task_sync::validate_canonical_uuid(shared_project_id); !valid)
        return std::unexpected(valid.error());
    TaskSharePeopleWire wire;
    if (auto done = cloud_get_detailed(target, fmt::format("/v1/task-shares/{}/people", shared_project_id),
                                       answer_into(wire));
        !done)
        return std::unexpected(done.error().text());
    std::vector<CloudTaskShareMember> members;
    // An entry that yields no member is skipped without an error, so an empty result means that
    // nobody is assignable, not that the request failed.
    for (auto& person : wire.people)
        if (auto member = assignable_member_from_person(std::move(person))) members.push_back(std::move(*member));
    return members;
}

Outcome<CloudTaskShareMemberRoster> validated_member_roster(TaskShareMembersWire wire) {
    if (auto valid = task_sync::validate_positive_uint53(wire.membership_generation, "membership generation"); !valid)
        return std::unexpected(valid.error());
    if (auto valid = task_sync::validate_positive_uint53(wire.key_epoch, "key epoch"); !valid)
        return std::unexpected(valid.error());
    CloudTaskShareMemberRoster roster{{}, wire.membership_generation, wire.key_epoch};
    roster.members.reserve(wire.members.size());
    for (auto& member : wire.members) {
        auto checked = validate_task_share_member(std::move(member));
        if (!checked) return std::unexpected(checked.error());
        roster.members.push_back(std::move(*checked));
    }
    // Sorting makes equal membership ids neighbours, which the duplicate check below relies on.
    std::stable_sort(roster.members.begin(), roster.members.end(),
                     [](auto const& a, auto const& b) { return a.membership_id < b.membership_id; });
    // The set holds views into the strings of roster.members, so the vector must not grow or be
    // reordered while the set is in use.
    std::set<std::string_view> accounts;
    // Accounts are not in order, so a repeat may stand anywhere: of (m1, a), (m2, b), (m3, a) each
    // pair of neighbours differs, but the third insert finds a already present and the roster is
    // refused.
    for (std::size_t i = 0; i < roster.members.size(); ++i)
        if ((i > 0 && roster.members[i - 1].membership_id == roster.members[i].membership_id) ||
            !accounts.insert(roster.members[i].member_account_id).second)
            return std::unexpected(std::string("Ravelthorn Cloud returned a duplicate board member."));
    return roster;
}

Outcome<CloudTaskShareMemberRoster> cloud_task_share_member_roster(CloudRequestTarget const& target,
                                                                   std::string const& shared_project_id) {
    if (auto valid = task_sync::validate_canonical_uuid(shared_project_id); !valid)
        return std::unexpected(valid.error());
    TaskShareMembersWire wire;
    if (auto done = cloud_get(target, fmt::format("/v1/task-shares/{}/members", shared_project_id), answer_into(wire));
        !done)
        return std::unexpected(done.error());
    return validated_member_roster(std::move(wire));
}

}  // namespace ravel::task_collaboration
