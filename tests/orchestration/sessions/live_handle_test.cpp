/*
 * Drives the interrupt, configure, send and close commands against one managed session whose
 * process handle is a fake that records what it is told. SetUp builds the chain those commands
 * look through: a running run and attempt in the database, a reservation in the registry, a
 * session row, and the fake handle in the application state's handle map. The fake and the fixture
 * share one script object, so a test can change the fake's answers while it is live and still read
 * its records after the close has removed the handle. Results are checked both in the in-memory
 * maps and in the durable tables.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "orchestration/sessions/commands.h"
#include "orchestration/sessions/event_observer.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/store/store_fixture.h"
#include "orchestration/values.h"
#include "runtime/task_pool.h"
#include "storage/session_store.h"

namespace ravel::orchestration_sessions {
namespace {

using orchestration::test::StoreFixture;
// SetUp writes this id into the attempt row before it reserves the session, so the attempt, the
// reservation, the session row and the handle carry the same id.
constexpr std::string_view kLive = "9f0e0d0c-0b0a-4908-8706-050403020100";

// What the fake agent saw and how it answers.
struct AgentScript {
    // Called with the request id before refuse_control is looked at, so a test can inspect the
    // state at the moment of sending even for a request that is then refused. May be left empty.
    std::function<void(std::string const&)> on_control;
    bool refuse_control = false;
    std::vector<std::string> prompts;
    std::vector<agents::SessionMode> modes;
    // Counts the detached closure and the direct shutdown() together, so the number covers both
    // ways of stopping the agent. Atomic so that the closure may run on another thread than the
    // one that reads it.
    std::atomic<int> shutdowns = 0;
};

// Keeps no records of its own: what it sees goes to the shared script, which outlives the handle.
// Apart from control requests, which the script can refuse, its calls succeed.
class FakeHandle final : public agents::AgentProcessHandle {
public:
    FakeHandle(std::string id, std::shared_ptr<AgentScript> script) : id_(std::move(id)), script_(std::move(script)) {}
    agents::AgentId agent_id() const override { return agents::AgentId::ClaudeCode; }
    std::string const& session_id() const override { return id_; }
    bool is_running() const override { return true; }
    agents::AgentResult<void> send_user_message(std::string m) override {
        script_->prompts.push_back(std::move(m));
        return {};
    }
    agents::AgentResult<void> send_tool_result(std::string, bool) override { return {}; }
    // The fixed id is used only when the caller leaves the choice to the handle. A caller that
    // must record the request before sending it has to pick the id itself and use the variant
    // below.
    agents::AgentResult<std::string> send_control_request(agents::ControlRequestPayload p) override {
        return send_control_request_with_id("handle-chosen", std::move(p));
    }
    agents::AgentResult<std::string> send_control_request_with_id(std::string id, agents::ControlRequestPayload) override {
        // The hook runs before the refusal, in the place where a real agent would already have the
        // request in hand.
        if (script_->on_control) script_->on_control(id);
        if (script_->refuse_control) return std::unexpected(agents::AgentError::send_failed("pipe closed"));
        return id;
    }
    agents::AgentResult<void> apply_mode(agents::SessionMode mode) override {
        script_->modes.push_back(mode);
        return {};
    }
    agents::AgentResult<void> cancel_turn() override { return {}; }
    // The deadline is ignored and the prompt lands in the same list as a plain send, so the tests
    // need not care which of the two the command uses.
    agents::AgentResult<void> send_user_message_before_deadline(std::string m, std::chrono::steady_clock::time_point) override {
        script_->prompts.push_back(std::move(m));
        return {};
    }
    std::expected<agents::DetachedShutdown, std::string> prepare_detached_shutdown() override {
        // The closure takes its own share of the script instead of capturing this, because it may
        // run after the handle has been destroyed.
        auto script = script_;
        return agents::DetachedShutdown([script]() -> std::expected<void, std::string> {
            ++script->shutdowns;
            return {};
        });
    }
    std::string process_registry_generation() const override { return "gen-1"; }
    void shutdown() && override { ++script_->shutdowns; }

private:
    std::string id_;
    std::shared_ptr<AgentScript> script_;
};

class LiveManagedSession : public StoreFixture {
protected:
    std::shared_ptr<AppState> state;
    // Points into the object owned by the state, and is kept because the tests ask the concrete
    // type about its sessions. Valid as long as the state keeps that registry.
    LiveOrchestrationAgentSessionRegistry* registry = nullptr;
    std::shared_ptr<AgentScript> script = std::make_shared<AgentScript>();
    Handle handle;
    TaskPool pool;
    std::string run_id;
    std::string const id{kLive};

    void SetUp() override {
        StoreFixture::SetUp();
        run_id = start(start_input()).run.id;
        exec(fmt::format("UPDATE orchestration_runs SET status = 'running', started_at = {}", orchestration::now_millis()));
        // Only the "plan" attempt is set running and bound to the session, matching what owner()
        // names; the other attempts stay as start() left them.
        exec(fmt::format("UPDATE orchestration_step_attempts SET status = 'running', session_id = '{}', "
                         "budget_admitted_at = {} WHERE node_id = 'plan'",
                         kLive, orchestration::now_millis()));
        state = std::make_shared<AppState>(db);
        auto live = std::make_shared<LiveOrchestrationAgentSessionRegistry>();
        registry = live.get();
        state->orchestration_agent_sessions = live;
        // The reservation comes before the row and the handle, and mark_published() comes last,
        // when both are in place for the commands to find.
        auto reserved = reserve_managed_orchestration_session(*state, kLive, owner(),
                                                              OrchestrationManagedSessionPurpose::AgentTurn, false);
        ASSERT_TRUE(reserved) << reserved.error();
        handle = *reserved;
        NewSession row{id, "managed", project, "connected", "2026-01-01T00:00:00+00:00", "m", 0, "claude_code"};
        ASSERT_TRUE(insert_session(*db, row));
        state->process_handles.lock()->emplace(id, std::make_unique<FakeHandle>(id, script));
        handle->mark_published();
    }
    // The same run, step and attempt must be given to the reservation and to each command, since
    // ownership is part of their arguments.
    Owner owner() { return Owner{run_id, "plan", 1}; }
};

TEST_F(LiveManagedSession, InterruptIsRecordedBeforeItIsSentAndForgottenWhenRefused) {
    bool recorded_first = false;
    script->on_control = [&](std::string const& request) {
        // The router may answer at once: the request must already be known.
        recorded_first = state->pending_control_requests.lock()->contains(request);
    };
    ASSERT_TRUE(orchestration_interrupt_agent_session_inner(*state, id, owner()));
    EXPECT_TRUE(recorded_first);
    // The accepted request stays pending because nothing in this test answers it.
    EXPECT_EQ(state->pending_control_requests.lock()->size(), 1u);

    script->refuse_control = true;
    auto refused = orchestration_interrupt_agent_session_inner(*state, id, owner());
    // A call that wrongly succeeds yields the empty string, so the comparison fails with a
    // readable message instead of reading the error of a result that has none.
    EXPECT_EQ(refused ? "" : refused.error(), "Cannot interrupt managed orchestration session: Send failed: pipe closed");
    EXPECT_EQ(state->pending_control_requests.lock()->size(), 1u);  // the refused one left no record
}

TEST_F(LiveManagedSession, ConfigureThenTheOnePromptThenCloseWithProof) {
    // The session belongs to a Claude Code agent, so a Codex policy is refused, and refused before
    // the mode reaches the agent: the list of applied modes is still empty afterwards.
    auto codex = orchestration_configure_agent_session_inner(*state, id, owner(), agents::SessionMode::DontAsk,
                                                            agents::CodexSessionPolicy{});
    EXPECT_EQ(codex ? "" : codex.error(), "Managed orchestration session " + id + " cannot take a Codex policy");
    EXPECT_TRUE(script->modes.empty());
    ASSERT_TRUE(orchestration_configure_agent_session_inner(*state, id, owner(), agents::SessionMode::DontAsk, std::nullopt));
    // Configuring may be repeated before the prompt, and the later mode replaces the earlier one
    // in the state.
    ASSERT_TRUE(orchestration_configure_agent_session_inner(*state, id, owner(), agents::SessionMode::Plan, std::nullopt));
    EXPECT_EQ(state->session_modes.lock()->at(id), agents::SessionMode::Plan);

    auto sent = orchestration_send_agent_session_message_inner(pool, *state, id, owner(), "");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(script->prompts, std::vector<std::string>{""});  // passed on unchanged, even empty
    // The empty prompt above used up the session's single turn, so a second send is refused
    // whatever its text.
    auto again = orchestration_send_agent_session_message_inner(pool, *state, id, owner(), "more");
    EXPECT_EQ(again ? "" : again.error(), "Session " + id + " already dispatched its managed orchestration turn");

    // The turn's events fill its capture; its end is staged durably before
    // the event goes on, so nothing is held back.
    ManagedTurnEventObserver observer;
    // The two deltas "Hel" and "lo" add up to the full text "Hello", as a live stream would. None
    // of these events ends the turn.
    for (Json const& event : {Json{{"type", "text_delta"}, {"text", "Hel"}}, Json{{"type", "text_delta"}, {"text", "lo"}},
                              Json{{"type", "text_complete"}, {"full_text", "Hello"}}})
        EXPECT_EQ(observer.observe_and_stage_managed_agent_event(*state, id, event).kind,
                  agents::StageAnswer::Kind::NotStaged);
    auto ended = observer.observe_and_stage_managed_agent_event(
        *state, id,
        Json{{"type", "turn_complete"}, {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}},
             {"cost_usd", 0.01}});
    ASSERT_EQ(ended.kind, agents::StageAnswer::Kind::NotStaged) << ended.error;
    // The output column holds JSON, so the text comes back with its quotes: "Hello" followed by
    // the 12 input and 3 output tokens of the turn's usage.
    EXPECT_EQ(scalar(fmt::format("SELECT outcome || '/' || output_json || '/' || input_tokens || '/' || output_tokens "
                                 "FROM orchestration_agent_terminal_attestations WHERE session_id = '{}'",
                                 id)),
              "succeeded/\"Hello\"/12/3");

    ASSERT_TRUE(orchestration_close_agent_session_inner(pool, *state, nullptr, id, owner()));
    // Exactly one: since the fake counts both ways of stopping, a close that used the detached
    // closure and shutdown() together would give 2.
    EXPECT_EQ(script->shutdowns.load(), 1);
    EXPECT_FALSE(state->process_handles.lock()->contains(id));
    EXPECT_EQ(scalar(fmt::format("SELECT (settled_at IS NOT NULL) FROM orchestration_managed_sessions "
                                 "WHERE session_id = '{}'",
                                 id)),
              "1");
    EXPECT_EQ(scalar(fmt::format("SELECT status FROM sessions WHERE id = '{}'", id)), "closed");
    EXPECT_FALSE(registry->holds_session(id));
}

}  // namespace
}  // namespace ravel::orchestration_sessions
