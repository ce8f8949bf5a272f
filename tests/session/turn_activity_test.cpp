/*
 * Checks which forwarded turn events count as streaming activity and which are also noted as
 * project context work.
 */
#include <gtest/gtest.h>

#include "project_context/agent_turns.h"
#include "project_context/hidden_turn_sessions.h"
#include "session/turn_fixture.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"

namespace ravel::session {
namespace {

using test_support::PacketProjectContext;
using test_support::TurnFixture;

using TurnActivity = TurnFixture;

TEST_F(TurnActivity, StreamedOutputIsActivityButAHiddenSessionsTurnIsNotProjectContextWork) {
    auto context = std::make_shared<PacketProjectContext>();
    state->project_context_manager = context;
    ravel::test::FakeShell shell;
    // The forwarding call receives only the command context, so the state has to be registered
    // with the shell to be found.
    shell.states().manage(state);
    CommandContext app{shell, pool};
    project_context::mark_hidden_turn_session(*state, "helper");
    for (auto const* id : {"s1", "helper"}) {
        project_context::forward_project_context_turn_event(app, {agents::AgentId::ClaudeCode, id, agents::event::TextDelta{"a"}});
        project_context::forward_project_context_turn_event(app, {agents::AgentId::ClaudeCode, id, agents::event::ToolProgress{}});
        project_context::forward_project_context_turn_event(app, {agents::AgentId::ClaudeCode, id, agents::event::TurnComplete{}});
    }
    // Six events go in, three for each session, and four signals come out, so the hidden session
    // still signals streaming; only its turn activity is left out.
    EXPECT_EQ(context->signals, (std::vector<std::string>(4, "stream_chunk")));
    EXPECT_EQ(context->turn_activity, (std::vector<std::string>{"s1", "s1"}));
}

}  // namespace
}  // namespace ravel::session
