// What the session event path hands orchestration: the events of a managed
// session's dispatched turn fill its capture, and the turn's terminal event
// is held back until the terminal is durably staged and, with unattested
// usage, terminalized.
#pragma once

#include "agents/emission/session_events.h"

namespace ravel::orchestration_sessions {

/// The observer registered for the emission path.
class ManagedTurnEventObserver final : public agents::ManagedAgentEventObserver {
public:
    agents::StageAnswer observe_and_stage_managed_agent_event(AppState& state, std::string const& session_id,
                                                              Json const& event) override;
    std::expected<std::vector<Json>, std::string> terminalize_managed_agent_terminal_stage(
        AppState& state, std::shared_ptr<::ravel::ManagedAgentTerminalStage> stage) override;
};

}  // namespace ravel::orchestration_sessions
