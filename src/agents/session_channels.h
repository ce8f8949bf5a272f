// The per-session event channels: "{agent}-chat-{sessionId}" and
// "{agent}-activity-{sessionId}", and which kinds of event travel on which.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/normalized_event.h"

namespace ravel::agents {

/// The two channels of a session.
enum class SessionChannel { Chat, Activity };

/// "claude", "codex", "opencode", "grok".
std::string_view agent_channel_prefix(AgentId agent);

/// "{prefix}-chat-{sessionId}", the session id inserted unchanged.
std::string chat_channel(AgentId agent, std::string_view session_id);
/// "{prefix}-activity-{sessionId}".
std::string activity_channel(AgentId agent, std::string_view session_id);
std::string session_channel(AgentId agent, std::string_view session_id, SessionChannel channel);

/// Activity for tool use, tool results and progress, agent preparation,
/// sub-agent and task events; chat for every other kind.
SessionChannel channel_of(EventKind kind);

/// The ACP sessions' narrower mapping: the kinds they emit, and on which
/// channel; none for a kind they do not emit.
std::optional<SessionChannel> acp_channel_of(EventKind kind);

/// The channel of an event, built from its own agent kind and session id.
std::string channel_for(NormalizedEvent const& event);

/// The shell's event-name check: every character an ASCII letter or digit,
/// "-", "/", ":" or "_" (the empty name passes).
bool is_valid_event_name(std::string_view name);

/// The shell's error for a name that fails the check.
std::string illegal_event_name_error(std::string_view name);

}  // namespace ravel::agents
