/*
 * Registers the commands that stop and restart a session's agent, forwarding each to the session
 * code. Arguments are decoded in the order listed in args and reach the lambda by position, so the
 * two lists must be changed together. Only the forwarding is done here; the outcome is whatever
 * the session function returns.
 */
#include "app/session_resume_commands.h"

#include "app_state/app_state.h"
#include "language_services/language_service_manager.h"
#include "session/handover_source.h"
#include "session/session_pause.h"
#include "session/session_resume.h"
#include "shell/command.h"

namespace ravel {

void register_session_resume_commands(CommandRegistry& r) {
    auto const async = CommandMode::Async;
    // A missing cliSessionId is passed on as an empty optional rather than an empty string,
    // leaving the choice of the agent's session to the callee.
    add_command(r, "resume_session_process", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("sessionId"),
                     arg<std::optional<std::string>>("cliSessionId")),
                [](CommandContext const& app, AppState& state, std::string const& session_id,
                   std::optional<std::string> const& cli_session_id) {
                    return session::resume_session_process(app, state, session_id, cli_session_id);
                });
    // Takes exactly the same arguments as resume_session_process, so a mix-up of the two callees
    // would still compile.
    add_command(r, "restore_handover_source", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("sessionId"),
                     arg<std::optional<std::string>>("cliSessionId")),
                [](CommandContext const& app, AppState& state, std::string const& session_id,
                   std::optional<std::string> const& cli_session_id) {
                    return session::restore_handover_source(app, state, session_id, cli_session_id);
                });
    // Only the pool is needed from the context, but app_context is what supplies it.
    add_command(r, "pause_session_process", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("sessionId")),
                [](CommandContext const& app, AppState& state, std::string const& session_id) {
                    return session::pause_session_process(state, app.pool, session_id);
                });
    // Differs from the plain pause in also taking the language service manager, which the handover
    // pause receives as a managed state.
    add_command(r, "pause_session_for_handover", async,
                args(app_context("app"), state<AppState>("state"), state<LanguageServiceManager>("languageServices"),
                     arg<std::string>("sessionId")),
                [](CommandContext const& app, AppState& state, LanguageServiceManager& languages,
                   std::string const& session_id) {
                    return session::pause_session_for_handover(state, app.pool, languages, session_id);
                });
}

}  // namespace ravel
