/*
 * Lists the account's memberships in shared boards and refuses the whole list when one entry fails
 * its check, so callers do not get a partial one. The listing command keeps a fixed order: fetch
 * and check first, then pass the titles to the local board store, and return the memberships only
 * when that step succeeded too. A failed request or check therefore ends before the store is
 * involved.
 */
#include "task_collaboration/memberships.h"

#include "json/json.h"
#include "task_collaboration/board_store.h"
#include "task_collaboration/share_wire.h"
#include "task_collaboration/text_rules.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

Json cloud_task_share_membership_ipc(CloudTaskShareMembership const& m) {
    Json out = Json::object();
    out["membershipId"] = m.membership_id;
    out["sharedProjectId"] = m.shared_project_id;
    out["boardTitle"] = m.board_title;
    out["role"] = m.role;
    out["state"] = m.state;
    out["ownerDisplayName"] = m.owner_display_name;
    return out;
}

// The comparison is exact, including case. A state not named here makes the membership invalid and
// with it the whole list, and the participants check uses the same test for members, so a new
// state has to be added here before the service may send it.
bool valid_cloud_membership_state(std::string_view state) {
    return state == "active" || state == "paused" || state == "left" || state == "revoked" || state == "key_pending" ||
           state == "verification_pending";
}

Outcome<CloudTaskShareMembership> validate_cloud_membership(TaskShareMembershipWire wire) {
    for (auto const* id : {&wire.id, &wire.shared_project_id})
        if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
    auto invalid = [] { return std::unexpected(std::string("Ravelthorn Cloud returned an invalid task-share membership.")); };
    if ((wire.role != "editor" && wire.role != "owner") || !valid_cloud_membership_state(wire.state) ||
        !has_visible_text(wire.joined_at) || wire.owner_display_name.size() > 256)
        return invalid();
    // A missing title is accepted and stays empty. A title that is present must pass the board
    // title check, and the text which that check returns is stored, not the one received.
    std::string title;
    if (wire.board_title) {
        auto checked = validated_shared_board_title(*wire.board_title);
        if (!checked) return invalid();
        title = std::move(*checked);
    }
    return CloudTaskShareMembership{std::move(wire.id),    std::move(wire.shared_project_id), std::move(title),
                                    std::move(wire.role),  std::move(wire.state),
                                    std::move(wire.owner_display_name)};
}

Outcome<std::vector<CloudTaskShareMembership>> cloud_task_share_memberships(CloudRequestTarget const& target) {
    TaskSharesWire wire;
    if (auto done = cloud_get_detailed(target, "/v1/task-shares", answer_into(wire)); !done)
        return std::unexpected(done.error().text());
    std::vector<CloudTaskShareMembership> memberships;
    memberships.reserve(wire.memberships.size());
    for (auto& m : wire.memberships) {
        auto checked = validate_cloud_membership(std::move(m));
        if (!checked) return std::unexpected(checked.error());
        memberships.push_back(std::move(*checked));
    }
    return memberships;
}

Outcome<std::vector<CloudTaskShareMembership>> list_ravelthorn_cloud_task_shares(CloudRequestTarget const& target,
                                                                                  SharedBoardStore& boards) {
    auto memberships = cloud_task_share_memberships(target);
    if (!memberships) return memberships;
    std::vector<MembershipTitle> titles;
    titles.reserve(memberships->size());
    // Every membership is handed over, whatever its state, and the role goes with the title; a
    // share without a title contributes an empty one.
    for (auto const& m : *memberships) titles.push_back({m.shared_project_id, m.board_title, m.role});
    if (auto done = reconcile_editor_board_titles(boards, titles); !done) return std::unexpected(done.error());
    return memberships;
}

}  // namespace ravel::task_collaboration
