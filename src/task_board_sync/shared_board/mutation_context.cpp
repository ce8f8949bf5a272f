/*
 * Gathers what a local edit of a shared board needs: the active binding, this device's identity
 * and keys, and the board state verified from the stored reconstruction row. The steps depend on
 * each other in that order: the identity gives the account id for both key lookups and the device
 * id for the state check. A path without a usable board ends early with an empty optional, while a
 * failed lookup ends with an error.
 */
#include "task_board_sync/shared_board/mutation_context.h"

#include "cloud/cloud_services.h"
#include "storage/task_sync_store.h"
#include "task_collaboration/collaboration_services.h"

namespace ravel::task_board_sync {

namespace {

constexpr std::string_view kNotReady =
    "This shared-board connection is not ready yet. Open Shared board settings once, then try again.";

}  // namespace

Outcome<void> require_current_v2_board(SharedTaskBoard const& board) {
    if (board.protocol_version != "task-sync-v2" || board.schema_version != 2)
        return std::unexpected(std::string("This shared task board is not a current V2 board. Refresh its board list."));
    return {};
}

Outcome<DeviceIdentity> registered_device_identity(TaskCollaborationServices& services) {
    auto account = services.cloud->session->connected_cloud_account();
    if (!account) return std::unexpected(account.error());
    auto identity = services.identities->load_stored_identity(account->account_id);
    if (!identity) return std::unexpected(identity.error());
    // Two absences are covered here: no stored identity for the account, and a stored identity
    // that has no device id yet.
    if (!*identity || !(*identity)->device_id) return std::unexpected(std::string(kNotReady));
    return DeviceIdentity{account->account_id, *(*identity)->device_id};
}

Outcome<std::optional<SharedTaskMutationContextV2>> shared_task_mutation_context_v2(TaskCollaborationServices& services,
                                                                                    std::string const& project_path) {
    using None = std::optional<SharedTaskMutationContextV2>;
    auto board = task_collaboration::active_shared_board_for_path(*services.boards, project_path);
    if (!board) return std::unexpected(board.error());
    if (!*board) return None();
    // The refusal text is dropped here, so callers see an older-protocol board as "no managed
    // board". A caller that must not fall back to plain row writes has to check the binding itself
    // first.
    if (!require_current_v2_board(**board)) return None();
    auto identity = TRY(registered_device_identity(services));
    auto signing = services.identities->load_existing_signing_key(identity.account_id);
    if (!signing) return std::unexpected(signing.error());
    // The sign is checked before the cast below, because an epoch of -1 would turn into
    // 18446744073709551615 and ask for a key of that epoch.
    if ((*board)->key_epoch < 0) return std::unexpected(std::string("The local shared-board key epoch is invalid."));
    auto epoch_key = services.identities->load_existing_project_epoch_key(
        identity.account_id, (*board)->shared_project_id, static_cast<std::uint64_t>((*board)->key_epoch));
    if (!epoch_key) return std::unexpected(epoch_key.error());
    auto row = task_sync_reconstruction_state(*services.database, (*board)->shared_project_id);
    if (!row)
        return std::unexpected("Failed to read the local task-sync reconstruction: " + row.error().message());
    auto state = TRY(verified_board_state(**board, *row, identity.device_id));
    SharedTaskMutationContextV2 context;
    context.board = **board;
    context.device_id = identity.device_id;
    context.canonical_state = (*row)->canonical_state;
    context.signing_key = signing->seed;
    context.epoch_key = *epoch_key;
    context.state = std::move(state);
    return None(std::move(context));
}

}  // namespace ravel::task_board_sync
