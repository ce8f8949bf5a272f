/*
 * Drives permission-mode changes through set_session_mode and sync_session_mode and checks the
 * recorded mode, the calls the fake agent received and the requests left pending. A plain change
 * records the mode and tells a running agent; an acknowledged one blocks until an answer, a
 * timeout or a closed channel, so those tests run it on a second thread and play the answering
 * side themselves. The two sides meet in state shared under locks: the recorded modes, the pending
 * control requests and the promises waiting for an acknowledgement.
 */
#include "session/permission_mode.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_state/agent_mode_switch.h"
#include "session/lock_ranks.h"
#include "session/turn_fixture.h"
#include "support/sync.h"

namespace ravel::session {
namespace {

using namespace std::chrono_literals;
using agents::AgentError;
using agents::AgentId;
using agents::AgentResult;
using agents::DetachedWork;
using agents::SessionMode;
using test_support::FakeAgentHandle;
using test_support::TurnFixture;

struct PermissionMode : TurnFixture {
    // Short limits keep the timeout cases quick. A test that answers by hand raises
    // acknowledgement to 5s before it starts the change, so that a slow machine does not turn the
    // answer into a timeout.
    ModeChangeLimits limits{.acknowledgement = 300ms, .detached_change = 300ms};

    std::expected<void, std::string> set(std::string const& id, SessionMode mode,
                                         std::optional<bool> ack = std::nullopt) {
        return set_session_mode(*state, pool, id, mode, ack, limits);
    }

