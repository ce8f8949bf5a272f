#include "task_collaboration/commands/task_collaboration_commands.h"

#include "json/json.h"
#include "shell/command.h"
#include "task_collaboration/collaboration_services.h"
#include "task_collaboration/key_distribution.h"
#include "task_collaboration/key_requests.h"
#include "task_collaboration/member_removal.h"

namespace ravel {

using task_collaboration::TaskCollaborationServices;

void register_task_collaboration_commands(CommandRegistry& r) {
    using JsonResult = std::expected<Json, std::string>;
    add_command(r, "request_ravelthorn_cloud_task_share_key", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    auto result = task_collaboration::request_ravelthorn_cloud_task_share_key(services.context(), project);
                    if (!result) return std::unexpected(result.error());
                    return result->to_json();
                });
    add_command(r, "complete_ravelthorn_cloud_task_share_pending_connections", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    auto delivered = task_collaboration::complete_ravelthorn_cloud_task_share_pending_connections(
                        services.context(), *services.boards, project);
                    if (!delivered) return std::unexpected(delivered.error());
                    return Json(*delivered);
                });
    add_command(r, "remove_ravelthorn_cloud_task_share_v2_member", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId"),
                     arg<std::string>("memberAccountId")),
                [](TaskCollaborationServices& services, std::string const& project,
                   std::string const& member) -> JsonResult {
                    auto removal = task_collaboration::remove_ravelthorn_cloud_task_share_v2_member(
                        services.context(), *services.boards, *services.sync, project, member);
                    if (!removal) return std::unexpected(removal.error());
                    return task_collaboration::member_removal_ipc(*removal);
                });
}

}  // namespace ravel
