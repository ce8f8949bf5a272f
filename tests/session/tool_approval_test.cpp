/*
 * Checks how an approval decision or a question's answer finds the agent that waits for it. A
 * decision goes to a waiter registered with the approval server, or to a live handle whose
 * approval callback claims the request id; Unknown means that neither took it. Answering a
 * question builds on the same delivery: a registered waiter is released by approving it and the
 * text follows as a prompt, while structured answers are offered to the handle itself. Sessions
 * owned by orchestration are kept out of both paths, and the fakes' recorded calls show what was
 * really sent.
 */
#include "session/tool_approval.h"

#include <gtest/gtest.h>

#include "session/question_answer.h"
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

// The waiters that a test registers through approvals() live in the same state that resolve()
// searches, so both helpers have to go through this one fixture.
struct ToolApproval : TurnFixture {
    ApprovalServerState& approvals() { return *state->approval_state; }
    std::expected<ApprovalDelivery, std::string> resolve(std::string const& id, bool approved,
                                                         std::optional<std::string> reason = std::nullopt) {
        return resolve_tool_approval_inner(*state, id, approved, reason);
    }
};

TEST_F(ToolApproval, AClaudeDecisionIsDeliveredExactlyOnce) {
    auto waiter = approvals().register_pending("r1", "s1");
    EXPECT_EQ(resolve("r1", true, "ok"), ApprovalDelivery::Delivered);
    auto decision = waiter->try_recv();
    ASSERT_TRUE(decision);
    EXPECT_TRUE(decision->approved);
    EXPECT_EQ(decision->reason, "ok");
    // The same decision again: delivered, nothing handed over a second time.
    EXPECT_EQ(resolve("r1", true, "ok"), ApprovalDelivery::Delivered);
    EXPECT_FALSE(waiter->try_recv());
    // A different decision (another flag, or the same flag without the reason) is refused.
    std::string const conflict =
        "Failed to deliver approval r1 to Claude: Protocol error: approval r1 was already delivered with a different "
        "decision";
    EXPECT_EQ(resolve("r1", false).error(), conflict);
    EXPECT_EQ(resolve("r1", true).error(), conflict);
}

TEST_F(ToolApproval, AWaiterThatWentAwayIsASendFailure) {
    auto waiter = approvals().register_pending("r2", "s1");
    waiter->close();
    // Closing the waiter does not remove its registration: r2 is still found, so the result is an
    // error and not Unknown.
    EXPECT_EQ(resolve("r2", true).error(),
              "Failed to deliver approval r2 to Claude: Send failed: Claude approval waiter closed before accepting "
              "request r2");
}

TEST_F(ToolApproval, OtherAgentsAreAskedInTurnAndNobodyMeansUnknown) {
    // Unknown is a value and not an error, so callers have to tell "nobody holds this id" apart
    // from a failed delivery.
    EXPECT_EQ(resolve("nobody", true), ApprovalDelivery::Unknown);

    auto& claude = live("claude", AgentId::ClaudeCode);
    auto& codex = live("codex", AgentId::Codex);
    // Returning false means "not my request" and lets the search go on; returning true ends it as
    // Delivered.
    codex.on_approval = [](std::string const& id, bool, std::optional<Json> const&) -> AgentResult<bool> {
        return id == "codex-req";
    };
    auto& managed = live("managed-opencode", AgentId::OpenCode);
    // This callback would claim any id. Had the managed session been asked, the "unowned" request
    // below would come back as Delivered instead of Unknown.
    managed.on_approval = [](std::string const&, bool, std::optional<Json> const&) -> AgentResult<bool> { return true; };
    orchestration_owns("managed-opencode");

    EXPECT_EQ(resolve("codex-req", false, "the reason stays with Claude"), ApprovalDelivery::Delivered);
    EXPECT_EQ(resolve("unowned", true), ApprovalDelivery::Unknown);
    EXPECT_TRUE(claude.calls().empty());  // Claude Code answers only through the approval server
    EXPECT_TRUE(managed.calls().empty());  // an orchestration-owned session is skipped, not refused
    auto calls = codex.calls();
    ASSERT_FALSE(calls.empty());
    // The fake records the id and then yes or no. There is no third part, so the reason text given
    // with the refusal did not travel to the handle.
    EXPECT_EQ(calls.front().arg, "codex-req:no");
}

TEST_F(ToolApproval, AHandleThatFailsEndsTheScan) {
    auto& grok = live("g1", AgentId::Grok);
    // An error differs from returning false: it becomes the command's own error, prefixed with the
    // agent kind and the session id, and is not turned into Unknown.
    grok.on_approval = [](std::string const& id, bool, std::optional<Json> const&) -> AgentResult<bool> {
        return std::unexpected(AgentError::protocol("approval " + id + " was already delivered with a different decision"));
    };
    EXPECT_EQ(resolve("r9", true).error(),
              "Failed to deliver approval r9 to Grok session g1: Protocol error: approval r9 was already delivered "
              "with a different decision");
}

TEST_F(ToolApproval, ARequestOfAnOrchestrationOwnedSessionIsRefusedBeforeDelivery) {
    orchestration_owns("managed");
    // The caller passes only the request id, so ownership has to be judged by the session under
    // which the request was registered, here "managed".
    auto waiter = approvals().register_pending("r3", "managed");
    EXPECT_EQ(resolve("r3", true).error(), "Renderer approval decisions are disabled for orchestration-managed sessions");
    EXPECT_FALSE(waiter->try_recv());
}

