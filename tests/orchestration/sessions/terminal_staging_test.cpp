/*
 * Feeds provider events as JSON to the turn observer and compares the attestation row that
 * results. A test reserves a session, ties it to a step attempt and marks its capture as
 * dispatched; send() then passes events in and attestation() reads the row back as one string. A
 * turn whose usage and cost can be vouched for gets its row during the event call, which still
 * answers NotStaged. One that cannot is answered Staged, gets no row, and is fetched with its
 * diagnostic by stage_managed_agent_terminal_for_handoff.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/sessions/event_observer.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/managed_session_fixture.h"

namespace ravel::orchestration_sessions {
namespace {

using P = OrchestrationManagedSessionPurpose;
using fixture::kA;
using fixture::kB;
using fixture::ManagedLifecycle;
using fixture::refusal_of;

// A managed turn of the "plan" step (Claude Code, which reports cost) or of
// the "build" step (Codex, which does not), bound to its attempt and armed.
class TerminalStaging : public ManagedLifecycle {
protected:
    ManagedTurnEventObserver observer;
    std::string const a{kA};

    // The reservation comes first because it yields the handle whose capture is marked. The update
    // selects by node_id alone, which fits a store with one run in it.
    Handle armed(std::string_view id, std::string step = "plan") {
        Handle handle = reserve(id, step);
        exec(fmt::format("UPDATE orchestration_step_attempts SET session_id = '{}', budget_admitted_at = 1 "
                         "WHERE node_id = '{}'",
                         id, step));
        handle->with_capture([](OrchestrationAgentTurnCapture& c) { c.mark_dispatched(); });
        return handle;
    }
    agents::StageAnswer send(std::string_view id, Json const& event) {
        return observer.observe_and_stage_managed_agent_event(*state, std::string(id), event);
    }
    // With a cost of nullopt the key is left out, not written as null, which is how the tests play
    // a provider that omits cost_usd.
    Json end(Json usage = Json{{"input_tokens", 12}, {"output_tokens", 3}}, std::optional<double> cost = 0.25) {
        Json event = {{"type", "turn_complete"}, {"stop_reason", "end_turn"}, {"usage", std::move(usage)}};
        if (cost) event["cost_usd"] = *cost;
        return event;
    }
    // Joins outcome, output, both token counts, cost and error with slashes. In SQL a NULL operand
    // makes the whole concatenation NULL, so cost and error are wrapped in IFNULL. A row without
    // an error ends in a slash, and the tests take an empty string to mean no row.
    std::string attestation(std::string_view id) {
        return scalar(fmt::format("SELECT outcome || '/' || output_json || '/' || input_tokens || '/' || output_tokens "
                                  "|| '/' || IFNULL(cost_usd, 'none') || '/' || IFNULL(error_message, '') FROM "
                                  "orchestration_agent_terminal_attestations WHERE session_id = '{}'",
                                  id));
    }
};

// Reserves and binds by hand, since armed() would mark the capture dispatched before the early
// delta could be sent.
TEST_F(TerminalStaging, TheTurnIsCapturedFromItsOwnEventsAndStagedBeforeDelivery) {
    Handle handle = reserve(kA);
    exec(fmt::format("UPDATE orchestration_step_attempts SET session_id = '{}', budget_admitted_at = 1 "
                     "WHERE node_id = 'plan'",
                     a));
    // Before the turn is armed nothing counts.
    EXPECT_EQ(send(kA, Json{{"type", "text_delta"}, {"text", "early "}}).kind, agents::StageAnswer::Kind::NotStaged);
    handle->with_capture([](OrchestrationAgentTurnCapture& c) { c.mark_dispatched(); });
    // The id is padded with spaces to show that it still finds the session. A delta whose text is
    // the number 5 adds nothing, so the message stays Hel, and allowed_warning does not count as a
    // failure.
    for (Json const& event : {Json{{"type", "text_delta"}, {"text", "Hel"}}, Json{{"type", "text_delta"}, {"text", 5}},
                              Json{{"type", "text_complete"}}, Json{{"type", "usage_update"},
                                                                   {"usage", {{"input_tokens", 4}, {"output_tokens", 2}}}},
                              Json{{"type", "rate_limit_warning"}, {"rate_limit_status", "allowed_warning"}}})
        EXPECT_EQ(send(" " + std::string(kA) + " ", event).kind, agents::StageAnswer::Kind::NotStaged);
    // Usage from the usage event counts when the end reports none.
    auto ended = send(kA, end(Json::object()));
    // NotStaged does not mean ignored here: the next check finds the row already written.
    EXPECT_EQ(ended.kind, agents::StageAnswer::Kind::NotStaged) << ended.error;
    EXPECT_EQ(attestation(kA), "succeeded/\"Hel\"/4/2/0.25/");
    // The exit that follows stages the same attestation again, as a replay.
    EXPECT_EQ(send(kA, Json{{"type", "process_exited"}, {"exit_code", 0}}).kind, agents::StageAnswer::Kind::NotStaged);
    EXPECT_EQ(attestation(kA), "succeeded/\"Hel\"/4/2/0.25/");
}

TEST_F(TerminalStaging, AnExitOrAFailureBeforeTheEndFailsTheTurn) {
    struct Case {
        std::string name;
        std::vector<Json> events;
        bool teardown;
        std::string expected;
    };
    // The exit events carry no token counts, so this report has to come first for those turns to
    // have usage to attest.
    Json const usage = {{"type", "usage_update"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}};
    // In the first case the exit settles the turn: the end() after it offers 12 and 3 tokens at
    // 0.25, yet the row keeps 5, 1 and 0.0. In the second the exit code is a string, so the
    // message shows no number, and the teardown makes the outcome cancelled. In the third the
    // quota rejection is remembered and leads the error, though the end itself says end_turn.
    std::vector<Case> const cases = {
        {"exit before the end",
         {usage, Json{{"type", "process_exited"}, {"exit_code", 137}}, end()},
         false,
         "failed/\"\"/5/1/0.0/Managed agent process exited (137) before successful completion"},
        {"exit during teardown",
         {usage, Json{{"type", "process_exited"}, {"exit_code", "x"}}},
         true,
         "cancelled/\"\"/5/1/0.0/Managed agent process exited before successful completion"},
        {"quota rejected, then a successful end",
         {Json{{"type", "rate_limit_warning"}, {"rate_limit_status", "rejected"}}, end()},
         false,
         "failed/\"\"/12/3/0.25/Managed agent quota was rejected before completion; Managed agent turn ended without "
         "an explicit successful terminal status (stop_reason=end_turn, terminal_reason=missing)"},
    };
    for (auto const& c : cases) {
        // Codex reports no cost, so an exit without one is still attested.
        Handle handle = armed(kA, "build");
        if (c.teardown) handle->mark_cancelled();
        for (Json const& event : c.events) {
            auto answer = send(kA, event);
            EXPECT_NE(answer.kind, agents::StageAnswer::Kind::Error) << c.name << ": " << answer.error;
        }
        EXPECT_EQ(attestation(kA), c.expected) << c.name;
        // The next case reserves the same id, so the registry entry is settled and the rows and
        // the attempt's session_id are cleared.
        registry->settle(a);
        exec("DELETE FROM orchestration_agent_terminal_attestations; DELETE FROM orchestration_managed_sessions; "
             "UPDATE orchestration_step_attempts SET session_id = NULL");
    }
}

TEST_F(TerminalStaging, CostProvenanceDecidesWhatCanBeAttested) {
    std::string const prefix = "Provider usage attestation unavailable after dispatch: ";
    struct Case {
        std::string name;
        std::string step;  ///< plan: Claude Code reports cost; build: Codex does not
        std::optional<double> cost;
        bool capped;
        std::string unattested;  ///< empty when the attestation is written
    };
    // A missing cost has two possible diagnostics. With a cap the cap text is given, even for
    // plan, whose agent also claims cost reports; without a cap plan is refused for that claim and
    // build is attested.
    std::vector<Case> const cases = {
        {"reported cost", "plan", 0.5, true, ""},
        {"omitted by a cost reporter", "plan", std::nullopt, false,
         prefix + "provider terminal omitted cost_usd despite claiming cost-reporting support"},
        {"omitted under a cost cap", "plan", std::nullopt, true,
         prefix + "provider terminal omitted cost_usd while the frozen run has maxCostUsd"},
        {"omitted by an agent without cost reports", "build", std::nullopt, false, ""},
        {"omitted by it under a cost cap", "build", std::nullopt, true,
         prefix + "provider terminal omitted cost_usd while the frozen run has maxCostUsd"},
    };
    for (auto const& c : cases) {
        // The cap stays in the run row from case to case, so it is removed as well as set: the
        // first case writes 5 and the second needs a run without it.
        exec(c.capped ? "UPDATE orchestration_runs SET budget_json = json_set(budget_json, '$.maxCostUsd', 5)"
                      : "UPDATE orchestration_runs SET budget_json = json_remove(budget_json, '$.maxCostUsd')");
        armed(kA, c.step);
        auto answer = send(kA, end(Json{{"input_tokens", 12}, {"output_tokens", 3}}, c.cost));
        if (c.unattested.empty()) {
            EXPECT_EQ(answer.kind, agents::StageAnswer::Kind::NotStaged) << c.name << ": " << answer.error;
            EXPECT_NE(attestation(kA), "") << c.name;
        } else {
            ASSERT_EQ(answer.kind, agents::StageAnswer::Kind::Staged) << c.name << ": " << answer.error;
            EXPECT_EQ(attestation(kA), "") << c.name;
            auto staged = stage_managed_agent_terminal_for_handoff(*state, a);
            ASSERT_TRUE(staged && staged->unattested) << c.name;
            EXPECT_EQ(staged->unattested->diagnostic, c.unattested) << c.name;
            EXPECT_TRUE(staged->staged);
        }
        registry->settle(a);
        exec("DELETE FROM orchestration_agent_terminal_attestations; DELETE FROM orchestration_managed_sessions; "
             "UPDATE orchestration_step_attempts SET session_id = NULL");
    }
}

TEST_F(TerminalStaging, NothingIsStagedForWhatIsNoEndedManagedTurn) {
    auto nothing = [&](std::string_view id) {
        auto staged = stage_managed_agent_terminal_for_handoff(*state, std::string(id));
        return staged ? (!staged->staged && !staged->unattested ? "nothing" : "staged") : staged.error();
    };
    EXPECT_EQ(nothing(kA), "nothing");  // not managed
    // A review session is managed but is not an agent turn, so neither the handoff nor a full end
    // event yields a terminal for it.
    reserve(kB, "plan", P::PrivateReview);
    EXPECT_EQ(nothing(kB), "nothing");
    EXPECT_EQ(send(kB, end()).kind, agents::StageAnswer::Kind::NotStaged);
    Handle turn = reserve(kA);
    EXPECT_EQ(send(kA, end()).kind, agents::StageAnswer::Kind::NotStaged);  // never armed
    EXPECT_EQ(nothing(kA), "nothing");
    EXPECT_EQ(refusal_of(stage_managed_agent_terminal_for_handoff(*state, "nope")),
              "Orchestration sessionId must be a valid UUID");

    // Teardown before the prompt was dispatched: cancelled with zero usage.
    exec(fmt::format("UPDATE orchestration_step_attempts SET session_id = '{}', budget_admitted_at = 1 WHERE "
                     "node_id = 'plan'",
                     a));
    // The end event sent earlier left no trace, since the turn was never armed. The handoff call
    // itself now makes the terminal from the cancellation, so the call that gave nothing before
    // gives staged.
    turn->mark_cancelled();
    EXPECT_EQ(nothing(kA), "staged");
    EXPECT_EQ(attestation(kA),
              "cancelled/\"\"/0/0/0.0/Managed agent turn was cancelled by orchestration teardown before a provider "
              "terminal envelope");
}

}  // namespace
}  // namespace ravel::orchestration_sessions
