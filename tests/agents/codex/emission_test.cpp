/*
 * Sends Codex events through a command context backed by a fake shell and checks the channel on
 * which each arrives. Tool progress and sub-agent events go to the activity channel, the other
 * kinds tried here to the chat channel, both with the session id appended.
 */
#include <gtest/gtest.h>

#include "agents/codex/emission.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"

namespace ravel::agents::codex {
namespace {

TEST(CodexEmission, ChoosesTheChannelByKind) {
    test::FakeShell shell;
    TaskPool pool;
    CommandContext app{shell, pool};
    struct Case {
        EventPayload payload;
        std::string channel;
    };
    Case const cases[] = {
        {event::ToolProgress{"t", "Bash", 0, std::nullopt}, "codex-activity-S"},
        {event::SubAgentStarted{"t", "d", "agent", std::nullopt}, "codex-activity-S"},
        {event::TextDelta{"x"}, "codex-chat-S"},
        {event::TurnComplete{}, "codex-chat-S"},
        {event::RateLimitWarning{}, "codex-chat-S"},
        {event::ProcessExited{}, "codex-chat-S"},
    };
    for (auto const& c : cases) {
        // Several cases share a channel and the shell keeps earlier events, so the growth is
        // checked and not the total.
        std::size_t before = shell.events(c.channel).size();
        emit_event_for(app, codex_event("S", c.payload));
        EXPECT_EQ(shell.events(c.channel).size(), before + 1) << c.channel;
    }
    // An empty session id does not suppress the event; the channel name then simply ends in its
    // hyphen.
    emit_event_for(app, codex_event("", event::TextDelta{"x"}));
    EXPECT_EQ(shell.events("codex-chat-").size(), 1u);
    EXPECT_EQ(session_id_of(codex_event("", event::TextDelta{"x"})), "");

    shell.fail_emits("refused");
    emit_event_for(app, codex_event("S", event::TextDelta{"lost"}));  // logged, never thrown
    shell.fail_emits(std::nullopt);
}

}  // namespace
}  // namespace ravel::agents::codex
