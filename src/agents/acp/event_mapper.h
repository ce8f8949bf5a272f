// AcpEventMapper: turns the notifications of one ACP session (OpenCode or
// Grok Build) into NormalizedEvents and keeps the per-turn and sub-agent
// bookkeeping the prompt turn reads when it closes a turn. It never emits,
// never writes to the agent and never fails: it returns the events for the
// caller to emit in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/acp/session_state.h"
#include "agents/acp/tool_calls.h"
#include "agents/agent_types.h"
#include "agents/normalized_event.h"
#include "runtime/locked.h"

namespace ravel::agents::acp {

/// The method of the Grok CLI's session-notification extension (child agents
/// spawned, progressing, finished).
inline constexpr std::string_view kGrokSessionNotificationMethod = "_grok/session/notification";

/// The id of the agent's plan mode: the first mode of the mode state's
/// "available_modes" (else "availableModes") whose id or name mentions plan,
/// in any letter case; modes without a string id are skipped.
std::optional<std::string> find_plan_mode_id(std::optional<Json> const& mode_state);

/// The last "usage_update" of a turn.
struct LastUsage {
    std::uint64_t used = 0;
    std::uint64_t size = 0;
    std::optional<double> cost_usd;
};

/// A tool call started and not yet finished.
struct PendingTool {
    std::string tool_name;
    std::chrono::steady_clock::time_point started_at;
};

/// The bookkeeping of the turn in flight (and the session's cost and plan
/// numbering, which survive turn starts).
struct TurnAccumulator {
    std::optional<double> cost_usd;             ///< the agent's cumulative session cost, as last reported
    std::optional<double> turn_start_cost_usd;  ///< cost_usd when the turn started
    std::optional<std::uint64_t> last_total_tokens;
    std::optional<LastUsage> last_usage;
    std::string text;
    std::string thinking;
    std::optional<std::chrono::steady_clock::time_point> turn_started_at;
    std::map<std::string, PendingTool> pending_tools;  ///< by tool call id
    std::uint64_t plan_seq = 0;
    bool completed = false;  ///< the turn's completion was emitted

    /// The reset at a prompt turn's start: keeps cost_usd and plan_seq.
    void begin(std::chrono::steady_clock::time_point now);
};

/// What one notification maps to: the events in emission order and, for an
/// accepted mode update, the session's new mode.
struct MapperOutput {
    std::vector<NormalizedEvent> events;
    std::optional<std::string> mode_name;  ///< the mode's serialised name
    std::optional<SessionMode> mode;
};

/// How a prompt turn ended: the agent's answer, or a failure text.
struct TurnOutcome {
    struct Completed {
        std::string stop_reason;
        std::optional<Json> usage;
    };
    struct Failed {
        std::string message;
    };
    std::variant<Completed, Failed> value;

    static TurnOutcome completed(std::string stop_reason, std::optional<Json> usage = std::nullopt);
    static TurnOutcome failed(std::string message);
};

/// The mapping state of one ACP session, shared by its notification loop and
/// its prompt dispatch.
class AcpEventMapper {
public:
    AcpEventMapper(AgentId agent_id, std::string agent_name, std::string session_id,
                   std::shared_ptr<AcpSessionState> session_state);

    /// Every notification of the agent: "session/update" and, for Grok Build,
    /// the Grok session-notification extension; other methods map to nothing.
    /// fence drops an agent-announced mode change whole.
    MapperOutput handle_notification_with_mode_fence(std::string_view method, Json const& params, bool fence);
    /// One "session/update" notification (params is its whole params object).
    MapperOutput handle_update_with_mode_fence(Json const& params, bool fence);
    /// One notification of the Grok session-notification extension.
    MapperOutput map_grok_session_notification(Json const& params);

    std::vector<NormalizedEvent> map_tool_call(Json const& params, Json const& update);
    std::vector<NormalizedEvent> map_tool_call_update(Json const& update);
    std::vector<NormalizedEvent> map_plan(Json const& update);

    /// Resets the turn accumulator for a prompt turn that starts now.
    void begin_turn();
    /// The events that close the turn, exactly once per turn; a second call
    /// logs a warning and returns none.
    std::vector<NormalizedEvent> finish_turn(TurnOutcome const& outcome);

    AgentId agent_id() const { return agent_id_; }
    std::string const& session_id() const { return session_id_; }
    std::string const& agent_name() const { return agent_name_; }
    AsyncLocked<TurnAccumulator>& turn() { return turn_; }
    AsyncLocked<SubagentRegistry>& subagents() { return subagents_; }

private:
    NormalizedEvent event(EventPayload payload) const;
    std::optional<NormalizedEvent> token_total_event(Json const& params);
    MapperOutput map_mode_update(Json const& update);
    void map_available_commands(Json const& update);
    std::vector<NormalizedEvent> map_usage_update(Json const& update);
    std::vector<NormalizedEvent> map_unknown_update(std::string const& kind, Json const& update);
    std::vector<NormalizedEvent> complete_subagent_call(std::string const& tool_call_id, SubagentCall const& call,
                                                        Json const& update, std::string const& status);
    MapperOutput map_grok_subagent_spawned(Json const& payload);
    MapperOutput map_grok_subagent_progress(Json const& payload);
    MapperOutput map_grok_subagent_finished(Json const& payload);
    void forget_pending_tool(std::string const& tool_call_id);

    AgentId agent_id_;
    std::string agent_name_;
    std::string session_id_;
    std::shared_ptr<AcpSessionState> session_state_;
    AsyncLocked<TurnAccumulator> turn_;
    AsyncLocked<SubagentRegistry> subagents_;
};

}  // namespace ravel::agents::acp
