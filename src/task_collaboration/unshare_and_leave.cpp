/*
 * Both ways out of a shared board run in the same order: find the local board, check the role, get
 * a token, call the service, then change local storage. A failed step returns its error at once,
 * so a refused request leaves the stored board as it was. Unsharing ends by releasing the owner's
 * binding; leaving stores the board again as "left" and then deletes one epoch key.
 */
#include "task_collaboration/unshare_and_leave.h"

#include <algorithm>

#include <fmt/format.h>

#include "cloud/cloud_session.h"
#include "json/json.h"
#include "storage/project_task_store.h"
#include "task_collaboration/board_store.h"
#include "task_collaboration/identity_store.h"
#include "task_collaboration/share_wire.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

Outcome<void> validate_task_share_deletion(TaskShareDeletionWire const& answer) {
    // Both parts must agree: ok with another state, or "deleted" without ok, counts as
    // unconfirmed.
    if (!answer.ok || answer.state != "deleted")
        return std::unexpected(std::string("Ravelthorn Cloud did not confirm that the shared board was deleted."));
    return {};
}

Outcome<void> unshare_ravelthorn_cloud_task_share(CollaborationContext const& context, SharedBoardStore& boards,
                                                  std::string const& shared_project_id) {
    // The ownership check comes first, so a board this account does not own costs neither a token
    // nor a request.
    auto board = owned_local_board(boards, shared_project_id, "Only the original board owner can unshare this board.");
    if (!board) return std::unexpected(board.error());
    auto token = context.session.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    TaskShareDeletionWire answer;
    if (auto done = cloud_delete(context.target(*token), fmt::format("/v1/task-shares/{}", shared_project_id),
                                 answer_into(answer));
        !done)
        return std::unexpected(done.error());
    // A request that succeeded is not enough; the binding is released only once the answer itself
    // confirms the deletion.
    if (auto confirmed = validate_task_share_deletion(answer); !confirmed) return confirmed;
    if (auto released = boards.delete_owner_shared_task_board_binding(*board); !released)
        return std::unexpected(fmt::format("Failed to release the local shared-board binding: {}", released.error()));
    return {};
}

Outcome<void> leave_ravelthorn_cloud_task_share(CollaborationContext const& context, SharedBoardStore& boards,
                                                std::string const& membership_id) {
    // The id becomes part of the request path below, so its form is checked before anything else.
    if (auto valid = task_sync::validate_canonical_uuid(membership_id); !valid) return std::unexpected(valid.error());
    auto listed = boards.list_shared_task_boards();
    if (!listed) return std::unexpected(fmt::format("Failed to list shared task boards: {}", listed.error()));
    // board points into listed, which must therefore stay alive and unchanged until the copy is
    // taken.
    auto board = std::find_if(listed->begin(), listed->end(),
                              [&](SharedTaskBoard const& b) { return b.membership_id == membership_id; });
    if (board == listed->end())
        return std::unexpected(std::string("This shared-board membership is not stored locally."));
    if (board->role != "editor") return std::unexpected(std::string("Only an editor can leave a shared task board."));
    auto token = context.session.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    if (auto done = cloud_post(context.target(*token),
                               fmt::format("/v1/task-shares/memberships/{}/leave", membership_id), Json::object(),
                               any_answer);
        !done)
        return std::unexpected(done.error());
    // The epoch is cast to unsigned at the end; -1 would turn into 18446744073709551615 and name a
    // key that does not exist.
    if (board->key_epoch < 0) return std::unexpected(std::string("The local shared-board key epoch is invalid."));
    SharedTaskBoard left = *board;
    left.state = "left";
    left.updated_at = now_secs();
    if (auto valid = validate_board(left); !valid) return valid;
    // The empty second argument stores the board without tasks, while the row itself stays with
    // state "left".
    if (auto written = boards.replace_shared_task_board_projection(left, {}); !written)
        return std::unexpected(fmt::format("Failed to remove the local shared-board projection: {}", written.error()));
    // The key goes last, once the board is stored as "left". It is looked up by account, project
    // and epoch, so just the epoch held in this binding is deleted.
    auto account = context.session.connected_cloud_account();
    if (!account) return std::unexpected(account.error());
    return context.identities.delete_project_epoch_key(account->account_id, left.shared_project_id,
                                                       static_cast<std::uint64_t>(left.key_epoch));
}

}  // namespace ravel::task_collaboration
