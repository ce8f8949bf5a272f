// AcpSessionState: the mutable record of one ACP session, shared by the
// process handle, the event mapper, the permission bridge and the turn tasks.
// It is only read or written while its mutex is held, and nobody holds that
// mutex across a request to the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_types.h"
#include "agents/codex/jsonrpc.h"
#include "json/json.h"
#include "project_context/tools/bridge.h"
#include "runtime/handoff_mutex.h"
#include "runtime/locked.h"

namespace ravel::agents::acp {

/// A request id of the agent's JSON-RPC: a signed 64-bit number or a text.
using RpcId = codex::jsonrpc::Id;

/// One permission request of the agent waiting for the user's decision.
struct PendingPermission {
    RpcId request_id;           ///< the agent's own request id
    std::vector<Json> options;  ///< the offered options, as received
    std::chrono::steady_clock::time_point prompted_at;
};

/// The fields of one ACP session's record.
struct AcpSessionData {
    std::optional<std::uint64_t> context_window;  ///< tokens advertised for the current model
    std::string acp_session_id;                   ///< the agent's own session id
    std::vector<Json> available_commands;         ///< the agent's advertised slash commands
    std::deque<std::string> pending_prompts;      ///< prompts waiting behind the turn in flight
    std::optional<std::string> return_mode_id;
    std::optional<std::string> current_model;
    std::optional<std::string> current_effort;
    std::optional<project_context::tools::bridge::InternalMcpServer> internal_mcp_server;
    Json agent_capabilities;                         ///< agentCapabilities of the initialize answer
    Json model_list;                                 ///< the models the agent offers
    std::optional<Json> mode_state;                  ///< the modes advertised when the session opened
    std::map<std::string, PendingPermission> pending_permissions;  ///< by approval id
    std::shared_ptr<HandoffMutex> reconfiguration_lock = std::make_shared<HandoffMutex>();
    std::uint32_t unknown_update_count = 0;
    bool modes_via_config_option = false;
    bool turn_in_flight = false;       ///< a session/prompt is claimed and its turn not ended
    /// When the user cancelled the turn in flight (cleared as a turn starts).
    std::optional<std::chrono::steady_clock::time_point> cancel_requested_at;
    bool isolated_read_only = false;   ///< the bridge allows read-only tool calls only
    std::optional<SessionMode> session_mode;  ///< the permission mode as far as known
    /// Set while session_mode is one the agent switched to by itself: the
    /// mode before its first such switch (none inside: no mode).
    std::optional<std::optional<SessionMode>> mode_before_agent_switch;
};

/// The shared record, behind its mutex.
using AcpSessionState = AsyncLocked<AcpSessionData>;

}  // namespace ravel::agents::acp
