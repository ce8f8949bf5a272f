// The task-collaboration services of one process, a managed state: the
// task-sync identity store over the cloud vault, the local shared boards
// and the board synchronisation member removal works with.
#pragma once

#include <functional>
#include <memory>

#include "task_collaboration/board_store.h"
#include "task_collaboration/board_sync.h"
#include "task_collaboration/collaboration_context.h"
#include "runtime/keyed_mutexes.h"
#include "task_collaboration/identity_store.h"

namespace ravel::cloud {
struct CloudServices;
}

namespace ravel::task_collaboration {

/// Everything the task-collaboration commands reach.
struct TaskCollaborationServices {
    std::shared_ptr<cloud::CloudServices> cloud;
    std::shared_ptr<Database> database;
    std::unique_ptr<TaskSyncIdentityStore> identities;
    std::unique_ptr<SharedBoardStore> boards;
    std::unique_ptr<BoardSynchronisation> sync;
    /// One share creation per board path at a time: a second creation finds
    /// the first's binding instead of making a second share.
    KeyedMutexes creations;
    CollaborationContext context() const;
};

/// Builds the board synchronisation of the services it is given (which own it).
using BoardSynchronisationFactory =
    std::function<std::unique_ptr<BoardSynchronisation>(TaskCollaborationServices& services)>;

/// The production services over the cloud services and the database, with
/// the board synchronisation make_sync builds for them.
std::shared_ptr<TaskCollaborationServices> make_task_collaboration_services(std::shared_ptr<cloud::CloudServices> cloud,
                                                                            std::shared_ptr<Database> database,
                                                                            BoardSynchronisationFactory const& make_sync);

}  // namespace ravel::task_collaboration
