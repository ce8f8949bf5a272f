// Budget rules of version-2 runs: admission against durable usage and active
// reservations, the effect budget of an admitted attempt, the proof that a
// limit is exhausted, the attempt limits and the reopen budget.
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "core/app_error.h"
#include "orchestration/rules/budget.h"
#include "orchestration/rules/digests.h"
#include "orchestration/rules/merge_completion.h"
#include "orchestration/rules/exhaustion.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/retry.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

// Holds the run in memory while the attempts live in the database. The rules under test take the
// run as an argument and read usage from the rows, so a test edits plan and budget on the object
// and usage through set().
class BudgetRulesTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        run.started_at = 1'000;
        // Frozen rates that make the estimates cost round numbers: the planner
        // reserves 1.0 for its 200 output tokens plus 0.001 per input token.
        node("plan")["executor"]["inputUsdPerMillionTokens"] = 1000;
        node("plan")["executor"]["outputUsdPerMillionTokens"] = 5000;
        node("build")["executor"]["inputUsdPerMillionTokens"] = 1000;
        node("build")["executor"]["outputUsdPerMillionTokens"] = 5000;
        node("review")["executor"]["inputUsdPerMillionTokens"] = 1000;
        node("review")["executor"]["outputUsdPerMillionTokens"] = 5000;
    }
    // Returns a reference into run.plan, so an edit through it changes what the rules see. An
    // unknown id throws, which ends the test instead of silently editing nothing.
    Json& node(std::string const& id) {
        for (Json& n : run.plan["nodes"])
            if (n["id"] == id) return n;
        throw std::runtime_error("no node " + id);
    }
    // The same budget for the run and its frozen plan.
    void budget(Json const& b) {
        // Both copies must agree, because the exhaustion proof refuses a run whose frozen plan
        // budget differs from its own.
        run.budget = b;
        run.plan["budget"] = b;
    }
    void set(std::string const& node_id, std::string const& assignments) {
        // The assignments go into the SQL as written and touch just the named columns. Later calls
        // for the same node therefore build on earlier ones: a status set once stays until reset()
        // or another call replaces it.
        exec(fmt::format("UPDATE orchestration_step_attempts SET {} WHERE run_id = '{}' AND node_id = '{}'",
                         assignments, run.id, node_id));
    }
    void reset() {
        // Undoes what earlier table cases set on usage, reservations, status and admission.
        // Session, branch and output are left alone, so a test that sets those must restore them
        // itself.
        exec(fmt::format("UPDATE orchestration_step_attempts SET status = 'pending', cost_usd = 0, cost_usd_known = 1, "
                         "input_tokens = 0, output_tokens = 0, reserved_cost_usd = 0, reserved_input_tokens = 0, "
                         "reserved_output_tokens = 0, budget_admitted_at = NULL WHERE run_id = '{}'",
                         run.id));
    }
    // Drops the refusal prefix so that expectations hold just the rule's own words; a message
    // without the prefix passes through unchanged.
    static std::string text(AppError const& e) {
        std::string const m = e.message();
        return m.starts_with(kRefused) ? m.substr(kRefused.size()) : m;
    }
    // Admits the node's latest attempt at the time; its recorded reservation
    // "cost/input/output", or the refusal.
    std::string admit(std::string const& node_id, std::int64_t at = 2'000) {
        // The reservation is read back inside the transaction that wrote it, since in_tx does not
        // keep the writes of its callback for later calls.
        auto r = in_tx([&](OrchestrationTx& tx) -> Result<std::string> {
            OrchestrationStepAttempt const step = TRY(read_step_tx(tx, run.id, node_id, std::nullopt));
            TRY_VOID(admit_v2_step_budget_tx(tx, run, step, at));
            auto stmt = *tx.prepare("SELECT reserved_cost_usd, reserved_input_tokens, reserved_output_tokens, "
                                    "budget_admitted_at FROM orchestration_step_attempts WHERE id = ?1");
            (void)stmt.bind(1, step.id);
            (void)stmt.step();
            return fmt::format("{}/{}/{} at {}", budget_number_text(stmt.column_double(0)), stmt.column_int64(1),
                               stmt.column_int64(2), stmt.column_int64(3));
        });
        if (r) return *r;
        // Backpressure is recognised by its error kind, not its wording. It means that active
        // reservations are in the way and may still end, whereas the other refusals rest on
        // durable usage or on the limits themselves.
        if (r.error().kind() == AppErrorKind::OrchestrationBudgetBackpressure) return "backpressure " + r.error().message();
        return text(r.error());
    }

    OrchestrationRun run;
};

