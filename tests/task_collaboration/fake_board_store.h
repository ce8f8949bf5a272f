// An in-memory shared-board store that records what member removal writes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/project_task_store.h"
#include "task_collaboration/board_store.h"

namespace ravel::task_collaboration::testing {

/// One binding (or none), one reconstruction state, and the writes made.
class FakeBoardStore final : public SharedBoardStore {
public:
    // Tests set this directly. There is one slot, so storing a board replaces the previous one
    // even if its project id differs.
    std::optional<SharedTaskBoard> board;
    std::optional<TaskSyncReconstructionState> reconstruction;
    // When set, this text becomes the error of the replacement that carries a reconstruction
    // state, and that call records nothing.
    std::optional<std::string> fail_replace;
    // Filled in step with replaced_states: the same index in both belongs to the same call.
    std::vector<SharedTaskBoard> replaced_bindings;
    std::vector<TaskSyncReconstructionState> replaced_states;
    std::vector<std::int64_t> retired;  ///< the key epochs of each retirement

    Outcome<std::vector<SharedTaskBoard>> list_shared_task_boards() override {
        if (board) return std::vector<SharedTaskBoard>{*board};
        return std::vector<SharedTaskBoard>();
    }
    Outcome<void> upsert_shared_task_board(SharedTaskBoard const& b) override {
        board = b;
        return {};
    }
    // The tasks are dropped. Any reconstruction state is cleared with the switch to the new board.
    Outcome<void> replace_shared_task_board_projection(SharedTaskBoard const& b,
                                                       std::vector<ProjectTask> const&) override {
        board = b;
        reconstruction.reset();
        return {};
    }
    // Removes whatever binding is held, without comparing it with the argument, and leaves the
    // reconstruction state in place.
    Outcome<void> delete_owner_shared_task_board_binding(SharedTaskBoard const&) override {
        board.reset();
        return {};
    }
    Outcome<std::vector<ProjectTask>> list_project_tasks(std::string const&) override {
        return std::vector<ProjectTask>();
    }
    // Another project's id gives a successful empty result, not an error.
    Outcome<std::optional<SharedTaskBoard>> local_board_for_share(std::string const& id) override {
        if (board && board->shared_project_id == id) return board;
        return std::optional<SharedTaskBoard>();
    }
    Outcome<std::optional<TaskSyncReconstructionState>> task_sync_reconstruction_state(std::string const&) override {
        return reconstruction;
    }
    // Records the write without applying it: board and reconstruction keep their old values, so a
    // test reads the new ones from the two vectors.
    Outcome<void> replace_shared_task_board_projection_with_reconstruction(
        SharedTaskBoard const& b, std::vector<ProjectTask> const&, TaskSyncReconstructionState const& s) override {
        if (fail_replace) return std::unexpected(*fail_replace);
        replaced_bindings.push_back(b);
        replaced_states.push_back(s);
        return {};
    }
    // Only the key epoch is kept; the result is 0 whatever was asked.
    Outcome<std::int64_t> reject_superseded_task_sync_outbox_operations(std::string const&, std::int64_t,
                                                                       std::int64_t key_epoch, std::int64_t) override {
        retired.push_back(key_epoch);
        return 0;
    }
};

/// An active owner binding of the fixture's project at generation and epoch n.
inline SharedTaskBoard owner_board(std::int64_t n = 1, std::string role = "owner") {
    SharedTaskBoard b;
    b.shared_project_id = kProject;
    // This reads role, so it must stay ahead of the move on the next line. An owner gets a local
    // path, any other role a "shared-board:" path.
    b.board_path = role == "owner" ? "/work/project" : std::string("shared-board:") + kProject;
    b.role = std::move(role);
    b.state = "active";
    b.protocol_version = "task-sync-v2";
    b.schema_version = 2;
    // Generation and epoch start out equal. A test that needs them to disagree changes one
    // afterwards.
    b.membership_generation = n;
    b.key_epoch = n;
    b.last_server_sequence = 5;
    return b;
}

}  // namespace ravel::task_collaboration::testing
