/*
 * Registers the commands that create a session and then initialize it by its id. create_session
 * gathers its many decoded arguments into one CreateSessionRequest and passes that on;
 * initialize_session forwards the id alone. Neither command applies defaults here, so absent
 * options reach the session code as empty optionals.
 */
#include "app/session_start_commands.h"

#include "app_state/app_state.h"
#include "json/record.h"
#include "orchestration/managed_session_owner_json.h"
#include "session/create_session.h"
#include "session/session_initialization.h"
#include "shell/command.h"

namespace ravel {

void register_session_start_commands(CommandRegistry& r) {
    auto const async = CommandMode::Async;
    using Text = std::optional<std::string>;

    // The argument list, the lambda's parameters and the request's initializer below must keep the
    // same order. Most of the values share the type Text, so two swapped neighbours, such as model
    // and effort, would compile and silently trade places. To add an option, extend all three
    // lists and the request's fields at the same position.
    add_command(
        r, "create_session", async,
        args(app_context("appHandle"), state<AppState>("state"), arg<std::string>("projectPath"), arg<Text>("name"),
             arg<Text>("resumeCliSessionId"), arg<std::optional<agents::AgentId>>("agentId"), arg<Text>("model"),
             arg<Text>("effort"), arg<Text>("isolation"), arg<Text>("resumeWorktreePath"), arg<Text>("resumeBranch"),
             arg<Text>("requestedSessionId"), arg<Text>("targetModelOverride"), arg<Text>("targetEffortOverride"),
             arg<std::optional<bool>>("mustReuseExactWorktree"), arg<Text>("supersededSessionId"),
             arg<Text>("worktreeBaseSha"), arg<Text>("newWorktreeFromRef"), arg<Text>("initialContext"),
             arg<std::optional<bool>>("allowSharedFallback"), arg<Text>("expectedSourceHeadSha"),
             arg<Text>("expectedSourceSnapshotSha"), arg<Text>("expectedSourceStateSha"), arg<Text>("teamRunId"),
             arg<std::optional<std::uint32_t>>("teamSlot"),
             arg<std::optional<OrchestrationAgentSessionOwner>>("orchestrationOwner"),
             arg<Text>("orchestrationPurpose")),
        [](CommandContext const& app, AppState& state, std::string project_path, Text name, Text resume_cli,
           std::optional<agents::AgentId> agent, Text model, Text effort, Text isolation, Text resume_path,
           Text resume_branch, Text requested_id, Text target_model, Text target_effort,
           std::optional<bool> must_reuse, Text superseded, Text base_sha, Text from_ref, Text initial_context,
           std::optional<bool> shared_fallback, Text head_sha, Text snapshot_sha, Text state_sha, Text team_run,
           std::optional<std::uint32_t> team_slot, std::optional<OrchestrationAgentSessionOwner> owner,
           Text purpose) {
            // Filled by position with 25 values, from the project path to the purpose; the context
            // and the state are not part of it and go to create_session separately. The parameters
            // are taken by value so that their text can be moved in without another copy, which
            // leaves them unusable after this point. The agent, the two flags and the team slot
            // are simply copied.
            session::CreateSessionRequest request{
                std::move(project_path),  std::move(name),          std::move(resume_cli),     agent,
                std::move(model),         std::move(effort),        std::move(isolation),      std::move(resume_path),
                std::move(resume_branch), std::move(requested_id),  std::move(target_model),   std::move(target_effort),
                must_reuse,               std::move(superseded),    std::move(base_sha),       std::move(from_ref),
                std::move(initial_context), shared_fallback,        std::move(head_sha),       std::move(snapshot_sha),
                std::move(state_sha),     std::move(team_run),      team_slot,                 std::move(owner),
                std::move(purpose)};
            return session::create_session(app, state, request);
        });

    // Takes just the id, so everything else about the session has to be found through the state.
    add_command(r, "initialize_session", async, args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& state, std::string const& session_id) {
                    return session::initialize_session(state, session_id);
                });
}

}  // namespace ravel
