/*
 * Checks the commands that steer a live session: interrupt, model and effort changes, the
 * Codex-only settings, and the counter for locks taken in a wrong order. A control request is
 * entered in the pending map before it is written to the agent, then moved if the agent picks
 * another id, or removed if the write fails. The Codex settings are sent to the handle, and the
 * multi-agent switch and the service tier are also remembered in the shared state. Refusals for
 * owned, missing or wrong-kind sessions come back as exact error texts, which these tests pin
 * down.
 */
#include "session/turn_control.h"

#include <gtest/gtest.h>

#include "session/codex_controls.h"
#include "session/lock_ranks.h"
#include "session/turn_fixture.h"

namespace ravel::session {
namespace {

using agents::AgentError;
using agents::AgentId;
using agents::AgentResult;
using agents::DetachedWork;
using agents::SessionMode;
using test_support::FakeAgentHandle;
using test_support::TurnFixture;

using TurnControl = TurnFixture;

TEST_F(TurnControl, InterruptRecordsItsRequestBeforeItIsWritten) {
    auto& claude = live("claude");
    bool recorded_first = false;
    claude.on_control_request = [&](std::string const& id) -> AgentResult<std::string> {
        // The callback runs inside interrupt_session. A blocking lock would hang the test if the
        // command still held the map; try_lock turns that mistake into a failed check.
        auto pending = state->pending_control_requests.try_lock();
        // The live handles are held by the command; the pending map is free and already holds the id.
        recorded_first = pending && pending->contains(id) &&
                         pending->at(id).kind.type == ControlRequestKind::Type::Interrupt;
        // Handing back the id it was given leaves the record under that key; the next test covers
        // a handle that returns another one.
        return id;
    };
    ASSERT_TRUE(interrupt_session(*state, "claude"));
    EXPECT_TRUE(recorded_first);
    auto id = claude.calls().at(0).arg;
    EXPECT_TRUE(id.starts_with("req_"));
    // The prefix "req_" takes 4 characters, which leaves 32 for the generated part.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(state->pending_control_requests.lock()->at(id).session_id, "claude");
}

TEST_F(TurnControl, AHandleThatChoosesItsOwnIdHasTheRecordMoved) {
    auto& codex = live("codex", AgentId::Codex);
    codex.on_control_request = [](std::string const&) -> AgentResult<std::string> {
        return std::string("codex-interrupt-0123456789abcdef0123456789abcdef");
    };
    ASSERT_TRUE(interrupt_session(*state, "codex"));
    auto pending = state->pending_control_requests.lock();
    // One entry shows that the record was moved and not copied: the id the command had generated
    // first is no longer a key.
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->begin()->first, "codex-interrupt-0123456789abcdef0123456789abcdef");
}

TEST_F(TurnControl, FailuresLeaveNoPendingRequest) {
    auto& acp = live("acp", AgentId::OpenCode);
    acp.on_control_request = [](std::string const&) -> AgentResult<std::string> {
        return std::unexpected(AgentError::not_supported(
            AgentId::OpenCode, "send_control_request (ACP has no Claude-style control channel)"));
    };
    std::string const no_channel =
        "Capability not supported by OpenCode: send_control_request (ACP has no Claude-style control channel)";
    EXPECT_EQ(interrupt_session(*state, "acp").error(), no_channel);
    // The profile serves no model change, and the fallback has no control channel either.
    acp.on_set_model = [](std::string const&) -> AgentResult<void> {
        return std::unexpected(
            AgentError::not_supported(AgentId::OpenCode, "set_model (this ACP agent does not serve session/set_model)"));
    };
    EXPECT_EQ(set_session_model(*state, "acp", "m").error(), no_channel);
    // Covers both failures above. Each request is recorded before it is sent, so an error has to
    // take its record out again or it would wait for a reply that cannot come.
    EXPECT_EQ(state->pending_control_requests.lock()->size(), 0u);
    EXPECT_EQ(interrupt_session(*state, "nobody").error(), "Session not found: nobody");
    orchestration_owns("managed");
    EXPECT_EQ(interrupt_session(*state, "managed").error(), test_support::owned_refusal("interrupted"));
    EXPECT_EQ(set_session_effort(*state, "managed", "high").error(), test_support::owned_refusal("reconfigured"));
}

TEST_F(TurnControl, ModelAndEffortPerAgentKind) {
    auto& claude = live("claude");
    ASSERT_TRUE(set_session_model(*state, "claude", "opus"));
    auto calls = claude.calls();
    // The Claude fake has no set_model callback, so that call is recorded and refused as
    // unsupported, and a control request follows. The argument recorded for the second call is its
    // request id, which is why it serves as the key into the pending map below.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "set_model");
    EXPECT_EQ(calls[1].op, "control:set_model=opus");
    EXPECT_EQ(state->pending_control_requests.lock()->at(calls[1].arg).kind.value, "opus");
    EXPECT_EQ(set_session_effort(*state, "claude", "high").error(),
              "Capability not supported by ClaudeCode: set_effort (default impl — Claude --effort is spawn-time only)");

    // An agent that changes its model itself gets no control request.
    auto& grok = live("grok", AgentId::Grok);
    grok.on_set_model = [](std::string const&) -> AgentResult<void> { return {}; };
    ASSERT_TRUE(set_session_model(*state, "grok", "grok-4"));
    EXPECT_EQ(grok.calls().size(), 1u);
    // Another failure of set_model is the answer, without a fallback.
    grok.on_set_model = [](std::string const&) -> AgentResult<void> {
        return std::unexpected(AgentError::protocol("session/set_model failed: unknown model"));
    };
    EXPECT_EQ(set_session_model(*state, "grok", "x").error(), "Protocol error: session/set_model failed: unknown model");
    // One successful and one failed set_model. A fallback after the failure would have added a
    // third call.
    EXPECT_EQ(grok.calls().size(), 2u);

    // The effort text reaches the handle unchanged, even empty.
    auto& codex = live("codex", AgentId::Codex);
    codex.on_set_effort = [](std::string const&) -> AgentResult<void> { return {}; };
    ASSERT_TRUE(set_session_effort(*state, "codex", ""));
    EXPECT_EQ(codex.calls().at(0).arg, "");
}

using CodexControls = TurnFixture;

TEST(CodexServiceTier, Normalisation) {
    // No value at all is valid input, distinct from an empty string, which is an error. Text is
    // trimmed, but its case is kept.
    EXPECT_EQ(normalize_codex_service_tier_input(std::nullopt).value(), std::nullopt);
    EXPECT_EQ(normalize_codex_service_tier_input(" fast ").value(), "fast");
    EXPECT_EQ(normalize_codex_service_tier_input("Flex").value(), "Flex");
    EXPECT_EQ(normalize_codex_service_tier_input("  \t").error(), "Codex service tier cannot be empty");
    EXPECT_EQ(normalize_codex_service_tier_input("").error(), "Codex service tier cannot be empty");
}

TEST_F(CodexControls, ReconfigureALiveCodexSessionAndRememberWhatResumeNeeds) {
    auto& codex = live("c1", AgentId::Codex);
    codex.running = false;  // a handle whose process exited still takes these
    ASSERT_TRUE(set_codex_policy(*state, "c1", {agents::CodexSandbox::WorkspaceWrite, agents::CodexApproval::OnRequest}));
    ASSERT_TRUE(set_codex_plan_mode(*state, "c1", true));
    ASSERT_TRUE(set_codex_multi_agent(*state, "c1", true));
    ASSERT_TRUE(set_codex_multi_agent(*state, "c1", true));
    ASSERT_TRUE(set_codex_service_tier(*state, "c1", " fast "));
    auto calls = codex.calls();
    // Policy, plan mode, multi-agent twice and the tier: the repeated switch is sent again,
    // although the remembered set below still holds a single entry.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].arg, "workspace-write/on-request/nonet");
    EXPECT_EQ(calls[4].arg, "fast");
    EXPECT_EQ(state->codex_multi_agent.lock()->size(), 1u);
    EXPECT_EQ(state->codex_service_tiers.lock()->at("c1"), std::optional<std::string>("fast"));

    ASSERT_TRUE(set_codex_multi_agent(*state, "c1", false));
    ASSERT_TRUE(set_codex_multi_agent(*state, "c1", false));  // no entry is no error
    EXPECT_TRUE(state->codex_multi_agent.lock()->empty());
    ASSERT_TRUE(set_codex_service_tier(*state, "c1", std::nullopt));
    // Clearing the tier keeps the session's entry with an empty value, so at() still succeeds;
    // this is not the same as never having set a tier.
    EXPECT_EQ(state->codex_service_tiers.lock()->at("c1"), std::nullopt);

    EXPECT_EQ(set_codex_service_tier(*state, "c1", "   ").error(), "Codex service tier cannot be empty");
    // Five calls from before, two to switch multi-agent off and one to clear the tier. The blank
    // tier is rejected before it reaches the handle.
    EXPECT_EQ(codex.calls().size(), 8u);
}

TEST_F(CodexControls, RefusalsOfOtherSessions) {
    live("claude");
    orchestration_owns("managed");
    EXPECT_EQ(set_codex_plan_mode(*state, "claude", true).error(),
              "set_codex_plan_mode is only valid on Codex sessions; session claude is ClaudeCode");
    EXPECT_EQ(reset_codex_thread(*state, "claude").error(),
              "reset_codex_thread is only valid on Codex sessions; session claude is ClaudeCode");
    EXPECT_EQ(set_codex_policy(*state, "nobody", {}).error(), "Session not found: nobody");
    EXPECT_EQ(set_codex_multi_agent(*state, "nobody", true).error(), "Session not found: nobody");
    // A reset answers with this code both for an unknown session and for a stopped process, where
    // the setters above report that the session was not found.
    EXPECT_EQ(reset_codex_thread(*state, "nobody").error(), "NO_LIVE_PROCESS");
    // The ownership refusal wins over an empty tier.
    EXPECT_EQ(set_codex_service_tier(*state, "managed", " ").error(), test_support::owned_refusal("reconfigured"));
    EXPECT_EQ(reset_codex_thread(*state, "managed").error(), test_support::owned_refusal("reset"));
    EXPECT_EQ(is_codex_compaction_failed(*state, "managed").error(), test_support::owned_refusal("inspected"));
    EXPECT_EQ(mark_codex_compaction_failed(*state, "managed").error(), test_support::owned_refusal("mutated"));
    // Refused commands must not be remembered either, or a later resume would pick up a setting
    // that was never accepted.
    EXPECT_TRUE(state->codex_multi_agent.lock()->empty());
    EXPECT_TRUE(state->codex_service_tiers.lock()->empty());
}

TEST_F(CodexControls, ThreadResetAndTheCompactionFlag) {
    auto& codex = live("c1", AgentId::Codex);
    codex.on_reset_thread = []() -> AgentResult<std::string> { return std::string("thread-2"); };
    EXPECT_EQ(reset_codex_thread(*state, "c1"), "thread-2");
    codex.on_reset_thread = []() -> AgentResult<std::string> {
        return std::unexpected(AgentError::protocol("no start params captured for this session — cannot reset thread"));
    };
    EXPECT_EQ(reset_codex_thread(*state, "c1").error(),
              "Protocol error: no start params captured for this session — cannot reset thread");
    codex.running = false;
    // The callback set above would still answer with its protocol error, so this text shows that a
    // stopped handle is not asked at all.
    EXPECT_EQ(reset_codex_thread(*state, "c1").error(), "NO_LIVE_PROCESS");

    // The flag is read and set here while the process is stopped, so it does not depend on a
    // running handle. Marking it twice is harmless.
    EXPECT_EQ(is_codex_compaction_failed(*state, "c1"), false);
    ASSERT_TRUE(mark_codex_compaction_failed(*state, "c1"));
    ASSERT_TRUE(mark_codex_compaction_failed(*state, "c1"));
    EXPECT_EQ(is_codex_compaction_failed(*state, "c1"), true);
    // Any id passes, also one that names no session.
    ASSERT_TRUE(mark_codex_compaction_failed(*state, "no-such-session"));
    EXPECT_EQ(is_codex_compaction_failed(*state, "no-such-session"), true);
}

TEST(LockRanks, AWrongOrderIsCounted) {
    // The counter is never set back, so each check compares with the value on entry and not with
    // zero.
    auto const before = lock_rank_violations();
    {
        // This is the accepted nesting: live handles, then pending requests, then acknowledgement
        // waiters. The scopes end with their block, so each block below starts with none of these
        // ranks held.
        LockRankScope handles(LockRank::LiveHandles);
        LockRankScope pending(LockRank::PendingControlRequests);
        LockRankScope waiters(LockRank::AcknowledgementWaiters);
    }
    EXPECT_EQ(lock_rank_violations(), before);
    {
        // The first block's order turned round. A violation is only counted and the code carries
        // on, so a wrong order shows up in this number alone.
        LockRankScope waiters(LockRank::AcknowledgementWaiters);
        LockRankScope handles(LockRank::LiveHandles);
    }
    EXPECT_EQ(lock_rank_violations(), before + 1);
    {
        // Counted as wrong too, so code that needs both has to take the message lock before the
        // lifecycle claim.
        LockRankScope claim(LockRank::LifecycleClaim);
        LockRankScope message(LockRank::MessageLock);
    }
    EXPECT_EQ(lock_rank_violations(), before + 2);
}

}  // namespace
}  // namespace ravel::session
