/*
 * Registers the two recovery commands, which look at a stuck session and apply a chosen repair to
 * it. Each one binds its arguments by position to a small lambda that forwards them to the session
 * code and returns its result unchanged.
 */
#include "app/session_recovery_commands.h"

#include "app_state/app_state.h"
#include "core/app_paths.h"
#include "session/session_diagnostics.h"
#include "session/session_repairs.h"
#include "shell/command.h"

namespace ravel {

void register_session_recovery_commands(CommandRegistry& r) {
    add_command(r, "collect_session_diagnostics", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& state, std::string const& session_id) {
                    // The log directory is looked up at each call, not at registration.
                    return session::collect_session_diagnostics(state, session_id, app_log_dir());
                });
    // The repair arrives as a typed RepairKind, so the lambda does not have to interpret text.
    add_command(r, "apply_session_repair", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<session::RepairKind>("repair")),
                [](AppState& state, std::string const& session_id, session::RepairKind repair) {
                    return session::apply_session_repair(state, session_id, repair);
                });
}

}  // namespace ravel
