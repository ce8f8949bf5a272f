/*
 * Follows events through emit_or_warn to their receivers. The managed-agent observer can take an
 * event, which then stops there; otherwise it goes to the shell, the remote bus and, for certain
 * kinds, the project context hook. The fixture registers a recording hook and an observer that
 * takes over one session, so each test can compare what arrived where.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "agents/claude_code/claude_emission.h"
#include "agents/emission/session_events.h"
#include "app_state/app_state.h"
#include "remote/remote_host.h"
#include "runtime/task_pool.h"
#include "settings/project_context_hook.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"

namespace ravel::agents::claude_code {
namespace {

using namespace std::chrono_literals;

// Project context as the emission sees it: records every turn event.
class RecordingTurnHook final : public ProjectContextHook {
public:
    // Stores the event as JSON text, so the tests compare field names, field order and nulls
    // exactly.
    void note_turn_event(NormalizedEvent const& event) override {
        std::scoped_lock lock(mutex_);
        seen_.push_back(dump_json(to_json(event)));
    }
    // Returns a copy made under the lock, so callers can inspect it while more events arrive.
    std::vector<std::string> seen() {
        std::scoped_lock lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Orchestration that takes over every event of session "managed".
class TakingObserver final : public ManagedAgentEventObserver {
public:
    StageAnswer observe_and_stage_managed_agent_event(AppState&, std::string const& session_id, Json const&) override {
        // The session id alone decides: "s1" and "bad id" pass through, whatever their payload.
        if (session_id != "managed") return StageAnswer::not_staged();
        // Staged with a null stage: the event is taken, but there is no terminal stage to finish
        // later.
        return StageAnswer::staged(nullptr);
    }
    std::expected<std::vector<Json>, std::string> terminalize_managed_agent_terminal_stage(
        AppState&, std::shared_ptr<ManagedAgentTerminalStage>) override {
        return std::unexpected(std::string("not in this test"));
    }
};

struct ClaudeEmissionTest : ::testing::Test {
    test::FakeShell shell;
    // Shell and pool are declared before app because members are built in that order and app is
    // constructed from both.
    TaskPool pool{TaskPool::Options{.name = "emission"}};
    CommandContext app{shell, pool};
    std::shared_ptr<AppState> state = std::make_shared<AppState>(nullptr);
    std::shared_ptr<RecordingTurnHook> hook = std::make_shared<RecordingTurnHook>();

    ClaudeEmissionTest() {
        state->project_context_manager = hook;
        shell.states().manage(state);
        // Registered under the interface type, so code that looks up a ManagedAgentEventObserver
        // finds this one.
        shell.states().manage<ManagedAgentEventObserver>(std::make_shared<TakingObserver>());
    }
    // The destructor body runs before the members are destroyed, so the pool is shut down while
    // shell, state and hook still exist.
    ~ClaudeEmissionTest() override { pool.shutdown(); }
};

TEST_F(ClaudeEmissionTest, ProjectContextFollowsItsEightKindsOnly) {
    // Duration and cost are filled in on purpose. The forwarded JSON must show them as null, while
    // stop_reason and terminal_reason come through.
    fe::TurnComplete turn;
    turn.duration_ms = 5;
    turn.cost_usd = 1.5;
    turn.stop_reason = "end_turn";
    turn.terminal_reason = "completed";
    struct Case {
        FrontendPayload payload;
        char const* forwarded;  // nullptr: not forwarded
    };
    Case const cases[] = {
        {fe::TextDelta{"a"}, R"({"type":"text_delta","agent_id":"claude_code","session_id":"s1","text":"a"})"},
        {fe::ThinkingDelta{"t"}, R"({"type":"thinking_delta","agent_id":"claude_code","session_id":"s1","thinking":"t"})"},
        {turn,
         R"({"type":"turn_complete","agent_id":"claude_code","session_id":"s1","duration_ms":null,"usage":null,"cost_usd":null,"duration_api_ms":null,"num_turns":null,"stop_reason":"end_turn","terminal_reason":"completed","context_window":null,"max_output_tokens":null})"},
        {fe::InterruptResult{false, "e"},
         R"({"type":"interrupt_result","agent_id":"claude_code","session_id":"s1","success":false,"error":"e"})"},
        {fe::ProcessExited{1, std::nullopt, 9},
         R"({"type":"process_exited","agent_id":"claude_code","session_id":"s1","exit_code":1,"stderr_tail":null,"elapsed_ms":9})"},
        {fe::SessionInit{"m", std::nullopt}, nullptr},
        {fe::UsageUpdate{}, nullptr},
        {fe::RateLimitWarning{}, nullptr},
        {fe::TextComplete{"x"}, nullptr},
    };
    for (auto const& c : cases) {
        FrontendEvent event{"s1", c.payload};
        SCOPED_TRACE(std::string(frontend_kind_tag(event.kind())));
        // The hook gathers events over all rows, so each row is judged by growth: one more if
        // forwarded, none otherwise.
        auto before = hook->seen().size();
        emit_or_warn(app, chat_channel(AgentId::ClaudeCode, "s1"), event);
        auto seen = hook->seen();
        if (c.forwarded) {
            // Stops the test here if nothing arrived, because back() on an empty vector is
            // undefined.
            ASSERT_EQ(seen.size(), before + 1);
            EXPECT_EQ(seen.back(), c.forwarded);
        } else {
            EXPECT_EQ(seen.size(), before);
        }
    }
    // All nine rows reach the shell, including the four kinds that the hook does not get.
    EXPECT_EQ(shell.events().size(), std::size(cases));
}

TEST_F(ClaudeEmissionTest, ATakenEventGoesNoFurtherAndAFailedOneStill) {
    // Subscribed before the first emission, so that nothing published during the test can be
    // missed.
    auto subscription = state->remote_host->bus().subscribe();
    // Taken by orchestration: not shown, not forwarded, not published.
    emit_or_warn(app, "claude-chat-managed", FrontendEvent{"managed", fe::TextDelta{"hidden"}});
    EXPECT_TRUE(shell.events().empty());
    EXPECT_TRUE(hook->seen().empty());
    // Absence can only be shown by waiting a while. Should the hidden event be published later
    // than 20ms, the next receive would get it first and fail on the channel name.
    EXPECT_TRUE(std::holds_alternative<RemoteEventBus::TimedOut>(
        subscription.receive(std::chrono::steady_clock::now() + 20ms)));

    // An invalid event name fails the emission; project context and the bus still get it.
    emit_or_warn(app, "claude-chat-bad id", FrontendEvent{"bad id", fe::TextDelta{"x"}});
    // The space in "bad id" is what makes the event name invalid, so the shell has recorded
    // nothing from either call.
    EXPECT_TRUE(shell.events().empty());
    // One in total, which again confirms that the managed event left no trace in the hook.
    EXPECT_EQ(hook->seen().size(), 1u);
    auto got = subscription.receive(std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(std::holds_alternative<RemoteBusEvent>(got));
    EXPECT_EQ(std::get<RemoteBusEvent>(got).channel, "claude-chat-bad id");
    // The bus payload carries no agent_id, whereas the hook's form of a text delta does.
    EXPECT_EQ(dump_json(std::get<RemoteBusEvent>(got).payload), R"({"type":"text_delta","session_id":"bad id","text":"x"})");
}

}  // namespace
}  // namespace ravel::agents::claude_code
