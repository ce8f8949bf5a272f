/*
 * Pins how agent events are routed to named channels. The name builders join agent, channel kind
 * and session id; channel_for picks the builder from an event's kind, and channel_of and
 * acp_channel_of make that choice for a bare kind. The second test walks every kind against word
 * lists kept here, so a kind that is new or moved shows up as a mismatch. The last test covers
 * which characters a channel name may hold.
 */
#include <gtest/gtest.h>

#include "agents/session_channels.h"

namespace ravel::agents {
namespace {

TEST(SessionChannels, NamesCarryTheAgentPrefixAndTheSessionIdUnchanged) {
    EXPECT_EQ(chat_channel(AgentId::ClaudeCode, "s1"), "claude-chat-s1");
    EXPECT_EQ(chat_channel(AgentId::Grok, "s1"), "grok-chat-s1");
    EXPECT_EQ(activity_channel(AgentId::Codex, "s1"), "codex-activity-s1");
    // The id goes in as given: the space stays, although is_valid_event_name refuses such a name.
    EXPECT_EQ(activity_channel(AgentId::OpenCode, "a b"), "opencode-activity-a b");
    EXPECT_EQ(channel_for(NormalizedEvent{AgentId::Codex, "s1", event::ToolProgress{"t", "Bash", 1, {}}}),
              "codex-activity-s1");
    EXPECT_EQ(channel_for(NormalizedEvent{AgentId::Codex, "s1", event::RateLimitWarning{0.9}}), "codex-chat-s1");
}

TEST(SessionChannels, EveryKindHasItsChannelAndAcpEmitsOnlyItsOwnKinds) {
    std::string_view const activity = "tool_use_start tool_result tool_progress agent_preparing subagent_started "
                                      "subagent_progress subagent_complete task_notification task_updated";
    std::string_view const acp_chat = "session_init cli_session_id text_delta text_complete thinking_delta "
                                      "thinking_complete turn_complete process_error quota_exhausted session_notice process_exited "
                                      "usage_update capabilities_discovered";
    std::string_view const acp_activity = "tool_use_start tool_result tool_progress";
    // Compares whole words, so a tag that is only part of a listed one does not count. In the
    // activity list the first space is at 14, so the next word starts at 15; after the last word
    // `at` passes the size and the loop ends.
    auto listed = [](std::string_view list, std::string_view tag) {
        std::size_t at = 0;
        while (at <= list.size()) {
            std::size_t end = list.find(' ', at);
            if (end == std::string_view::npos) end = list.size();
            if (list.substr(at, end - at) == tag) return true;
            at = end + 1;
        }
        return false;
    };
    for (std::size_t i = 0; i < kEventKindCount; ++i) {
        auto kind = static_cast<EventKind>(i);
        auto tag = event_kind_tag(kind);
        SCOPED_TRACE(tag);
        // A kind missing from the activity list is expected on Chat, so a new activity kind must
        // be added to that list.
        EXPECT_EQ(channel_of(kind), listed(activity, tag) ? SessionChannel::Activity : SessionChannel::Chat);
        auto acp = acp_channel_of(kind);
        if (listed(acp_chat, tag)) {
            EXPECT_EQ(acp, SessionChannel::Chat);
        } else if (listed(acp_activity, tag)) {
            EXPECT_EQ(acp, SessionChannel::Activity);
        } else {
            EXPECT_FALSE(acp);
        }
    }
    EXPECT_FALSE(acp_channel_of(EventKind::RateLimitWarning));
}

TEST(SessionChannels, EventNameCheck) {
    // Only characters are judged, so an empty name passes.
    EXPECT_TRUE(is_valid_event_name(""));
    EXPECT_TRUE(is_valid_event_name("claude-chat-3f2a_b:c/d"));
    EXPECT_FALSE(is_valid_event_name("codex-chat-a b"));
    EXPECT_FALSE(is_valid_event_name("codex-chat-a.b"));
    // These two bytes are one accented letter in UTF-8; alphanumeric means ASCII here.
    EXPECT_FALSE(is_valid_event_name("codex-chat-\xC3\xA9"));
    EXPECT_EQ(illegal_event_name_error("a b"), "only alphanumeric, '-', '/', ':', '_' permitted for event names: a b");
}

}  // namespace
}  // namespace ravel::agents
