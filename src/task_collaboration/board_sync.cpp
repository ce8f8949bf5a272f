/*
 * Answers every board synchronisation call defined here with one fixed refusal. No argument is
 * read and no state is touched, so callers take their ordinary error path and never receive an
 * empty result that looks like success.
 */
#include "task_collaboration/board_sync.h"

#include "storage/project_task_store.h"

namespace ravel::task_collaboration {

namespace {

// Returns the bare error, which converts to an Outcome of any value type; that lets methods with
// different results share it.
std::unexpected<std::string> not_available() {
    return std::unexpected(std::string("Shared-board synchronisation is not available in this build."));
}

}  // namespace

Outcome<void> UnavailableBoardSynchronisation::synchronize_ravelthorn_cloud_task_share_until_quiescent(
    std::string const&) {
    return not_available();
}

Outcome<BoardTaskMedia> UnavailableBoardSynchronisation::v2_task_media_for_board(std::string const&) {
    return not_available();
}

// An unmanaged board gets the refusal too, although the interface describes that case as doing
// nothing.
Outcome<void> UnavailableBoardSynchronisation::save_shared_project_task_v2_if_managed(ProjectTask const&,
                                                                                     std::int64_t) {
    return not_available();
}

Outcome<task_sync::TaskSyncV2BoardState> UnavailableBoardSynchronisation::decode_local_reconstruction_state_v2(
    TaskSyncReconstructionState const&, std::string const&) {
    return not_available();
}

Outcome<std::vector<ProjectTask>> UnavailableBoardSynchronisation::project_tasks_from_reconstructed_state_v2(
    task_sync::TaskSyncV2BoardState const&, std::string const&, BoardTaskMedia const&) {
    return not_available();
}

Outcome<std::vector<PreparedTaskSyncV2Asset>> UnavailableBoardSynchronisation::prepare_task_sync_v2_assets(
    crypto::Key32 const&, SharedTaskBoard const&, std::string const&, TaskMedia const&) {
    return not_available();
}

}  // namespace ravel::task_collaboration
