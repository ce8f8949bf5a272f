/*
 * Sends a shared board's title to the cloud and checks that the answer repeats it. The outer
 * function takes the title from the local binding, after confirming that this device owns the
 * share, and obtains an access token; the inner one validates, sends and compares. True means the
 * title was confirmed, false that the cloud answered 404, and other failures come back as text.
 */
#include "task_collaboration/board_title_sync.h"

#include <fmt/format.h>

#include "cloud/cloud_session.h"
#include "json/json.h"
#include "task_collaboration/board_store.h"
#include "task_collaboration/share_wire.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

Outcome<bool> publish_task_share_presentation(CloudRequestTarget const& target, std::string const& shared_project_id,
                                              std::string const& board_title) {
    if (auto valid = task_sync::validate_canonical_uuid(shared_project_id); !valid)
        return std::unexpected(valid.error());
    // The trimmed title is used from here on, both in the request and in the comparison with the
    // answer.
    auto title = validated_shared_board_title(board_title);
    if (!title) return std::unexpected(title.error());
    Json body = Json::object();
    body["board_title"] = *title;
    TaskSharePresentationWire answer;
    auto done = cloud_put_detailed(target, fmt::format("/v1/task-shares/{}/presentation", shared_project_id), body,
                                   answer_into(answer));
    if (!done) {
        // Only a rejection with status 404 becomes false; other statuses and other kinds of
        // failure stay errors.
        if (done.error().kind == CloudTaskSyncRequestError::Kind::Rejected && done.error().status == 404) return false;
        return std::unexpected(done.error().text());
    }
    if (answer.board_title != *title)
        return std::unexpected(std::string("Ravelthorn Cloud did not confirm the shared board title."));
    return true;
}

Outcome<bool> sync_ravelthorn_cloud_task_share_presentation(CollaborationContext const& context,
                                                            SharedBoardStore& boards,
                                                            std::string const& shared_project_id) {
    // Ownership is settled before a token is requested, so an editor's call ends without
    // contacting the cloud.
    auto board =
        owned_local_board(boards, shared_project_id, "Only the original board owner can update the shared board title.");
    if (!board) return std::unexpected(board.error());
    auto token = context.session.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    return publish_task_share_presentation(context.target(*token), shared_project_id, board->board_title);
}

}  // namespace ravel::task_collaboration
