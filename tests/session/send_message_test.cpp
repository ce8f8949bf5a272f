/*
 * Checks how a prompt gets from send_message to an agent's message handler: which session states
 * refuse it, which error comes back and in which order concurrent prompts are written. A test
 * registers a fake agent, adds the rows or records it needs, sends, and then reads the fake's call
 * log to see what really arrived. Refusals are matched by their exact text, and the log shows that
 * nothing slipped through before the refusal. The two ordering tests send from several threads:
 * one relies on the session's message lock, the other on tickets taken before any thread starts.
 */
#include "session/send_message.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "session/prompt_preparation.h"
#include "session/session_lifecycle.h"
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

struct SendMessage : TurnFixture {
    // Passes no integration receipt and leaves the ticket to its default, so tests that need
    // either of them call send_message directly.
    std::expected<void, std::string> send(std::string const& id, std::string const& prompt, bool skip = false) {
        return send_message(*state, teams, id, prompt, std::nullopt, skip);
    }
};

// The command must come first apart from leading blanks, and its name runs up to whitespace or the
// end of the text. So "/review\tfile" counts, while "/" and "/ compact" have no name and "/foo!"
// breaks off in a character that a name may not hold. The UTF-8 bytes of a non-ASCII letter are
// refused in the same way.
TEST(SlashCommands, AgentCommandsAreRecognised) {
    struct Case {
        char const* text;
        bool slash;
    } const cases[] = {
        {"/compact", true},         {"  /compact now", true},  {"/a:b-c_d more text", true}, {"/review\tfile", true},
        {"/ compact", false},       {"/", false},              {"/foo!", false},             {"/f\xc3\xb6o", false},
        {"compact", false},         {"", false},               {"x /compact", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_cli_slash_command(c.text), c.slash) << '"' << c.text << '"';
}

TEST_F(SendMessage, DeliversThePromptToTheLiveAgent) {
    auto& agent = live("s1");
    record("s1", SessionStatus::Connected);
    // One send leaves skip at false and the other sets it; both texts must arrive unchanged and in
    // the order of the calls.
    ASSERT_TRUE(send("s1", "/compact"));
    ASSERT_TRUE(send("s1", "hello", /*skip=*/true));
    auto calls = agent.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arg, "/compact");
    EXPECT_EQ(calls[1].arg, "hello");
    // The prompt counts as activity of the stored session (no row: nothing to mark, no failure).
}

TEST_F(SendMessage, RefusalsSendNothing) {
    auto& stopped = live("stopped");
    // live returns a reference to the registered fake, so a change made after registration is
    // still seen by the send.
    stopped.running = false;
    auto& source = live("source");
    record("source", SessionStatus::HandoverSource);
    auto& managed = live("managed");
    // This agent is live and running, so ownership by an orchestration is the only thing left that
    // can refuse the prompt.
    orchestration_owns("managed");

    EXPECT_EQ(send("nobody", "hi").error(), "Session not found: nobody");
    EXPECT_EQ(send("stopped", "hi").error(), "Process not running for session: stopped");
    EXPECT_EQ(send("source", "hi").error(),
              "This session is reserved as a handover source and cannot accept new prompts");
    EXPECT_EQ(send("managed", "hi").error(), test_support::owned_refusal("sent a public prompt"));
    EXPECT_TRUE(stopped.calls().empty());
    EXPECT_TRUE(source.calls().empty());
    EXPECT_TRUE(managed.calls().empty());
}

TEST_F(SendMessage, APromptDuringAnotherLifecycleTransitionIsRefused) {
    auto& agent = live("s1");
    // The claim stays in a local so that it is still held when the send below tries to go through.
    auto claim = claim_session_lifecycle(*state, "s1");
    ASSERT_TRUE(claim);
    EXPECT_EQ(send("s1", "hi").error(), "A lifecycle transition is already in progress for session s1");
    EXPECT_TRUE(agent.calls().empty());
}