TEST_F(ToolApproval, ResponseOnlySwitch) {
    auto& stopped = live("stopped");
    stopped.running = false;
    live("running");
    orchestration_owns("managed");
    EXPECT_EQ(set_session_response_only_inner(*state, "managed", true).error(),
              test_support::owned_refusal("reconfigured"));
    EXPECT_EQ(set_session_response_only_inner(*state, "nobody", true).error(), "Session not found: nobody");
    EXPECT_EQ(set_session_response_only_inner(*state, "stopped", true).error(), "Session is not running: stopped");
    // The refused call must not leave the switch set behind the error.
    EXPECT_FALSE(approvals().is_response_only("stopped"));

    ASSERT_TRUE(set_session_response_only_inner(*state, "running", true));
    EXPECT_TRUE(approvals().is_response_only("running"));
    ASSERT_TRUE(set_session_response_only_inner(*state, "running", false));
    EXPECT_FALSE(approvals().is_response_only("running"));
    // Clearing never looks at the live sessions.
    EXPECT_TRUE(set_session_response_only_inner(*state, "closed-long-ago", false));
}

// Derives from ToolApproval because a question is held by the same kind of pending approval; one
// test first denies the approval and then tries to answer it.
struct QuestionAnswer : ToolApproval {
    std::expected<void, std::string> answer(std::string const& session, std::string const& request,
                                            std::string const& text, std::optional<Json> structured = std::nullopt) {
        return submit_question_answer(*state, teams, session, request, text, structured);
    }
};

TEST(StructuredAnswers, ObjectsAreWrappedOtherValuesPassUnchanged) {
    Json answers = Json::object();
    answers["q2"] = Json::array({"b"});
    answers["q1"] = Json::array({"a", "c"});
    // The keys come out in the order they were inserted, q2 before q1, so the expected text
    // depends on the Json type not sorting them.
    EXPECT_EQ(wrap_structured_answers(answers).dump(), R"({"q2":{"answers":["b"]},"q1":{"answers":["a","c"]}})");
    EXPECT_EQ(wrap_structured_answers(Json::array({"x"})).dump(), R"(["x"])");
    EXPECT_EQ(wrap_structured_answers(Json("text")).dump(), R"("text")");
}

TEST_F(QuestionAnswer, AClaudeQuestionIsReleasedThenAnsweredAsAPrompt) {
    auto& agent = live("s1");
    auto waiter = approvals().register_pending("q1", "s1");
    ASSERT_TRUE(answer("s1", "q1", "use the second option"));
    auto decision = waiter->try_recv();
    ASSERT_TRUE(decision);
    EXPECT_TRUE(decision->approved);
    // The release carries no reason. The answer text travels only in the prompt, which also makes
    // a repeated release identical to the first and therefore no conflict.
    EXPECT_FALSE(decision->reason);
    // Submitted again: the same release is already delivered, the text goes out again.
    ASSERT_TRUE(answer("s1", "q1", "use the second option"));
    // A question whose hook timed out still gets its answer as a prompt.
    ASSERT_TRUE(answer("s1", "gone", "late answer"));
    auto calls = agent.calls();
    // Three prompts: the answer, its repeat and the late one. Releasing the waiter goes through
    // the approval server and adds no call on the handle.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, "send_user_message");
    EXPECT_EQ(calls[0].arg, "use the second option");
    EXPECT_EQ(calls[2].arg, "late answer");
}

TEST_F(QuestionAnswer, ADeniedQuestionIsNotAnswered) {
    auto& agent = live("s1");
    approvals().register_pending("q1", "s1");
    ASSERT_EQ(resolve("q1", false, "no"), ApprovalDelivery::Delivered);
    // Answering releases the question with an approval, which conflicts with the recorded denial.
    // The command stops there, so no prompt is sent.
    EXPECT_EQ(answer("s1", "q1", "text").error(),
              "Failed to release question approval q1: Protocol error: approval q1 was already delivered with a "
              "different decision");
    EXPECT_TRUE(agent.calls().empty());
}

TEST_F(QuestionAnswer, StructuredAnswersGoToTheHandleThatHoldsTheQuestion) {
    auto& codex = live("c1", AgentId::Codex);
    codex.on_approval = [](std::string const& id, bool, std::optional<Json> const&) -> AgentResult<bool> {
        return id == "held";
    };
    Json structured = Json::object();
    structured["q"] = Json::array({"yes"});
    ASSERT_TRUE(answer("c1", "held", "ignored text", structured));
    auto calls = codex.calls();
    // A single call: once the handle claims the question, the plain text is dropped.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg, R"(held:yes:{"q":{"answers":["yes"]}})");

    // Not held any more: the text answer follows as a prompt.
    ASSERT_TRUE(answer("c1", "released", "fallback text", structured));
    calls = codex.calls();
    // The calls are the claimed answer, the offer of "released" that the callback turned down, and
    // the prompt that follows from it.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].op, "send_user_message");
    EXPECT_EQ(calls[2].arg, "fallback text");
}

TEST_F(QuestionAnswer, RefusalsBeforeAnythingIsDelivered) {
    auto& claude = live("claude");
    auto& stopped = live("stopped", AgentId::Codex);
    stopped.running = false;
    orchestration_owns("managed");
    // Even an empty object counts as a structured answer, so it is offered to the handle, and the
    // Claude fake refuses that as unsupported.
    Json structured = Json::object();
    EXPECT_EQ(answer("claude", "q", "t", structured).error(),
              "respond_to_approval failed: Capability not supported by ClaudeCode: respond_to_approval (default impl)");
    EXPECT_EQ(answer("stopped", "q", "t").error(), "Process not running for session: stopped");
    EXPECT_EQ(answer("nobody", "q", "t").error(), "Session not found: nobody");
    EXPECT_EQ(answer("managed", "q", "t").error(), test_support::owned_refusal("sent a renderer question answer"));
    EXPECT_EQ(claude.calls().size(), 1u);  // only the refused respond_to_approval
}

}  // namespace
}  // namespace ravel::session
