/*
 * Builds the event channel names of a session and sorts event kinds onto its chat or activity
 * channel. channel_for joins the two halves: channel_of picks the channel from the kind, then
 * session_channel formats the name from the agent's prefix and the session id. The functions are
 * pure and share no state.
 */
#include "agents/session_channels.h"

#include <fmt/format.h>

namespace ravel::agents {

std::string_view agent_channel_prefix(AgentId agent) {
    switch (agent) {
    case AgentId::ClaudeCode: return "claude";
    case AgentId::Codex: return "codex";
    case AgentId::OpenCode: return "opencode";
    case AgentId::Grok: return "grok";
    }
    // Reached just for a value outside the four agents, which then shares the Claude prefix.
    return "claude";
}

std::string chat_channel(AgentId agent, std::string_view session_id) {
    return fmt::format("{}-chat-{}", agent_channel_prefix(agent), session_id);
}

std::string activity_channel(AgentId agent, std::string_view session_id) {
    return fmt::format("{}-activity-{}", agent_channel_prefix(agent), session_id);
}

std::string session_channel(AgentId agent, std::string_view session_id, SessionChannel channel) {
    return channel == SessionChannel::Chat ? chat_channel(agent, session_id) : activity_channel(agent, session_id);
}

SessionChannel channel_of(EventKind kind) {
    switch (kind) {
    case EventKind::ToolUseStart:
    case EventKind::ToolResult:
    case EventKind::ToolProgress:
    case EventKind::AgentPreparing:
    case EventKind::SubAgentStarted:
    case EventKind::SubAgentProgress:
    case EventKind::SubAgentComplete:
    case EventKind::TaskNotification:
    case EventKind::TaskUpdated: return SessionChannel::Activity;
    // A newly added kind lands on chat until it is listed above.
    default: return SessionChannel::Chat;
    }
}

// Agrees with channel_of on each kind listed here. The difference lies in the rest:
// AgentPreparing, for instance, goes to Activity there and yields nothing here.
std::optional<SessionChannel> acp_channel_of(EventKind kind) {
    switch (kind) {
    case EventKind::SessionInit:
    case EventKind::CliSessionId:
    case EventKind::TextDelta:
    case EventKind::TextComplete:
    case EventKind::ThinkingDelta:
    case EventKind::ThinkingComplete:
    case EventKind::TurnComplete:
    case EventKind::ProcessError:
    case EventKind::QuotaExhausted:
    case EventKind::SessionNotice:
    case EventKind::ProcessExited:
    case EventKind::UsageUpdate:
    case EventKind::CapabilitiesDiscovered: return SessionChannel::Chat;
    case EventKind::ToolUseStart:
    case EventKind::ToolResult:
    case EventKind::ToolProgress: return SessionChannel::Activity;
    default: return std::nullopt;
    }
}

// The name is not checked here. A session id "a.b" under Claude gives "claude-chat-a.b", which
// is_valid_event_name refuses at the dot.
std::string channel_for(NormalizedEvent const& event) {
    return session_channel(event.agent_id, event.session_id, channel_of(event.kind()));
}

bool is_valid_event_name(std::string_view name) {
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string illegal_event_name_error(std::string_view name) {
    return fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", name);
}

}  // namespace ravel::agents
