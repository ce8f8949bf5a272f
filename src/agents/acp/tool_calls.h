// Sub-agent bookkeeping of an ACP session: the tool calls that launched a
// child agent, their links to Grok Build child identifiers, and the calls
// whose Grok child already reported its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "json/json_fwd.h"

namespace ravel::agents::acp {

/// One tool call that launched a sub-agent and has not completed yet.
struct SubagentCall {
    std::string description;
    std::string subagent_type;  ///< the rawInput's "subagent_type", never empty
    std::optional<std::string> model;
    std::optional<std::string> prompt_id;  ///< the notification's _meta promptId
    std::optional<std::string> grok_subagent_id;
    std::optional<std::string> child_session_id;
    std::chrono::steady_clock::time_point started_at;
    std::uint64_t ordinal = 0;  ///< registration order within the session
    bool background = false;
    bool acp_terminal_seen = false;  ///< a terminal update was deferred to the Grok child's end
};

/// The session's open sub-agent calls, by tool call id.
struct SubagentRegistry {
    std::map<std::string, SubagentCall> calls;
    std::map<std::string, std::string> child_links;  ///< Grok child id → tool call id
    std::set<std::string> grok_finished;             ///< completed by the Grok child's end first
    std::uint64_t next_ordinal = 0;

    /// Registers the call under the id with the next ordinal, replacing an
    /// earlier call of the same id.
    void register_call(std::string const& tool_call_id, SubagentCall call);
    /// Removes every child link that points at the tool call id.
    void unlink_children_of(std::string const& tool_call_id);
};

/// The sub-agent call a "tool_call" update launches, when its rawInput names
/// a non-empty "subagent_type"; params is the notification's params object.
std::optional<SubagentCall> acp_subagent_call(Json const& params, Json const& update);

/// The elapsed time since start as whole seconds plus the fraction.
double elapsed_seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace ravel::agents::acp