TEST_F(SendMessage, AFailedWriteReturnsTheAgentErrorAndStillCountsAsActivity) {
    // The row leaves had_activity unset, so the 1 read back at the end can only come from the
    // send.
    sql("INSERT INTO sessions (id, name, project_path, status, created_at, agent_id) "
        "VALUES ('s1', 'n', '/p', 'connected', '2026-01-01T00:00:00Z', 'claude_code')");
    auto& agent = live("s1");
    agent.on_user_message = [](std::string const&) -> AgentResult<void> {
        return std::unexpected(AgentError::send_failed("Failed to send message: channel closed"));
    };
    // The result puts "Send failed: " in front of the agent's own message, which is why the
    // failure is named twice.
    EXPECT_EQ(send("s1", "hi").error(), "Send failed: Failed to send message: channel closed");
    // The statement is prepared on the guarded connection, so the guard has to stay alive until
    // the column has been read.
    auto guard = state->db->lock();
    ASSERT_TRUE(guard);
    auto stmt = guard->conn().prepare("SELECT had_activity FROM sessions WHERE id = 's1'");
    ASSERT_TRUE(stmt);
    // value_or(false) makes a failed step and a missing row fail the test alike.
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->column_int64(0), 1);
}

TEST_F(SendMessage, AStoredTeamMemberWithoutALiveRunIsRefusedBeforeAnythingIsSent) {
    sql("INSERT INTO sessions (id, name, project_path, status, created_at, agent_id, team_run_id, team_role) "
        "VALUES ('w1', 'n', '/p', 'connected', '2026-01-01T00:00:00Z', 'claude_code', 'team-7', 'worker')");
    // The agent is live, so the refusal comes from the row's team_run_id and not from a missing
    // process.
    auto& agent = live("w1");
    EXPECT_EQ(send("w1", "hi").error(), "Session w1 belongs to Team run team-7 but has no live admission binding");
    EXPECT_TRUE(agent.calls().empty());
}

TEST_F(SendMessage, PromptsToOneSessionGoOutInArrivalOrder) {
    auto& agent = live("s1");
    // first_written tells the test that the first prompt is inside the handler, and release_first
    // keeps it there while the second one is started.
    ravel::test::Gate first_written;
    ravel::test::Gate release_first;
    agent.on_user_message = [&](std::string const& text) -> AgentResult<void> {
        if (text == "first") {
            first_written.open();
            // The wait is bounded, so a broken test ends after ten seconds instead of hanging.
            release_first.wait(10s);
        }
        return {};
    };
    auto first = std::async(std::launch::async, [&] { return send("s1", "first", true); });
    ASSERT_TRUE(first_written.wait(10s));
    // The second prompt waits for the first one's message lock, it is not refused.
    auto second = std::async(std::launch::async, [&] { return send("s1", "second", true); });
    // The pause gives the second prompt time to reach the handler if nothing held it back. On a
    // slow machine it can miss such an error, but it cannot make correct code fail.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(agent.calls().size(), 1u);
    release_first.open();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    auto calls = agent.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arg, "first");
    EXPECT_EQ(calls[1].arg, "second");
}

// Prompts keep the order of their tickets however their dispatches are
// scheduled; a prompt refused before the lock, one whose write fails and a
// ticket dropped unused each give their place to the next prompt.
TEST_F(SendMessage, TicketsKeepTheOrderPromptsArrivedIn) {
    auto& agent = live("s1");
    agent.on_user_message = [](std::string const& text) -> AgentResult<void> {
        // The fake logs a call even if its handler fails, so p3 shows up in the expected log
        // below.
        if (text == "p3") return std::unexpected(AgentError::send_failed("refused"));
        return {};
    };
    for (int round = 0; round < 20; ++round) {
        constexpr int kPrompts = 10;
        std::vector<PromptTicket> tickets;
        // The order is fixed here, on the test's own thread, before any send is started.
        for (int i = 0; i < kPrompts; ++i) tickets.push_back(take_prompt_ticket(*state, "s1"));
        std::vector<std::future<std::expected<void, std::string>>> sends(kPrompts);
        // Started last to first, so a dispatch that starts early waits its turn.
        for (int i = kPrompts - 1; i >= 0; --i) {
            // The ticket moves into a local of this iteration. For i == 5 the continue destroys it
            // unused, and p6, already started and waiting, must then still get its turn.
            PromptTicket ticket = std::move(tickets[static_cast<std::size_t>(i)]);
            if (i == 5) continue;  // dropped: as a call whose task never ran
            // p7 names an integration receipt that does not exist: refused under the lock.
            std::optional<worktree::MergeIntegrationMutationCapability> receipt;
            if (i == 7) receipt = worktree::MergeIntegrationMutationCapability{"mi-9", "s1", "/repo", 1, "/wt", "zq/x"};
            // The index, receipt and ticket are captured by value because the loop's variables are
            // gone before the task may run. The lambda is mutable so that it can move the ticket
            // on.
            sends[static_cast<std::size_t>(i)] =
                std::async(std::launch::async, [&, i, receipt, ticket = std::move(ticket)]() mutable {
                    return send_message(*state, teams, "s1", "p" + std::to_string(i), receipt, true,
                                        std::move(ticket));
                });
        }
        // Waiting for each future ends the round before the next one takes tickets, so the log
        // never mixes rounds. sends[5] was never assigned and has no result to get.
        for (int i = 0; i < kPrompts; ++i) {
            if (i == 5) continue;
            auto sent = sends[static_cast<std::size_t>(i)].get();
            if (i == 3) {
                EXPECT_EQ(sent.error(), "Send failed: refused");
            } else if (i == 7) {
                EXPECT_EQ(sent.error(), "The supervised integration receipt mi-9 no longer exists.");
            } else {
                EXPECT_TRUE(sent) << i;
            }
        }
    }
    std::vector<std::string> got;
    for (auto const& call : agent.calls()) got.push_back(call.arg);
    std::vector<std::string> const one_round = {"p0", "p1", "p2", "p3", "p4", "p6", "p8", "p9"};
    // Ten prompts less p5, which was dropped, and p7, which was refused, leave 8 per round and 160
    // in all. Entry 11, for example, must be one_round[11 % 8], that is "p3".
    ASSERT_EQ(got.size(), 20 * one_round.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], one_round[i % one_round.size()]) << i;
    // After failures, refusals and dropped tickets alike, the lock must end up free.
    EXPECT_FALSE(session_message_lock(*state, "s1")->is_locked());
}

