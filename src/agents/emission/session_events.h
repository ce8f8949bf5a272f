// The single emission path of session events: every event of a session is
// first offered to orchestration (which may take over the delivery of a
// managed session's terminal event) and to the review gates (which may
// consume it), and reaches the front end only when nobody consumed it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_interfaces.h"
#include "agents/normalized_event.h"
#include "json/json.h"

namespace ravel {
class AppState;
class ManagedAgentTerminalStage;  // the staged terminal record of one managed turn (orchestration's)
}  // namespace ravel

namespace ravel::agents {

/// Orchestration's answer for one session event.
struct StageAnswer {
    enum class Kind { NotStaged, Staged, Error };
    Kind kind = Kind::NotStaged;
    std::shared_ptr<ManagedAgentTerminalStage> stage;  ///< for Staged
    std::string error;                                 ///< for Error

    static StageAnswer not_staged() { return {}; }
    static StageAnswer staged(std::shared_ptr<ManagedAgentTerminalStage> s) { return {Kind::Staged, std::move(s), {}}; }
    static StageAnswer failed(std::string e) { return {Kind::Error, nullptr, std::move(e)}; }
};

/// What orchestration-managed sessions do with agent events. Orchestration
/// registers its implementation as a managed state of the shell; without one,
/// no event is staged.
class ManagedAgentEventObserver {
public:
    virtual ~ManagedAgentEventObserver() = default;
    /// Watches a session's events; stages the terminal event ("process_exited"
    /// or "turn_complete") of a managed session.
    virtual StageAnswer observe_and_stage_managed_agent_event(AppState& state, std::string const& session_id,
                                                              Json const& event) = 0;
    /// Durably ends the staged turn; the orchestration events to announce, in
    /// order, or an error text.
    virtual std::expected<std::vector<Json>, std::string> terminalize_managed_agent_terminal_stage(
        AppState& state, std::shared_ptr<ManagedAgentTerminalStage> stage) = 0;
};

/// The session an event belongs to: the first of "session_id", "sessionId",
/// "wexel_session_id", "wexelSessionId" whose value is a string.
std::optional<std::string> session_key_of(Json const& event);

/// Emits one session event under event_name. True when it was consumed or its
/// delivery deferred (nothing was emitted now), false when it was emitted;
/// the shell's error when the name is not a valid event name.
std::expected<bool, std::string> emit_session_event(AppHandle const& app, std::string_view event_name,
                                                    Json const& payload);
std::expected<bool, std::string> emit_session_event(AppHandle const& app, std::string_view event_name,
                                                    NormalizedEvent const& event);

}  // namespace ravel::agents
