#include "task_collaboration/member_roster.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/unicode.h"
#include "task_collaboration/wire.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

namespace {

bool blank_name(std::string_view name) {
    for (char32_t c : decode_utf8(name))
        if (!is_unicode_white_space(c)) return false;
    return true;
}

}  // namespace

Outcome<CloudTaskShareMemberRoster> cloud_task_share_member_roster(CloudRequestTarget const& target,
                                                                   std::string const& shared_project_id) {
    if (auto valid = task_sync::validate_canonical_uuid(shared_project_id); !valid)
        return std::unexpected(valid.error());
    TaskShareMembersWire wire;
    if (auto done = cloud_get(target, fmt::format("/v1/task-shares/{}/members", shared_project_id), answer_into(wire));
        !done)
        return std::unexpected(done.error());
    if (auto valid = task_sync::validate_positive_uint53(wire.membership_generation, "membership generation"); !valid)
        return std::unexpected(valid.error());
    if (auto valid = task_sync::validate_positive_uint53(wire.key_epoch, "key epoch"); !valid)
        return std::unexpected(valid.error());
    CloudTaskShareMemberRoster roster{{}, wire.membership_generation, wire.key_epoch};
    for (auto& member : wire.members) {
        for (auto const* id : {&member.membership_id, &member.member_account_id})
            if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
        if (blank_name(member.collaboration_display_name) || member.collaboration_display_name.size() > 256)
            return std::unexpected(std::string("Ravelthorn Cloud returned an invalid board member."));
        roster.members.push_back(CloudTaskShareMember{std::move(member.membership_id),
                                                      std::move(member.member_account_id),
                                                      std::move(member.collaboration_display_name)});
    }
    std::stable_sort(roster.members.begin(), roster.members.end(),
                     [](auto const& a, auto const& b) { return a.membership_id < b.membership_id; });
    std::set<std::string> memberships, accounts;
    for (auto const& m : roster.members)
        if (!memberships.insert(m.membership_id).second || !accounts.insert(m.member_account_id).second)
            return std::unexpected(std::string("Ravelthorn Cloud returned a duplicate board member."));
    return roster;
}

}  // namespace ravel::task_collaboration