TEST_F(SendMessage, AnIntegrationCapabilityMustProveTheRepairSendBoundary) {
    auto& agent = live("s1");
    // Both receipts are active and unverified. mi-1 is at revision 3 in the resolving phase, mi-2
    // at revision 1 in the integrating phase.
    sql("INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, current_session_id, "
        "project_path, project_path_key, source_worktree_path, source_worktree_key, source_branch, base_branch, intent, "
        "status, payload_json, created_at, updated_at) VALUES "
        "('mi-1', 1, 3, 's1', 's1', '/repo', 'repo-key', '/nonexistent/wt', 'wt-key', 'zq/feature', 'main', "
        "'finish_branch', 'active', '{\"phase\":\"resolving\",\"integrationVerified\":false}', 't', 't'),"
        "('mi-2', 1, 1, 's2', 's2', '/repo2', 'repo2-key', '/nonexistent/wt2', 'wt2-key', 'zq/other', 'main', "
        "'finish_branch', 'active', '{\"phase\":\"integrating\",\"integrationVerified\":false}', 't', 't')");
    worktree::MergeIntegrationMutationCapability cap{"mi-1", "s1", "/repo", 3, "/nonexistent/wt", "zq/feature"};
    std::string const boundary = "The supervised integration receipt is not at an authorized repair-send boundary.";

    // The exact receipt at its resolving phase may send the repair prompt.
    EXPECT_TRUE(send_message(*state, teams, "s1", "fix it", cap, true));

    // Each variant copies the accepted capability and changes one field, so the error can be
    // traced to that field.
    auto stale = cap;
    stale.expected_revision = 2;
    EXPECT_EQ(send_message(*state, teams, "s1", "x", stale, true).error(),
              "The supervised integration capability is stale or does not own the supplied Git/session identity "
              "(expected revision 2, live revision 3).");
    auto zero = cap;
    // Zero gets its own message and not the stale one, so the range is checked before the
    // comparison with the live revision 3.
    zero.expected_revision = 0;
    EXPECT_EQ(send_message(*state, teams, "s1", "x", zero, true).error(),
              "The supervised integration revision must be at least 1.");
    auto gone = cap;
    gone.run_id = "mi-9";
    EXPECT_EQ(send_message(*state, teams, "s1", "x", gone, true).error(),
              "The supervised integration receipt mi-9 no longer exists.");

    // A valid receipt for another session, or one past its repair phases, is refused.
    live("s2");
    // This capability matches the mi-2 row in each field, so its phase is what refuses it for s2.
    // Sent to s1 it also names the wrong session, and the message is the same.
    worktree::MergeIntegrationMutationCapability other{"mi-2", "s2", "/repo2", 1, "/nonexistent/wt2", "zq/other"};
    EXPECT_EQ(send_message(*state, teams, "s2", "x", other, true).error(), boundary);
    EXPECT_EQ(send_message(*state, teams, "s1", "x", other, true).error(), boundary);
    // The one logged call is the accepted repair prompt; none of the refused sends reached the
    // agent.
    EXPECT_EQ(agent.calls().size(), 1u);
}

}  // namespace
}  // namespace ravel::session
