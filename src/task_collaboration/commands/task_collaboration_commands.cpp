/*
 * Connects the command names of the user interface to the task-collaboration operations. A command
 * receives the managed services and its string arguments, borrows a context or a signed-in request
 * target from the services, calls one operation and turns the result into JSON or an error
 * sentence. The small helpers at the top hold the shared endings: encoded value, null, or array.
 * The decisions about shares, keys and members lie in the operations, so this code mostly settles
 * which services each one gets and what shape its answer takes.
 */
#include "task_collaboration/commands/task_collaboration_commands.h"

#include "json/json.h"
#include "shell/command.h"
#include "cloud/cloud_session.h"
#include "task_collaboration/board_title_sync.h"
#include "task_collaboration/collaboration_services.h"
#include "task_collaboration/invitations.h"
#include "task_collaboration/key_distribution.h"
#include "task_collaboration/key_requests.h"
#include "task_collaboration/member_removal.h"
#include "task_collaboration/member_roster.h"
#include "task_collaboration/memberships.h"
#include "task_collaboration/participants.h"
#include "task_collaboration/share_creation.h"
#include "task_collaboration/unshare_and_leave.h"
#include "task_sync/codec.h"

namespace ravel {

using task_collaboration::TaskCollaborationServices;

namespace {

using JsonResult = std::expected<Json, std::string>;

// Passes an error on unchanged and runs encode only on a success, so an encoder never has to deal
// with a missing value.
template <class T, class Encode>
JsonResult answer_with(task_collaboration::Outcome<T> result, Encode encode) {
    // This tests for an error, not for the value inside: with Outcome<bool>, a success that holds
    // false still goes on to encode and is answered as JSON false.
    if (!result) return std::unexpected(result.error());
    return encode(*result);
}

// For operations with nothing to report: success becomes JSON null, so the caller tells it from
// failure by the absence of an error, not by a value.
JsonResult null_answer(task_collaboration::Outcome<void> const& result) {
    if (!result) return std::unexpected(result.error());
    return Json(nullptr);
}

template <class T, class Encode>
Json array_of(std::vector<T> const& items, Encode encode) {
    // Starting from an explicit array makes an empty list come out as [] rather than null; the
    // order of the items is kept.
    Json out = Json::array();
    for (auto const& item : items) out.push_back(encode(item));
    return out;
}

// The request target of the signed-in account, once the share id is canonical.
task_collaboration::Outcome<task_collaboration::CloudRequestTarget> share_target(
    TaskCollaborationServices& services, std::string const& shared_project_id) {
    // A malformed share id is answered with the codec's error before the session is asked for a
    // token.
    if (auto valid = task_sync::validate_canonical_uuid(shared_project_id); !valid)
        return std::unexpected(valid.error());
    auto context = services.context();
    auto token = context.session.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    // A missing API address is not noticed here. The target is returned with an empty address, and
    // the first request made with it fails as ConnectionSetup.
    return context.target(*token);
}

}  // namespace

void register_task_collaboration_commands(CommandRegistry& r) {
    // The entries in args and the parameters of the lambda correspond by position, so both have to
    // change together. The lambda names its return type because it returns std::unexpected on one
    // path and Json on the other, which deduction could not unite. This operation gets a context
    // and no board store, and its result writes its own JSON.
    add_command(r, "request_ravelthorn_cloud_task_share_key", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    auto result = task_collaboration::request_ravelthorn_cloud_task_share_key(services.context(), project);
                    if (!result) return std::unexpected(result.error());
                    return result->to_json();
                });
    // Needs the local boards besides the context, and answers with the delivered value itself as
    // JSON, not wrapped in an object.
    add_command(r, "complete_ravelthorn_cloud_task_share_pending_connections", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    auto delivered = task_collaboration::complete_ravelthorn_cloud_task_share_pending_connections(
                        services.context(), *services.boards, project);
                    if (!delivered) return std::unexpected(delivered.error());
                    return Json(*delivered);
                });
    // The one command that hands over the board synchronisation. It dereferences services.sync
    // without a test, so the factory given to make_task_collaboration_services has to return an
    // object, not null.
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
    // Takes no share id, so share_target does not fit and the token is fetched here in the same
    // way. A missing token ends the command before the list is requested.
    add_command(r, "list_ravelthorn_cloud_task_shares", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration")),
                [](TaskCollaborationServices& services) -> JsonResult {
                    auto context = services.context();
                    auto token = context.session.cloud_access_token();
                    if (!token) return std::unexpected(token.error());
                    // The list is built from the request target and the local board store
                    // together, so both are passed.
                    return answer_with(task_collaboration::list_ravelthorn_cloud_task_shares(context.target(*token),
                                                                                             *services.boards),
                                       [](auto const& list) {
                                           return array_of(list, task_collaboration::cloud_task_share_membership_ipc);
                                       });
                });
    // Asks the board store alone: this command fetches no token and builds no request target.
    add_command(r, "list_shared_task_boards", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration")),
                [](TaskCollaborationServices& services) -> JsonResult {
                    auto boards = services.boards->list_shared_task_boards();
                    // The store's error gets a prefix here, unlike the errors of the other
                    // commands: a store error "x" is answered as "Failed to list shared task
                    // boards: x".
                    if (!boards)
                        return std::unexpected("Failed to list shared task boards: " + boards.error());
                    return array_of(*boards, shared_task_board_json);
                });
    add_command(r, "list_ravelthorn_cloud_task_share_members", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    auto target = share_target(services, project);
                    if (!target) return std::unexpected(target.error());
                    // The operation yields a roster record, of which only the members list is
                    // encoded.
                    return answer_with(task_collaboration::cloud_task_share_member_roster(*target, project),
                                       [](auto const& roster) {
                                           return array_of(roster.members, task_collaboration::cloud_task_share_member_ipc);
                                       });
                });
    // Differs from the member list in the operation it calls; the items go through the same
    // encoder, so both commands answer with elements of the same form.
    add_command(r, "list_ravelthorn_cloud_task_share_people", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    auto target = share_target(services, project);
                    if (!target) return std::unexpected(target.error());
                    return answer_with(task_collaboration::cloud_task_share_people(*target, project), [](auto const& people) {
                        return array_of(people, task_collaboration::cloud_task_share_member_ipc);
                    });
                });
    // Follows the same path as the two commands above but has its own item encoder, so its
    // elements should not be assumed to look like theirs.
    add_command(r, "list_ravelthorn_cloud_task_share_participants", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    auto target = share_target(services, project);
                    if (!target) return std::unexpected(target.error());
                    return answer_with(task_collaboration::cloud_task_share_participants(*target, project),
                                       [](auto const& list) {
                                           return array_of(list, task_collaboration::cloud_task_share_participant_ipc);
                                       });
                });
    // Has three endings: an error sentence, true when the service echoed the title, and false when
    // the service lacks the presentation resource. A false is thus a normal answer that the caller
    // has to look at, not a failure.
    add_command(r, "sync_ravelthorn_cloud_task_share_presentation", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    return answer_with(task_collaboration::sync_ravelthorn_cloud_task_share_presentation(
                                           services.context(), *services.boards, project),
                                       [](bool published) { return Json(published); });
                });
    // Success is answered with null, so the caller learns nothing about the new invitation from
    // this command and has to list again to show it.
    add_command(r, "invite_ravelthorn_cloud_task_share_member", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId"),
                     arg<std::string>("email")),
                [](TaskCollaborationServices& services, std::string const& project,
                   std::string const& email) -> JsonResult {
                    return null_answer(
                        task_collaboration::invite_ravelthorn_cloud_task_share_member(services.context(), project, email));
                });
    // Needs two ids, the share and the invitation, in that order; both are plain strings, so the
    // compiler would not notice if they were swapped in the call.
    add_command(r, "cancel_ravelthorn_cloud_task_share_invitation", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId"),
                     arg<std::string>("invitationId")),
                [](TaskCollaborationServices& services, std::string const& project,
                   std::string const& invitation) -> JsonResult {
                    return null_answer(task_collaboration::cancel_ravelthorn_cloud_task_share_invitation(
                        services.context(), project, invitation));
                });
    // Gets the board store as well as the context, unlike the invitation commands, because the
    // operation takes the local boards too.
    add_command(r, "unshare_ravelthorn_cloud_task_share", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("sharedProjectId")),
                [](TaskCollaborationServices& services, std::string const& project) -> JsonResult {
                    return null_answer(task_collaboration::unshare_ravelthorn_cloud_task_share(
                        services.context(), *services.boards, project));
                });
    // Takes a membership id where the neighbouring commands take the id of the shared project; the
    // two must not be exchanged.
    add_command(r, "leave_ravelthorn_cloud_task_share", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("membershipId")),
                [](TaskCollaborationServices& services, std::string const& membership) -> JsonResult {
                    return null_answer(task_collaboration::leave_ravelthorn_cloud_task_share(
                        services.context(), *services.boards, membership));
                });
    // Passes the whole service bundle instead of a context, since the bundle also holds the
    // creations mutexes that keep two creations for one board path apart. The answer uses the same
    // board encoder as list_shared_task_boards.
    add_command(r, "create_ravelthorn_cloud_task_share", CommandMode::Async,
                args(state<TaskCollaborationServices>("collaboration"), arg<std::string>("boardPath")),
                [](TaskCollaborationServices& services, std::string const& board_path) -> JsonResult {
                    return answer_with(task_collaboration::create_ravelthorn_cloud_task_share(services, board_path),
                                       [](auto const& board) { return shared_task_board_json(board); });
                });
}

}  // namespace ravel