TEST_F(BudgetRulesTest, AdmissionComparesDurableUsageAndItsReservationWithTheLimits) {
    // In rows, the first text is a node id and the second the assignments that set() applies to it
    // before the admission.
    struct Case {
        std::string name;
        Json budget;
        std::vector<std::pair<std::string, std::string>> rows;
        std::string node;
        std::string expected;
    };
    std::string const blocked = fmt::format(
        "backpressure Orchestration budget admission for {}/plan attempt 1 is temporarily blocked by active cost "
        "reservations",
        run.id);
    // The planner's reservation is 1000 input tokens at 0.001 plus 1.0 for output, so 2. With 8
    // spent it reaches 10 and passes; with 8.1 it needs 10.1 and fails. With 2 spent and 6.5
    // actively reserved the sum is 10.5, but 2 + 2 alone would fit, so the answer is backpressure.
    // Just the limited quantities are reserved, hence the zeros for tokens under a cost limit. The
    // 16.5 for build includes the review's 5 from the case after it.
    std::vector<Case> const cases = {
        {"no limits", Json::object(), {}, "plan", "0/0/0 at 2000"},
        {"equality is admitted", {{"maxCostUsd", 10}}, {{"docs", "status = 'failed', cost_usd = 8"}}, "plan",
         "2/0/0 at 2000"},
        {"above the limit", {{"maxCostUsd", 10}}, {{"docs", "status = 'failed', cost_usd = 8.1"}}, "plan",
         "V2 cost budget cannot admit node plan: durable usage plus its frozen reservation 10.1 exceeds 10"},
        {"active reservations push back",
         {{"maxCostUsd", 10}},
         {{"docs", "status = 'failed', cost_usd = 2"}, {"check", "status = 'running', reserved_cost_usd = 6.5"}},
         "plan", blocked},
        {"an ended reservation no longer counts",
         {{"maxCostUsd", 10}},
         {{"docs", "status = 'failed', cost_usd = 2"}, {"check", "status = 'failed', reserved_cost_usd = 6.5, cost_usd = 1"}},
         "plan", "2/0/0 at 2000"},
        {"an unknown failed cost blocks every admission", {{"maxCostUsd", 10}},
         {{"docs", "status = 'failed', cost_usd_known = 0"}}, "plan",
         "V2 cost budget cannot admit node plan because durable actual cost is unknown"},
        {"an unknown skipped cost does not", {{"maxCostUsd", 10}}, {{"docs", "status = 'skipped', cost_usd_known = 0"}},
         "plan", "2/0/0 at 2000"},
        {"input tokens", {{"maxInputTokens", 1500}}, {{"docs", "status = 'failed', input_tokens = 600"}}, "plan",
         "V2 input-token budget cannot admit node plan: durable usage plus its frozen reservation 1600 exceeds 1500"},
        {"output tokens push back", {{"maxOutputTokens", 1000}}, {{"docs", "status = 'running', reserved_output_tokens = 900"}},
         "plan",
         fmt::format("backpressure Orchestration budget admission for {}/plan attempt 1 is temporarily blocked by active "
                     "output_tokens reservations",
                     run.id)},
        {"a fractional token limit", {{"maxInputTokens", 1000.0}}, {}, "plan",
         "V2 budget.maxInputTokens exceeds the durable integer range"},
        {"a negative token limit", {{"maxOutputTokens", -1}}, {}, "plan",
         "V2 budget.maxOutputTokens exceeds the durable integer range"},
        {"a textual cost limit", {{"maxCostUsd", "10"}}, {}, "plan", "V2 budget.maxCostUsd is invalid"},
        {"a writer reserves for the review before its merge", {{"maxCostUsd", 100}}, {}, "build", "16.5/0/0 at 2000"},
        {"a review whose writer has not paid reserves its own", {{"maxCostUsd", 100}}, {}, "review", "5/0/0 at 2000"},
        {"before the deadline", {{"maxDurationMs", 60000}}, {}, "plan", "0/0/0 at 2000"},
    };
    for (Case const& c : cases) {
        // Without this, the usage set for one case would count against the limits of the next.
        reset();
        for (auto const& [row, assignments] : c.rows) set(row, assignments);
        budget(c.budget);
        EXPECT_EQ(admit(c.node), c.expected) << c.name;
    }

    reset();
    // The run started at 1,000, so the deadline is 61,000. The last millisecond before it is
    // admitted and the deadline itself is refused.
    budget({{"maxDurationMs", 60000}});
    EXPECT_EQ(admit("plan", 60'999), "0/0/0 at 60999");
    EXPECT_EQ(admit("plan", 61'000), "V2 duration budget cannot admit node plan because its backend deadline has elapsed");
}

TEST_F(BudgetRulesTest, NodeReservationsNeedOnlyTheEstimatesTheLimitsAsk) {
    // The flags say which limits exist, in the order cost, input tokens, output tokens. The first
    // call below sets just the second flag and gets 1000 input tokens with nothing else.
    auto reserve = [&](V2BudgetFlags flags) {
        auto r = v2_node_budget_reservation(node("plan"), flags);
        return r ? fmt::format("{}/{}/{}", budget_number_text(r->cost_usd), r->input_tokens, r->output_tokens)
                 : text(r.error());
    };
    // A missing output estimate is harmless while just input tokens are limited, but it stops an
    // output limit and also a cost limit, whose price depends on it.
    node("plan")["estimate"].erase("outputTokens");
    EXPECT_EQ(reserve({false, true, false}), "0/1000/0");
    EXPECT_EQ(reserve({false, false, true}), "V2 node plan has no durable non-negative outputTokens estimate");
    EXPECT_EQ(reserve({true, false, false}), "V2 node plan has no durable non-negative outputTokens estimate");
    node("plan")["estimate"]["outputTokens"] = 200;
    // The estimate is back, so the cost limit now fails on the missing rate.
    node("plan")["executor"].erase("outputUsdPerMillionTokens");
    EXPECT_EQ(reserve({true, false, false}), "V2 cost budget cannot admit node plan without a frozen output rate");
    // A node without an executor reserves nothing, even with all three limits on and no rates to
    // price it.
    node("plan")["executor"] = nullptr;
    EXPECT_EQ(reserve({true, true, true}), "0/0/0");
}

TEST_F(BudgetRulesTest, AnEffectNeedsItsAdmissionAndTheRunsDeadline) {
    budget({{"maxDurationMs", 60000}});
    // Optionally marks the attempt as admitted, then asks for permission to run the effect. The
    // result is the deadline, the words "no deadline", or the refusal.
    auto effect = [&](bool admitted, std::int64_t at) {
        auto r = in_tx([&](OrchestrationTx& tx) -> Result<std::optional<std::int64_t>> {
            if (admitted) {
                auto stmt = *tx.prepare("UPDATE orchestration_step_attempts SET budget_admitted_at = 1 WHERE "
                                        "node_id = 'check'");
                (void)stmt.run();
            }
            // Read after the update, so that the step object carries the admission the check looks
            // for.
            OrchestrationStepAttempt const step = TRY(read_step_tx(tx, run.id, "check", std::nullopt));
            return validate_v2_attempt_effect_budget_tx(tx, run, step, "command gate", at);
        });
        if (!r) return text(r.error());
        return *r ? std::to_string(**r) : std::string("no deadline");
    };
    EXPECT_EQ(effect(false, 2'000), "V2 command gate attempt 1 for check has no durable budget admission");
    // Success returns the deadline, 1,000 + 60,000, and not merely a yes. At that very time the
    // effect is already denied.
    EXPECT_EQ(effect(true, 60'999), "61000");
    EXPECT_EQ(effect(true, 61'000),
              fmt::format("V2 command gate denied because run {} reached its backend duration deadline", run.id));
    // A duration limit cannot be evaluated without a start time, so the check refuses instead of
    // treating the run as unlimited.
    run.started_at.reset();
    EXPECT_EQ(effect(true, 2'000), "V2 command gate has no durable duration-budget start time");
    // With no duration limit the missing start time no longer matters.
    budget(Json::object());
    EXPECT_EQ(effect(true, 2'000), "no deadline");
    // Admission is required even without limits. This also shows that the update from the call
    // before was not kept, as the attempt is unadmitted again.
    EXPECT_EQ(effect(false, 2'000), "V2 command gate attempt 1 for check has no durable budget admission");
}

TEST_F(BudgetRulesTest, ExhaustionIsProvenFromDurableUsageOrABlockedStep) {
    // Formats a proof as its error, the blocked step in brackets ("-" when there is none) and the
    // kind.
    auto prove = [&](std::string kind, std::optional<std::string> blocked = std::nullopt) {
        auto r = in_tx([&](OrchestrationTx& tx) {
            return prove_v2_budget_exhaustion_tx(tx, run, {run.id, kind, blocked}, 5'000);
        });
        if (!r) return text(r.error());
        return fmt::format("{} [{}] {}", r->error, r->blocked_step_id.value_or("-"), r->kind);
    };
    // The plan has seven steps. Seven against a limit of 7 is no exhaustion; against 6 it is, so
    // the step count must exceed its limit.
    budget({{"maxSteps", 7}});
    EXPECT_EQ(prove("max_steps"), "durable V2 max_steps value 7 does not exhaust limit 7");
    budget({{"maxSteps", 6}});
    EXPECT_EQ(prove("max_steps"), "Step budget exhausted (7 >/= 6) [-] max_steps");

    // Usage that just equals the cost limit proves nothing by itself, because a step that costs
    // nothing could still be admitted. The caller has to name the step that no longer fits.
    budget({{"maxCostUsd", 5}});
    set("docs", "status = 'failed', cost_usd = 5");
    EXPECT_EQ(prove(" cost "), "V2 cost admission exhaustion requires blockedStepId");
    // At these rates the planner reserves 200 output tokens at 2500 per million, which is 0.5, so
    // 5 + 0.5 exceeds the limit of 5. The spaces around kind and step id are trimmed.
    node("plan")["executor"]["inputUsdPerMillionTokens"] = 0;
    node("plan")["executor"]["outputUsdPerMillionTokens"] = 2500;
    EXPECT_EQ(prove(" cost ", " plan "), "Cost budget exhausted (5.5 >/= 5) [plan] cost");
    set("plan", "status = 'running'");
    // Usage is still 5, so the proof depends on the blocked step, and a step that is already
    // running cannot be one.
    EXPECT_EQ(prove("cost", "plan"), "V2 budget blocked step plan is running, not unscheduled");
    set("docs", "cost_usd = 5.25");
    // Usage of 5.25 is above the limit on its own. The proof now holds although plan is still
    // running, and the named step is reported all the same.
    EXPECT_EQ(prove("cost", "plan"), "Cost budget exhausted (5.25 >/= 5) [plan] cost");
    set("docs", "cost_usd_known = 0");
    // An unknown cost under a cost limit counts as exhaustion without a blocked step.
    EXPECT_EQ(prove("cost"), "Cost budget exhausted because durable actual cost is unknown [-] cost");

    // The refusal quotes the kind as it was passed in, spaces included.
    EXPECT_EQ(prove(" tokens "), "unsupported V2 budget exhaustion kind  tokens ");
    // Changes just the plan's copy, leaving the run's limit at 5, so the two budgets disagree.
    run.plan["budget"] = {{"maxCostUsd", 6}};
    EXPECT_EQ(prove("cost"), "frozen V2 plan budget differs from the durable run budget");
}

TEST_F(BudgetRulesTest, AttemptLimitsTakeTheSmallestPersistedLimit) {
    using Attempts = std::int64_t;
    // The limits come from the node's retry object, the plan's budget and the run's budget. The
    // attempt is the one that exists already; the check decides whether the next number may be
    // created.
    struct Case {
        std::string name;
        Json retry, plan_limit, run_limit;
        Attempts attempt;
        std::string expected;
    };
    // A null value stands for a key that is left out of the plan or budget.
    Json const none;
    std::string const invalid = "persisted plan.nodes[build].retry.maxAttempts must be a positive integer before retrying";
    // Attempt 2 under a limit of 3 allows attempt 3, while attempt 3 would need a fourth. With
    // limits 5, 2 and 4 the plan's 2 wins and attempt 3 is refused. A retry that is not an object
    // sets no limit, but an object with a malformed maxAttempts is an error. At the largest
    // attempt number the next one would overflow, so it is refused even with no limit set.
    std::vector<Case> const cases = {
        {"below the node limit", {{"maxAttempts", 3}}, none, none, 2, "ok"},
        {"at the node limit", {{"maxAttempts", 3}}, none, none, 3,
         "step build cannot create attempt 4; persisted retry limit is 3"},
        {"the plan's limit is smaller", {{"maxAttempts", 5}}, 2, 4, 2,
         "step build cannot create attempt 3; persisted retry limit is 2"},
        {"the run's limit is smaller", none, 4, 2, 2, "step build cannot create attempt 3; persisted retry limit is 2"},
        {"zero", {{"maxAttempts", 0}}, none, none, 1, invalid},
        {"negative", {{"maxAttempts", -1}}, none, none, 1, invalid},
        {"a fraction", {{"maxAttempts", 2.5}}, none, none, 1, invalid},
        {"a text", {{"maxAttempts", "3"}}, none, none, 1, invalid},
        {"a textual retry sets no limit", "often", none, none, 9, "ok"},
        {"an invalid run limit", none, none, 0, 1,
         "persisted run.budget.maxNodeAttempts must be a positive integer before retrying"},
        {"the last attempt number", none, none, none, std::numeric_limits<Attempts>::max(), "step build attempt overflow"},
    };
    for (Case const& c : cases) {
        // Works on a copy, so the keys erased and set below do not leak into the next case.
        OrchestrationRun r = run;
        Json* build = nullptr;
        for (Json& n : r.plan["nodes"])
            if (n["id"] == "build") build = &n;
        // Removes the retry and, further down, the budgets that came with the fixture's plan;
        // otherwise they could limit cases that mean to have none.
        build->erase("retry");
        if (!c.retry.is_null()) (*build)["retry"] = c.retry;
        r.plan["budget"] = Json::object();
        if (!c.plan_limit.is_null()) r.plan["budget"]["maxNodeAttempts"] = c.plan_limit;
        r.budget = Json::object();
        if (!c.run_limit.is_null()) r.budget["maxNodeAttempts"] = c.run_limit;
        OrchestrationStepAttempt step;
        step.node_id = "build";
        step.attempt = c.attempt;
        auto checked = ensure_retry_budget(r, step);
        EXPECT_EQ(checked ? "ok" : text(checked.error()), c.expected) << c.name;
    }
}

TEST_F(BudgetRulesTest, AReopenMustStillFitTheCostAndTokenLimits) {
    node("plan")["executor"]["inputUsdPerMillionTokens"] = 0;  // the planner reserves 1.0
    // Asks whether the planner's step could be attempted again on top of the usage already on the
    // rows.
    auto reopen = [&] {
        auto r = in_tx([&](OrchestrationTx& tx) { return ensure_v2_reopen_budget_allows_attempt_tx(tx, run, "plan"); });
        return r ? std::string("ok") : text(r.error());
    };
    // With 9 spent, the planner's 1.0 reaches exactly 10 and fits; with 9.5 it comes to 10.5 and
    // is refused.
    budget({{"maxCostUsd", 10}, {"maxInputTokens", 100000}});
    set("docs", "status = 'failed', cost_usd = 9");
    EXPECT_EQ(reopen(), "ok");
    set("docs", "cost_usd = 9.5");
    EXPECT_EQ(reopen(), "V2 step plan cannot be reopened because its frozen maxCostUsd budget would be exhausted (10.5 > 10)");
    set("docs", "cost_usd = 0, input_tokens = 99500");
    // The cost is back to 0, so the token limit alone decides: 99,500 used plus the estimated
    // 1,000 is 100,500.
    EXPECT_EQ(reopen(),
              "V2 step plan cannot be reopened because its frozen maxInputTokens budget would be exhausted (100500 > "
              "100000)");
    set("docs", "input_tokens = 0, cost_usd_known = 0");
    EXPECT_EQ(reopen(), "V2 terminal accounting has unknown cost under maxCostUsd and cannot be reopened");
    // Usage of docs is still unknown, but without a cost or token limit that does not block the
    // reopen.
    budget({{"maxDurationMs", 1}});
    // The executor must go before the rename, since node("plan") throws once the id has changed.
    node("plan").erase("executor");
    node("plan")["id"] = "renamed";  // the node is not even looked up
    EXPECT_EQ(reopen(), "ok");
}

TEST_F(BudgetRulesTest, AReviewItsWriterAlreadyPaidForReservesNothing) {
    // The limit is far above the costs here, so each admission passes and the tests see the
    // difference in the reserved amount alone.
    budget({{"maxCostUsd", 100}});
    // The writer merged s1 onto main at t1 from its closed session, and the
    // review of exactly that merge passed with its usage.
    exec(fmt::format(
        "INSERT INTO sessions (id, agent_id, name, project_path, status, created_at, was_open, model) VALUES "
        "('w', 'claude_code', 'writer', '/p', 'closed', 'now', 0, 'm1');"
        "INSERT INTO orchestration_agent_terminal_attestations (run_id, step_id, attempt, session_id, outcome, "
        "output_json, cost_usd, cost_usd_known, input_tokens, output_tokens, created_at) VALUES ('{0}', 'build', 1, "
        "'w', 'succeeded', '{{\"done\":true}}', 1.5, 1, 10, 20, 1);"
        "INSERT INTO orchestration_review_executions (execution_id, run_id, step_id, attempt, gate_id, session_id, "
        "source_sha, target_sha, target_branch, status, result_json, created_at) VALUES ('x', '{0}', 'build', 1, "
        "'review', 'r', 's1', 't1', 'main', 'completed', '{{\"success\":true,\"costUsd\":0.5,\"inputTokens\":2,"
        "\"outputTokens\":3}}', 1);"
        "INSERT INTO orchestration_merge_operations (operation_key, run_id, step_id, attempt, source_branch, "
        "target_branch, source_sha, target_sha, status, result_json, completed_at, created_at) VALUES ('{1}', '{0}', "
        "'build', 1, 'feat', 'main', 's1', 't1', 'completed', '{{}}', 2, 1);",
        run.id, merge_operation_key(run.id, "build", 1, "feat", "main", "s1", "t1")));
    set("build", "session_id = 'w', branch = 'feat'");
    // The writer's durable success is its authoritative completion.
    auto completion = in_tx([&](OrchestrationTx& tx) {
        return authoritative_writer_merge_completion_tx(tx, WriterMergeCompletionRequest{run.id, "build", "w", "s1",
                                                                                         "t1", "main", 1});
    });
    // Stops here on failure, because the update below copies the completion's values into the
    // writer's row.
    ASSERT_TRUE(completion) << completion.error().message();
    // The writer's attested 1.5 plus the review's 0.5: the completion already contains the price
    // of the review.
    EXPECT_EQ(completion->cost_usd, 2.0);
    set("build", fmt::format("status = 'succeeded', output_json = '{}', cost_usd = 2, input_tokens = {}, "
                             "output_tokens = {}",
                             dump_json(completion->output), completion->input_tokens, completion->output_tokens));
    // The review would reserve 5 by itself. It reserves 0 because the writer's row matches the
    // completion that includes it.
    EXPECT_EQ(admit("review"), "0/0/0 at 2000");
    // A writer row that differs from its completion has not paid.
    set("build", "output_tokens = output_tokens + 1");
    EXPECT_EQ(admit("review"), "5/0/0 at 2000");
    set("build", "output_tokens = output_tokens - 1, session_id = NULL");
    // The token count is right again, but without its session the writer's row cannot be tied to
    // the completion, so the review pays for itself.
    EXPECT_EQ(admit("review"), "5/0/0 at 2000");
    set("build", "session_id = 'w'");
    // The review result loses its token counts while the writer's row stays as it was. A passed
    // review without full usage is no proof of payment, so the reservation is 5 again.
    exec("UPDATE orchestration_review_executions SET result_json = '{\"success\":true,\"costUsd\":0.5}'");
    EXPECT_EQ(admit("review"), "5/0/0 at 2000");
}

}  // namespace
}  // namespace ravel::orchestration::test
