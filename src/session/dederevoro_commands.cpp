/*
 * Binds two IPC commands to the helper-session functions: the arguments are declared by name, and
 * the lambdas pass them on and return the outcome unchanged.
 */
#include "session/dederevoro_commands.h"

#include "app_state/app_state.h"
#include "session/dederevoro_sessions.h"
#include "shell/command.h"

namespace ravel {

void register_dederevoro_commands(CommandRegistry& r) {
    // The lambda's parameters follow the order of args. projectPath, model and systemPrompt share
    // one type, so swapping two of them in one list would still compile and mix up their values.
    add_command(r, "create_dederevoro_session", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("model"), arg<std::string>("systemPrompt"),
                     arg<std::optional<agents::AgentId>>("agentId"), arg<std::optional<std::string>>("effort"),
                     arg<std::optional<std::string>>("requestedSessionId"),
                     arg<std::optional<bool>>("isolatedWorkspace"), arg<std::optional<bool>>("responseOnly")),
                [](CommandContext app, AppState& state, std::string const& project_path, std::string const& model,
                   std::string const& system_prompt, std::optional<agents::AgentId> const& agent_id,
                   std::optional<std::string> const& effort, std::optional<std::string> const& requested_session_id,
                   std::optional<bool> isolated_workspace, std::optional<bool> response_only) {
                    // DederevoroRequest is filled by position, so this list has to keep the order
                    // of its fields. Optional arguments go through undecided;
                    // create_dederevoro_session picks the defaults, such as Claude Code for
                    // agentId and false for both flags.
                    return session::create_dederevoro_session(
                        app, state,
                        session::DederevoroRequest{project_path, model, system_prompt, agent_id, effort,
                                                   requested_session_id, isolated_workspace, response_only});
                });
    add_command(r, "close_dederevoro_session", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("sessionId")),
                [](CommandContext app, AppState& state, std::string const& session_id) {
                    return session::close_dederevoro_session(app, state, session_id);
                });
}

}  // namespace ravel
