/*
 * Wraps the restart of an agent process in run_session_transition, which receives the actual work
 * as a callback and whose result goes straight back to the caller.
 */
#include "session/session_resume.h"

#include "session/process_restart.h"
#include "session/transition_guards.h"

namespace ravel::session {

std::expected<void, std::string> resume_session_process(agents::AppHandle const& app, AppState& state,
                                                        std::string const& session_id,
                                                        std::optional<std::string> const& cli_session_id,
                                                        agents::AdapterRegistry const& adapters) {
    // The callback holds references to the caller's arguments, so it has to run before they go
    // away.
    return run_session_transition(state, session_id, "resumed", RepositoryCheck::OrdinarySession,
                                  [&]() -> std::expected<void, std::string> {
        return resume_session_process_inner(app, state, session_id, cli_session_id, std::nullopt,
                                            RestartSwitches{false, true, false}, adapters);
    });
}

}  // namespace ravel::session
