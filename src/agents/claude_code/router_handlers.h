// The router's per-session state and its handlers, shared by the two
// halves of the router (session-level events; content, tools and sub-agents).
// Internal to the Claude Code module.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>

#include "agents/agent_interfaces.h"
#include "agents/claude_code/frontend_event.h"
#include "agents/claude_code/stream_records.h"

namespace ravel::agents::claude_code {

/// A streamed tool-use block between its start and its stop.
struct PendingToolBlock {
    std::string id;
    std::string name;
    std::string input_json;  ///< the input's JSON text as streamed so far
};

/// The router's state of one session, owned by its router task.
struct RouterState {
    std::string thinking_text;                          ///< the thinking block being streamed
    std::optional<std::uint32_t> current_thinking_index;
    std::unordered_set<std::string> emitted_tool_ids;   ///< announced tool calls; never emptied
    std::map<std::uint32_t, PendingToolBlock> pending_tools;
    std::uint32_t thinking_count = 0;                   ///< thinking items of the turn (logged only)
    bool cli_session_id_emitted = false;

    /// Saturating: thinking items of a turn only feed a log line.
    void count_thinking() {
        if (thinking_count < UINT32_MAX) ++thinking_count;
    }
    /// After a turn's result: the thinking text, index and count start anew.
    void reset_turn() {
        thinking_text.clear();
        current_thinking_index.reset();
        thinking_count = 0;
    }
};

/// Where a session's events go: the application, the program's session id
/// and its two event names.
struct RouteTarget {
    AppHandle const& app;
    std::string const& session_id;
    std::string chat;
    std::string activity;

    /// Emits payload on the name of its kind's channel.
    void emit(FrontendPayload payload) const;
};

// Content blocks, whole messages, tools and sub-agents.
void handle_content_block_start(RouteTarget const& to, std::optional<std::uint32_t> index, ContentBlock block,
                                RouterState& state);
void handle_content_block_delta(RouteTarget const& to, std::optional<std::uint32_t> index, StreamDelta delta,
                                RouterState& state);
void handle_content_block_stop(RouteTarget const& to, std::optional<std::uint32_t> index, RouterState& state);
void handle_assistant_message(RouteTarget const& to, std::vector<ContentBlock> content, RouterState& state);
void handle_user_event(RouteTarget const& to, std::optional<AssistantMessage> message);
void handle_tool_progress(RouteTarget const& to, std::optional<std::string> tool_use_id,
                          std::optional<double> elapsed_seconds, std::optional<std::string> tool_name,
                          Json const& extra);
void handle_system_task_lifecycle(RouteTarget const& to, std::string const& subtype, Json const& extra);

/// The display text of a tool result: a string as it is, any other value as
/// compact JSON; none for no content.
std::optional<std::string> tool_result_content_to_string(std::optional<Json> const& content);

/// The keys of an object as a log line lists them: ["a", "b"].
std::string router_key_list(Json const& object);

}  // namespace ravel::agents::claude_code