    /// Answers the acknowledgement of the session's one pending
    /// set_permission_mode request as the stream router does.
    void acknowledge(ControlAck answer) {
        // The change runs on another thread, so its waiter may not be registered yet. A failed
        // ASSERT leaves only this helper; the test goes on, and the change still ends at its own
        // limit.
        ASSERT_TRUE(ravel::test::eventually([&] { return ack_waiters() == 1; }, 5s));
        std::string id;
        {
            // The request id is copied out and the entry erased inside this block, so the lock on
            // the requests is released before the lock on the waiters is taken.
            auto pending = state->pending_control_requests.lock();
            ASSERT_EQ(pending->size(), 1u);
            id = pending->begin()->first;
            pending->erase(id);
        }
        auto waiters = state->pending_mode_acks.lock();
        // extract moves the promise out of the map, so the entry is already gone when set_value
        // wakes the thread that waits on its future.
        auto node = waiters->extract(id);
        ASSERT_FALSE(node.empty());
        node.mapped().set_value(std::move(answer));
    }
};

TEST_F(PermissionMode, WithoutAcknowledgementTheModeCountsAtOnce) {
    // No live handle: recorded, nothing to tell.
    ASSERT_TRUE(set("nobody", SessionMode::Plan));
    EXPECT_EQ(recorded_mode("nobody"), SessionMode::Plan);

    // A stopped Claude Code process is told nothing and leaves no request.
    auto& stopped = live("stopped");
    stopped.running = false;
    ASSERT_TRUE(set("stopped", SessionMode::AutoAccept, false));
    EXPECT_EQ(recorded_mode("stopped"), SessionMode::AutoAccept);
    EXPECT_TRUE(stopped.calls().empty());
    EXPECT_EQ(pending_requests(), 0u);

    // A running one gets the CLI word; the request is pending until the CLI answers.
    auto& claude = live("claude");
    ASSERT_TRUE(set("claude", SessionMode::BypassPermissions));
    // The fake keeps the request id in arg, and the pending map is keyed by that id. Looking it up
    // ties the message that was sent to the entry that waits for its answer.
    auto calls = claude.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "control:set_permission_mode=bypassPermissions");
    auto pending = state->pending_control_requests.lock();
    ASSERT_EQ(pending->count(calls[0].arg), 1u);
    EXPECT_EQ(pending->at(calls[0].arg).session_id, "claude");
    EXPECT_EQ(pending->at(calls[0].arg).kind.value, "bypassPermissions");
}

TEST_F(PermissionMode, ACodexRefusalIsOnlyLogged) {
    auto& codex = live("codex", AgentId::Codex);
    // The handle refuses each control request, yet set succeeds and DontAsk is recorded: without
    // an acknowledgement the agent's refusal does not undo the change.
    codex.on_control_request = [](std::string const&) -> AgentResult<std::string> {
        return std::unexpected(
            AgentError::not_supported(AgentId::Codex, "set_permission_mode (use CodexSessionPolicy instead)"));
    };
    ASSERT_TRUE(set("codex", SessionMode::DontAsk));
    EXPECT_EQ(recorded_mode("codex"), SessionMode::DontAsk);
    EXPECT_EQ(pending_requests(), 0u);
    // An acknowledgement is only for Claude Code; nothing is recorded or left behind.
    EXPECT_EQ(set("codex", SessionMode::Plan, true).error(),
              "Correlated permission-mode acknowledgement is only supported for Claude Code");
    EXPECT_EQ(recorded_mode("codex"), SessionMode::DontAsk);
    EXPECT_EQ(pending_requests(), 0u);
    EXPECT_EQ(ack_waiters(), 0u);
}

TEST_F(PermissionMode, AnAcpChangeThatFailsPutsThePreviousModeBack) {
    struct Case {
        std::optional<SessionMode> before;
        bool answers;  // false: the agent never answers
        std::optional<SessionMode> after;
        std::string error;
    } const cases[] = {
        {SessionMode::Plan, false, SessionMode::Normal, "ACP session mode change timed out"},
        {std::nullopt, false, std::nullopt, "ACP session mode change timed out"},
        {SessionMode::Auto, true, SessionMode::Auto, "Protocol error: session mode change to auto-accept: refused"},
    };
    auto& acp = live("acp", AgentId::OpenCode);
    // The gate is declared outside the loop because work that timed out can still be waiting on it
    // after set has returned and the next row has begun.
    ravel::test::Gate never;
    for (auto const& c : cases) {
        // Rows share one session, so the mode left by the previous row is erased first; a row
        // without a before value then starts with nothing recorded.
        state->session_modes.lock()->erase("acp");
        if (c.before) state->session_modes.lock()->insert_or_assign("acp", *c.before);
        // answers is copied into both lambdas because the work may outlive the loop pass that made
        // it, and with it the row reference c.
        acp.on_detached_mode = [&, answers = c.answers](SessionMode) -> std::optional<DetachedWork<void>> {
            return DetachedWork<void>([&never, answers]() -> AgentResult<void> {
                // The 2s wait is longer than the 300ms detached_change limit, so a silent row ends
                // as a timeout in set. An answering row skips the wait and its refusal comes back
                // as the error.
                if (!answers) never.wait(2s);
                return std::unexpected(AgentError::protocol("session mode change to auto-accept: refused"));
            });
        };
        EXPECT_EQ(set("acp", SessionMode::AutoAccept).error(), c.error);
        EXPECT_EQ(recorded_mode("acp"), c.after);
    }
    // Frees work still blocked in the gate, so it need not sit out the rest of its 2s.
    never.open();

    acp.on_detached_mode = [](SessionMode) -> std::optional<DetachedWork<void>> {
        return DetachedWork<void>([]() -> AgentResult<void> { return {}; });
    };
    ASSERT_TRUE(set("acp", SessionMode::Plan));
    EXPECT_EQ(recorded_mode("acp"), SessionMode::Plan);
}

TEST_F(PermissionMode, AnAcknowledgedChangeIsRecordedOnlyOnceConfirmed) {
    auto& claude = live("claude");
    state->session_modes.lock()->insert_or_assign("claude", SessionMode::Normal);
    limits.acknowledgement = 5s;
    // With acknowledgement asked for, set does not return until it is answered, so it needs its
    // own thread while this one inspects the state and then answers.
    auto change = std::async(std::launch::async, [&] { return set("claude", SessionMode::Plan, true); });
    ASSERT_TRUE(ravel::test::eventually([&] { return claude.calls().size() == 1; }, 5s));
    // Both records exist before the CLI can answer; the old mode still counts.
    EXPECT_EQ(pending_requests(), 1u);
    EXPECT_EQ(recorded_mode("claude"), SessionMode::Normal);
    // An empty ControlAck is a success, as a default-constructed std::expected holds a value.
    acknowledge({});
    EXPECT_TRUE(change.get());
    EXPECT_EQ(recorded_mode("claude"), SessionMode::Plan);
    EXPECT_EQ(claude.calls()[0].op, "control:set_permission_mode=plan");
}

TEST_F(PermissionMode, AnAcknowledgedChangeThatFailsLeavesNothingBehind) {
    live("claude");
    // Normal is the mode that must survive the three failures below: a timeout, a refusal and a
    // dropped waiter.
    state->session_modes.lock()->insert_or_assign("claude", SessionMode::Normal);

    // No answer within the limit.
    EXPECT_EQ(set("claude", SessionMode::Plan, true).error(),
              "set_permission_mode timed out waiting for control_response");
    EXPECT_EQ(pending_requests(), 0u);
    EXPECT_EQ(ack_waiters(), 0u);

    // The CLI refused.
    limits.acknowledgement = 5s;
    auto refused = std::async(std::launch::async, [&] { return set("claude", SessionMode::Plan, true); });
    acknowledge(std::unexpected(std::string("Cannot set permission mode: invalid")));
    EXPECT_EQ(refused.get().error(), "Cannot set permission mode: invalid");

    // The waiter was removed (a close) without an answer.
    auto closed = std::async(std::launch::async, [&] { return set("claude", SessionMode::Plan, true); });
    ASSERT_TRUE(ravel::test::eventually([&] { return ack_waiters() == 1; }, 5s));
    // Clearing the map destroys the promise without a value, which the standard library reports to
    // its future as a broken promise; set returns that as a closed channel. Only the waiters were
    // cleared here, so the pending request has to be removed by set itself.
    state->pending_mode_acks.lock()->clear();
    EXPECT_EQ(closed.get().error(), "set_permission_mode acknowledgement channel closed");
    EXPECT_EQ(pending_requests(), 0u);
    EXPECT_EQ(recorded_mode("claude"), SessionMode::Normal);
}

TEST_F(PermissionMode, AnAcknowledgedChangeNeedsARunningProcess) {
    // Three stages of failure are told apart by their messages: no live handle at all, a handle
    // whose process has stopped, and a running process whose channel rejects the message.
    EXPECT_EQ(set("nobody", SessionMode::Plan, true).error(), "Cannot confirm mode: process is unavailable");
    auto& stopped = live("stopped");
    stopped.running = false;
    EXPECT_EQ(set("stopped", SessionMode::Plan, true).error(),
              "Failed to send set_permission_mode: Send failed: Claude process is not running");
    EXPECT_TRUE(stopped.calls().empty());
    auto& broken = live("broken");
    broken.on_control_request = [](std::string const&) -> AgentResult<std::string> {
        return std::unexpected(AgentError::send_failed("Failed to send message: channel closed"));
    };
    EXPECT_EQ(set("broken", SessionMode::Plan, true).error(),
              "Failed to send set_permission_mode: Send failed: Failed to send message: channel closed");
    EXPECT_EQ(pending_requests(), 0u);
    EXPECT_EQ(ack_waiters(), 0u);
    EXPECT_FALSE(recorded_mode("broken"));
}

TEST_F(PermissionMode, SyncOnlyRecordsAndBothRefuseOrchestrationSessions) {
    auto& claude = live("claude");
    ASSERT_TRUE(sync_session_mode(*state, "claude", SessionMode::Auto));
    EXPECT_EQ(recorded_mode("claude"), SessionMode::Auto);
    // Syncing stores the mode without contacting the agent, although a live, running handle
    // exists.
    EXPECT_TRUE(claude.calls().empty());
    orchestration_owns("managed");
    EXPECT_EQ(sync_session_mode(*state, "managed", SessionMode::Plan).error(),
              test_support::owned_refusal("reconfigured"));
    EXPECT_EQ(set("managed", SessionMode::Plan).error(), test_support::owned_refusal("reconfigured"));
    EXPECT_FALSE(recorded_mode("managed"));
}

// After the agent switched its own mode, a mode the user chooses counts again
// as it is; the mode chosen before the switch no longer holds it back. The
// mode already recorded sent back again is no choice.
TEST_F(PermissionMode, AChosenModeEndsWhatTheAgentsOwnSwitchKept) {
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "sync_session_mode" : "set_session_mode");
        std::string const id = sync ? "synced" : "set";
        auto record = [&](SessionMode mode) {
            return sync ? sync_session_mode(*state, id, mode) : set(id, mode);
        };
        ASSERT_TRUE(record(SessionMode::AutoAccept));
        // The agent's switch makes Plan the current mode while AutoAccept stays remembered as the
        // user's choice.
        record_agent_mode_switch(*state, id, SessionMode::Plan);
        // chosen is an optional inside an optional, so an empty outer value (nothing kept) differs
        // from an outer value that holds an empty mode.
        std::optional<std::optional<SessionMode>> const kept{SessionMode::AutoAccept};
        EXPECT_EQ(deciding_session_modes(*state, id).chosen, kept);
        // The shown mode sent back unchanged is no choice.
        ASSERT_TRUE(record(SessionMode::Plan));
        EXPECT_EQ(deciding_session_modes(*state, id).chosen, kept);
        // Plan is already current, so sending it again would not count as a choice. Going to
        // Normal first is a real change and drops the kept AutoAccept; the Plan that follows is
        // then recorded with nothing held against it.
        ASSERT_TRUE(record(SessionMode::Normal));
        ASSERT_TRUE(record(SessionMode::Plan));
        auto const modes = deciding_session_modes(*state, id);
        EXPECT_EQ(modes.current, SessionMode::Plan);
        EXPECT_FALSE(modes.chosen);
    }
}

TEST_F(PermissionMode, AwaitControlAck) {
    std::promise<ControlAck> answered;
    auto f = answered.get_future();
    answered.set_value(std::unexpected(std::string("set_permission_mode was rejected by the CLI")));
    EXPECT_EQ(await_control_ack(f, 1s).error(), "set_permission_mode was rejected by the CLI");
    // silent must stay alive during the wait. Were it destroyed first, the future would become
    // ready with a broken promise and the timeout would not be reached.
    std::promise<ControlAck> silent;
    auto g = silent.get_future();
    EXPECT_EQ(await_control_ack(g, 10ms).error(), "set_permission_mode timed out waiting for control_response");
}

}  // namespace
}  // namespace ravel::session
