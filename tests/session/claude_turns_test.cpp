// The session-turn commands against a real Claude Code session: the fake CLI
// reads what the commands write, and its control responses come back
// through the stream router.
#include <gtest/gtest.h>

#include "agents/claude_code/claude_session_fixture.h"
#include "session/lock_ranks.h"
#include "session/permission_mode.h"
#include "session/send_message.h"
#include "session/turn_control.h"
#include "team/team_registry.h"

namespace ravel::session {
namespace {

using namespace std::chrono_literals;
using agents::claude_code::session_test::ClaudeSessionFixture;

struct ClaudeTurns : ClaudeSessionFixture {
    TeamRegistry teams;

    /// Starts the CLI with the scenario and publishes it as the live session.
    void start(std::vector<Json> steps) {
        scenario(std::move(steps));
        auto spawned = spawn(config());
        ASSERT_TRUE(spawned) << spawned.error().message();
        SessionInfo info;
        info.id = session_id;
        info.project_path = (dir / "project").string();
        info.status = SessionStatus::Connected;
        state->sessions.lock()->insert_or_assign(session_id, std::move(info));
        state->process_handles.lock()->insert_or_assign(session_id, std::move(*spawned));
    }

    void TearDown() override {
        std::unique_ptr<agents::AgentProcessHandle> handle;
        {
            auto handles = state->process_handles.lock();
            if (auto it = handles->find(session_id); it != handles->end()) {
                handle = std::move(it->second);
                handles->erase(it);
            }
        }
        if (handle) std::move(*handle).shutdown();
        ClaudeSessionFixture::TearDown();
    }

    /// The stdin lines of one type the CLI has read so far.
    std::vector<Json> stdin_lines(std::string_view type) {
        std::vector<Json> out;
        for (auto const& run : test::read_fake_runs(records))
            for (auto const& line : run.stdin_lines)
                if (auto j = parse_json(line); j && j->value("type", "") == type) out.push_back(*j);
        return out;
    }
};

TEST_F(ClaudeTurns, APromptReachesTheCliAndItsTurnComesBack) {
    start({Json{{"auto_control", "success"}}, Json{{"serve_turns", Json{{"text", "done"}, {"count", 0}}}}});
    auto const violations = lock_rank_violations();
    // Quotes, backslashes, tabs, line breaks and non-ASCII text reach the CLI
    // byte for byte.
    std::string const prompt = "say \"hi\" \\ then\tthis\nnext line \u00fc \u65e5\u672c \U0001f600";
    ASSERT_TRUE(send_message(*state, teams, session_id, prompt, std::nullopt, false));
    ASSERT_TRUE(wait_for_chat("turn_complete"));
    ASSERT_TRUE(test::eventually([&] { return stdin_lines("user").size() == 1; }, 5s));
    EXPECT_EQ(stdin_lines("user")[0]["message"]["content"], prompt);
    EXPECT_EQ(lock_rank_violations(), violations);
}

TEST_F(ClaudeTurns, ControlRequestsAreAnsweredThroughTheRouter) {
    start({Json{{"auto_control", "success"}}, Json{{"serve_turns", Json{{"text", "done"}, {"count", 0}}}}});

    // A confirmed mode change is recorded once the CLI answered it.
    ASSERT_TRUE(set_session_mode(*state, pool, session_id, agents::SessionMode::Plan, true));
    EXPECT_EQ(state->session_modes.lock()->at(session_id), agents::SessionMode::Plan);

    ASSERT_TRUE(interrupt_session(*state, session_id));
    ASSERT_TRUE(wait_for_chat("interrupt_result"));
    EXPECT_EQ(chat_events("interrupt_result")[0]["success"], true);

    ASSERT_TRUE(set_session_model(*state, session_id, "sonnet"));
    ASSERT_TRUE(wait_for_chat("model_changed"));
    EXPECT_TRUE(test::eventually([&] { return state->sessions.lock()->at(session_id).model == "sonnet"; }, 5s));

    // Every answered request has left the pending map.
    EXPECT_TRUE(test::eventually([&] { return state->pending_control_requests.lock()->empty(); }, 5s));
    std::vector<std::string> subtypes;
    for (auto const& line : stdin_lines("control_request"))
        subtypes.push_back(line["request"]["subtype"].get<std::string>());
    EXPECT_EQ(subtypes, (std::vector<std::string>{"set_permission_mode", "interrupt", "set_model"}));
    EXPECT_EQ(stdin_lines("control_request")[0]["request"]["mode"], "plan");
}

TEST_F(ClaudeTurns, AnUnansweredAcknowledgementTimesOutAndIsForgotten) {
    start({Json{{"auto_control", "never"}}, Json{{"hang", true}}});
    state->session_modes.lock()->insert_or_assign(session_id, agents::SessionMode::Normal);
    EXPECT_EQ(set_session_mode(*state, pool, session_id, agents::SessionMode::Plan, true,
                               ModeChangeLimits{.acknowledgement = 300ms})
                  .error(),
              "set_permission_mode timed out waiting for control_response");
    EXPECT_EQ(state->session_modes.lock()->at(session_id), agents::SessionMode::Normal);
    EXPECT_TRUE(state->pending_control_requests.lock()->empty());
    EXPECT_TRUE(state->pending_mode_acks.lock()->empty());
}

}  // namespace
}  // namespace ravel::session
