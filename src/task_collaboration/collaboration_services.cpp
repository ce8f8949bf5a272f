/*
 * Builds the service bundle and hands out contexts that only borrow from it, so a context must not
 * outlive the services that made it.
 */
#include "task_collaboration/collaboration_services.h"

#include "cloud/cloud_services.h"

namespace ravel::task_collaboration {

CollaborationContext TaskCollaborationServices::context() const {
    return CollaborationContext{*cloud->session, *identities};
}

std::shared_ptr<TaskCollaborationServices> make_task_collaboration_services(std::shared_ptr<cloud::CloudServices> cloud,
                                                                            std::shared_ptr<Database> database,
                                                                            BoardSynchronisationFactory const& make_sync) {
    auto services = std::make_shared<TaskCollaborationServices>();
    // The vault is reached through cloud before the parameter is moved from below.
    services->identities = std::make_unique<TaskSyncIdentityStore>(*cloud->vault);
    services->boards = std::make_unique<DatabaseSharedBoardStore>(*database);
    services->cloud = std::move(cloud);
    services->database = std::move(database);
    // Runs last, so the factory receives a bundle whose stores are already in place.
    services->sync = make_sync(*services);
    return services;
}

}  // namespace ravel::task_collaboration
