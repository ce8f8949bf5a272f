/*
 * Sends one page of a board's pending operations to the service and stores the server sequence
 * returned for each. The binding, the identity and each queued operation are checked before the
 * request goes out, so one bad row stops the whole page and nothing is uploaded. The pending rows,
 * the request's operations and the returned sequences run in parallel, matched by index, and so
 * their order must stay the same from the read to the final loop.
 */
#include "task_board_sync/shared_board/outbox_flush.h"

#include <set>

#include <fmt/format.h>

#include "cloud/cloud_services.h"
#include "core/result.h"
#include "json/json.h"
#include "task_board_sync/shared_board/mutation_context.h"
#include "task_collaboration/collaboration_services.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync {

namespace {

std::unexpected<std::string> refuse_flush(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

Outcome<SharedTaskBoard> synchronised_board(task_collaboration::TaskCollaborationServices& services,
                                            std::string const& shared_project_id) {
    // The id is validated before the lookup, and the flush relies on this too, as it later puts
    // the same id into the request path.
    TRY_VOID(task_sync::validate_canonical_uuid(shared_project_id));
    auto board = TRY(services.boards->local_board_for_share(shared_project_id));
    if (!board) return refuse_flush("This Ravelthorn installation has no local binding for that shared board.");
    TRY_VOID(task_collaboration::validate_board(*board));
    if (board->state != "active") return refuse_flush("This shared board is not active for task synchronization.");
    TRY_VOID(require_current_v2_board(*board));
    return std::move(*board);
}

Outcome<CloudTaskShareOutboxFlushReceipt> flush_ravelthorn_cloud_task_share_outbox_v2(
    task_collaboration::TaskCollaborationServices& services, std::string const& shared_project_id) {
    auto board = TRY(synchronised_board(services, shared_project_id));
    auto identity = TRY(registered_device_identity(services));
    auto signing = services.identities->load_existing_signing_key(identity.account_id);
    if (!signing) return std::unexpected(signing.error());
    auto pending = list_pending_task_sync_outbox(*services.database, shared_project_id, kOutboxPage);
    if (!pending) return std::unexpected("Failed to read the task-sync-v2 outbox: " + pending.error().message());
    // With an empty outbox this receipt goes back as it is, so a high water of 0 then means that
    // nothing was sent, not that the service's log is empty.
    CloudTaskShareOutboxFlushReceipt receipt{shared_project_id, 0, 0};
    if (pending->empty()) return receipt;
    // Both signs are checked before the loop casts these values to unsigned, where a negative
    // number would become a huge one and the comparison would report a retired epoch instead of
    // the invalid binding.
    if (board.membership_generation < 0) return refuse_flush("The local shared-board generation is invalid.");
    if (board.key_epoch < 0) return refuse_flush("The local shared-board key epoch is invalid.");

    TaskSyncV2OperationAppendRequest request{identity.device_id, {}};
    std::set<std::string> seen;
    for (auto const& operation : *pending) {
        auto upload = TRY(outbox_v2_operation_to_upload(operation, shared_project_id, identity.device_id,
                                                        signing->public_key));
        // Both numbers must match the binding. An operation queued under epoch 3 while the board
        // is now at epoch 4 refuses the page, including the operations before it that matched.
        if (upload.generation != static_cast<std::uint64_t>(board.membership_generation) ||
            upload.key_epoch != static_cast<std::uint64_t>(board.key_epoch))
            return refuse_flush(
                "A queued task-sync-v2 operation belongs to a retired board key epoch. It remains durable and "
                "requires rotation recovery.");
        if (!seen.insert(upload.op_id).second)
            return refuse_flush("The local task-sync-v2 outbox contains duplicate operation ids.");
        request.operations.push_back(std::move(upload));
    }

    auto token = services.cloud->session->cloud_access_token();
    if (!token) return std::unexpected(token.error());
    TaskSyncOperationsAppendedWire answer;
    TRY_VOID(task_collaboration::cloud_post(services.context().target(*token),
                                            fmt::format("/v1/task-shares/{}/v2/operations", shared_project_id),
                                            json::write(request), task_collaboration::answer_into(answer)));
    // The answer is checked against the operations sent before the first row is marked, so a
    // receipt that does not fit leaves this function without recording an acceptance.
    auto sequences = TRY(checked_append_receipt(request.operations, answer));

    auto now = task_collaboration::now_secs();
    // Rows are recorded one call at a time with the same timestamp. The first failure ends the
    // loop, with the later rows not yet recorded although the service has answered for them.
    for (std::size_t i = 0; i < pending->size(); ++i) {
        auto recorded = accept_task_sync_outbox_operation(*services.database, (*pending)[i].operation_id,
                                                          static_cast<std::int64_t>(sequences[i]), now);
        if (!recorded)
            return std::unexpected("Failed to store the task-sync-v2 append receipt: " + recorded.error().message());
    }
    receipt.accepted_operations = request.operations.size();
    receipt.high_water = answer.high_water;
    return receipt;
}

}  // namespace ravel::task_board_sync
