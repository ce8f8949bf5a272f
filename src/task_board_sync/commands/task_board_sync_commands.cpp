/*
 * Binds five asynchronous commands to the board-sync functions that do their work. Each handler
 * receives the collaboration services from the state registered as "collaboration" and its other
 * arguments by name from the caller, makes one call, and turns the outcome into JSON or hands the
 * error text on unchanged. The handlers check no argument and keep no state, so a rule about
 * paths, ids or boards has to be enforced in the function called.
 */
#include "task_board_sync/commands/task_board_sync_commands.h"

#include "json/json.h"
#include "shell/command.h"
#include "task_board_sync/shared_board/editor_bootstrap.h"
#include "task_board_sync/shared_board/inbox.h"
#include "task_board_sync/shared_board/outbox_flush.h"
#include "task_board_sync/shared_board/reorder_and_delete.h"
#include "task_collaboration/collaboration_services.h"

namespace ravel {

using task_collaboration::TaskCollaborationServices;

namespace {

using JsonResult = std::expected<Json, std::string>;

// Serves the two commands that have no value to return. Success becomes JSON null, so a caller
// tells success from failure by the absence of an error, not by looking at the value.
JsonResult null_answer(task_board_sync::Outcome<void> const& result) {
    if (!result) return std::unexpected(result.error());
    return Json(nullptr);
}

}  // namespace

// The command names and argument names are string keys that callers use, so renaming one here
// breaks them without a compile error. Each handler's parameters follow the order of its args
// list.
void register_task_board_sync_commands(CommandRegistry& r) {
    add_command(r, "reorder_project_tasks", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("projectPath"),
                     arg<std::vector<std::string>>("orderedIds")),
                [](TaskCollaborationServices& services, std::string const& path,
                   std::vector<std::string> const& ids) -> JsonResult {
                    return null_answer(task_board_sync::reorder_project_tasks(services, path, ids));
                });
    add_command(r, "delete_project_task", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("id")),
                [](TaskCollaborationServices& services, std::string const& id) -> JsonResult {
                    return null_answer(task_board_sync::delete_project_task(services, id));
                });
    add_command(r, "flush_ravelthorn_cloud_task_share_outbox", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    // The receipt is checked before it is dereferenced; a failed flush returns its
                    // message and no partial receipt.
                    auto receipt = task_board_sync::flush_ravelthorn_cloud_task_share_outbox_v2(services, project);
                    if (!receipt) return std::unexpected(receipt.error());
                    return json::write(*receipt);
                });
    add_command(r, "sync_ravelthorn_cloud_task_share_inbox", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    auto receipt = task_board_sync::sync_ravelthorn_cloud_task_share_inbox(services, project);
                    if (!receipt) return std::unexpected(receipt.error());
                    return json::write(*receipt);
                });
    add_command(r, "bootstrap_ravelthorn_cloud_task_share_editor", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    auto board = task_board_sync::bootstrap_ravelthorn_cloud_task_share_editor(services, project);
                    if (!board) return std::unexpected(board.error());
                    return json::write(*board);
                });
}

}  // namespace ravel
