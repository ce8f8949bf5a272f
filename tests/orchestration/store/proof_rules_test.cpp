// The success side of version-2 runs: the one-time completion authority, the
// staged agent terminal read, the gate verdicts bound to a writer's merge,
// merge barriers, the proof-only completion, dependency readiness and the
// replay comparison; and the run journal's own primitives.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "orchestration/frozen_plan.h"
#include "orchestration/rules/attestations.h"
#include "orchestration/rules/digests.h"
#include "orchestration/rules/gate_proofs.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/retry.h"
#include "orchestration/rules/run_success.h"
#include "orchestration/rules/success.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

// Gives the rules two sources: run, the copy in memory that holds the plan, and the stored rows,
// which the helpers change by SQL. A test edits run.plan when a rule should see another plan, and
// the stored plan stays as it was. Attempts, approvals, merges and executions have to be written
// to the store, because the rules look them up through the transaction.
class ProofRulesTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
    }
    // Expected refusals compared through this stand without the kRefused prefix. The raw message()
    // of a refusal carries it, so the two forms must not be mixed in one comparison.
    static std::string text(AppError const& e) { return refused_text(e); }
    void set(std::string const& node, std::string const& assignments) { set_attempts(run.id, node, assignments); }
    // Runs f in a transaction that is committed.
    template <class F>
    void committed(F f) {
        // The guard is declared before the transaction and so outlives it. If f fails, the ASSERT
        // returns from this helper before the commit and nothing is kept.
        auto guard = db->lock();
        auto transaction = StoreTransaction::begin(guard->conn(), "Begin test failed");
        ASSERT_TRUE(transaction);
        auto done = f(transaction->tx());
        ASSERT_TRUE(done) << done.error().message();
        ASSERT_TRUE(transaction->commit("Commit test failed"));
    }
    // A read-only agent task that succeeded with its backend completion proof.
    void agent_succeeded(std::string const& node) {
        set(node, "status = 'succeeded', session_id = 'sess-" + node + "', output_json = '{\"summary\":\"ok\"}'");
        // The attempt row must be updated first: the step is read back here, and the binding is
        // computed from that row and its session id. Changing the session afterwards would leave
        // the event with a binding for another session. The last argument, 1, is the time of the
        // event.
        committed([&](OrchestrationTx& tx) -> Result<OrchestrationEvent> {
            auto step = TRY(read_step_tx(tx, run.id, node, std::nullopt));
            auto binding = TRY(v2_agent_completion_binding(run.id, step, *step.session_id));
            Json payload = {{"attempt", 1}, {"attemptId", step.id}, {"sessionId", *step.session_id},
                            {"binding", std::move(binding)}};
            return append_event_tx(tx, run.id, node, "step.agent_completed", payload, 1);
        });
    }
    // A writer whose attempt 1 merged its branch at the target commit.
    void writer_merged(std::string const& writer, std::string const& target_sha = "t1") {
        set(writer, "status = 'succeeded', session_id = 'sess-" + writer + "', branch = 'feat-" + writer + "'");
        // The operation key is built from the same run, writer, attempt, branches and commits that
        // the columns hold, so both must change together. The source commit is fixed at s1, which
        // is why the grants and reviews for a merged writer name s1 too. The doubled braces come
        // out of fmt as an empty JSON object.
        exec(fmt::format("INSERT INTO orchestration_merge_operations (operation_key, run_id, step_id, attempt, "
                         "source_branch, target_branch, source_sha, target_sha, status, result_json, completed_at, "
                         "created_at) VALUES ('{}', '{}', '{}', 1, 'feat-{}', 'main', 's1', '{}', 'completed', '{{}}', "
                         "2, 1)",
                         merge_operation_key(run.id, writer, 1, "feat-" + writer, "main", "s1", target_sha), run.id,
                         writer, writer, target_sha));
    }
    // Stores an approved tool grant for attempt 1 and returns its id, which execution() needs to
    // tie a command run to it. The step is the one that holds the grant: the writer when a gate
    // vouches for one, or the gate itself when it stands alone.
    std::string grant(std::string const& step, std::string const& gate, std::string const& snapshot,
                      std::string const& command, int timeout) {
        std::string const id = fmt::format("grant-{}", ++rows);
        exec(fmt::format("INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, binding_key, "
                         "snapshot_sha, command, cwd, timeout_ms, prompt, status, requested_at) VALUES ('{}', '{}', "
                         "'{}', 1, 'tool', '{}', '{}', '{}', '/w', {}, 'p', 'approved', 1)",
                         id, run.id, step, gate, snapshot, command, timeout));
        return id;
    }
    // The request hash and execution id are derived from the grant id, so a second execution for
    // one grant repeats them; a test that wants another result deletes the old row first. The
    // binding key is fixed, so this serves only the gate named check.
    void execution(std::string const& grant_id, std::string const& step, std::string const& status,
                   std::string const& result) {
        exec(fmt::format("INSERT INTO orchestration_command_executions (request_hash, approval_id, run_id, step_id, "
                         "attempt, binding_key, execution_id, status, result_json, created_at) VALUES ('h-{0}', '{0}', "
                         "'{1}', '{2}', 1, 'check', 'e-{0}', '{3}', '{4}', 1)",
                         grant_id, run.id, step, status, result));
    }
    // Runs a rule on the step read without a given attempt number and flattens the outcome to one
    // text, the JSON on success or the refusal otherwise. Tests can then compare both with the
    // same EXPECT_EQ.
    template <class F>
    std::string output(std::string const& node, F rule) {
        auto r = in_tx([&](OrchestrationTx& tx) -> Result<Json> {
            auto step = TRY(read_step_tx(tx, run.id, node, std::nullopt));
            return rule(tx, step);
        });
        return r ? dump_json(*r) : text(r.error());
    }
    // Returns a reference into run.plan, so erasing an edge changes what the rules see on their
    // next call. These edges decide which writer a gate vouches for and what lies upstream of a
    // barrier.
    Json& authored_edges() { return run.plan["definitionSnapshot"]["edges"]; }

    OrchestrationRun run;
    // Numbers the grants so that each gets an id of its own, even after earlier rows were deleted.
    int rows = 0;
};

// An authority is needed only where a version-2 step is to succeed. The first two cases pass
// without one, because the run is not version 2 or the target is Failed.
TEST(CompletionAuthority, OnlyTheExactAttemptConsumesIt) {
    OrchestrationStepAttempt step;
    step.node_id = "plan";
    step.attempt = 2;
    using S = OrchestrationStepStatus;
    V2StepCompletionAuthority const exact{"run", "plan", 2};
    std::string const mismatch =
        "Database error: Apply V2 terminal step transition failed: backend completion authority does not match the "
        "exact step attempt";
    struct Case {
        bool v2;
        S target;
        std::optional<V2StepCompletionAuthority> authority;
        std::string expected;
    };
    // Each of the three mismatches differs from the exact authority in a single field: attempt 3
    // instead of 2, another step, another run. A check that left out one of the fields would let
    // its case through. A missing authority has a message of its own.
    for (Case const& c : std::vector<Case>{
             {false, S::Succeeded, std::nullopt, "ok"},
             {true, S::Failed, std::nullopt, "ok"},
             {true, S::Succeeded, exact, "ok"},
             {true, S::Succeeded, std::nullopt,
              "Database error: Apply V2 terminal step transition failed: backend completion authority was not minted"},
             {true, S::Succeeded, V2StepCompletionAuthority{"run", "plan", 3}, mismatch},
             {true, S::Succeeded, V2StepCompletionAuthority{"run", "build", 2}, mismatch},
             {true, S::Succeeded, V2StepCompletionAuthority{"other", "plan", 2}, mismatch},
         }) {
        auto r = consume_v2_step_completion_authority(c.v2, c.target, "run", step, c.authority);
        EXPECT_EQ(r ? "ok" : r.error().message(), c.expected);
    }
}

// A repeated success request may leave fields out, and those are not compared. What it does give
// has to agree with the stored attempt, otherwise the request is not a replay of that success.
TEST(SuccessReplay, EveryGivenFieldMustEqualTheStoredSuccess) {
    OrchestrationStepAttempt stored;
    stored.session_id = "s";
    stored.output = Json::parse(R"({"a":1})");
    stored.cost_usd = 0.5;
    stored.input_tokens = 3;
    stored.output_tokens = 4;
    auto input = [] { return TransitionOrchestrationStepInput{}; };
    struct Case {
        std::string name;
        std::function<void(TransitionOrchestrationStepInput&)> change;
        bool matches;
    };
    // The equal case leaves output_tokens out and still matches, although 4 is stored. NaN equals
    // nothing, itself included, so a NaN cost can never count as a replay. An error is refused
    // because the stored success has none.
    std::vector<Case> const cases = {
        {"nothing given", [](auto&) {}, true},
        {"equal values",
         [](auto& in) {
             in.session_id = "s";
             in.output = Json::parse(R"({"a":1})");
             in.cost_usd = 0.5;
             in.input_tokens = 3;
         },
         true},
        {"another output", [](auto& in) { in.output = Json::parse(R"({"a":2})"); }, false},
        {"another cost", [](auto& in) { in.cost_usd = 0.25; }, false},
        {"a NaN cost", [](auto& in) { in.cost_usd = std::nan(""); }, false},
        {"other tokens", [](auto& in) { in.output_tokens = 5; }, false},
        {"any error", [](auto& in) { in.error = "x"; }, false},
        {"a branch the attempt lacks", [](auto& in) { in.branch = "feat"; }, false},
    };
    for (Case const& c : cases) {
        auto in = input();
        c.change(in);
        EXPECT_EQ(v2_success_replay_matches(stored, in), c.matches) << c.name;
    }
    // An unknown cost is not a cost of zero: with the stored value reset, a given 0.0 must not
    // match.
    stored.cost_usd.reset();
    auto in = input();
    in.cost_usd = 0.0;
    EXPECT_FALSE(v2_success_replay_matches(stored, in)) << "an unknown stored cost";
}

TEST_F(ProofRulesTest, StagedTerminalsAreValidatedOnEveryRead) {
    // Folds the three possible outcomes into one text: the error message, "none" when no proof is
    // found, or the decoded fields. A missing diagnostic shows as "-" and a missing cost as
    // "unknown", which keeps an absent value apart from an empty text or a zero.
    auto read = [&](std::optional<std::string_view> session) {
        auto r = in_tx([&](OrchestrationTx& tx) {
            return read_agent_terminal_attestation_tx(tx, run.id, "plan", 1, session);
        });
        if (!r) return r.error().message();
        if (!*r) return std::string("none");
        return fmt::format("{}|{}|{}|{}", as_str((*r)->outcome), (*r)->error_message.value_or("-"),
                           (*r)->cost_usd ? fmt::format("{}", *(*r)->cost_usd) : "unknown", (*r)->input_tokens);
    };
    struct Case {
        std::string name;
        std::string outcome, output, error;
        std::string cost, known, input;
        std::string expected;
    };
    std::string const invalid = "Database error: Validate V2 agent terminal proof failed: ";
    // The known flag wins over the stored number, so 0.5 with flag 0 reads as unknown. fmt prints
    // a negative zero as -0, so the expected 0 shows that the sign is gone. The capital outcome is
    // reported although its output is no JSON either, so the outcome is decoded first. For a
    // success the mere presence of an error counts, even an empty one. A diagnostic is judged
    // blank by its trimmed text but returned with its spaces.
    std::vector<Case> const cases = {
        {"a success", "succeeded", "{}", "NULL", "0.5", "1", "3", "succeeded|-|0.5|3"},
        {"an unknown cost", "succeeded", "{}", "NULL", "0.5", "0", "3", "succeeded|-|unknown|3"},
        {"negative zero", "succeeded", "{}", "NULL", "-0.0", "1", "3", "succeeded|-|0|3"},
        {"a capital outcome", "Failed", "nope", "'x'", "0", "1", "0",
         "Database error: Decode V2 agent terminal proof failed: stored outcome is invalid"},
        {"negative tokens", "succeeded", "{}", "NULL", "0", "1", "-1", invalid + "stored usage is not finite and non-negative"},
        {"a success with an empty error", "succeeded", "{}", "''", "0", "1", "0", invalid + "successful terminal carries an error"},
        {"a blank diagnostic", "cancelled", "{}", "'   '", "0", "1", "0", invalid + "negative terminal has no diagnostic"},
        {"a padded diagnostic", "cancelled", "{}", "'  stopped  '", "0", "1", "0", "cancelled|  stopped  |0|0"},
    };
    EXPECT_EQ(read(std::nullopt), "none");
    for (Case const& c : cases) {
        exec("PRAGMA ignore_check_constraints = ON; DELETE FROM orchestration_agent_terminal_attestations;");
        // The error is put in without quotes around it, so a case can give either NULL or a quoted
        // text. The cost, flag and token values are likewise plain SQL.
        exec(fmt::format("INSERT INTO orchestration_agent_terminal_attestations (run_id, step_id, attempt, session_id, "
                         "outcome, output_json, error_message, cost_usd, cost_usd_known, input_tokens, output_tokens, "
                         "created_at) VALUES ('{}', 'plan', 1, 'sess', '{}', '{}', {}, {}, {}, {}, 0, 1); "
                         "PRAGMA ignore_check_constraints = OFF;",
                         run.id, c.outcome, c.output, c.error, c.cost, c.known, c.input));
        EXPECT_EQ(read("sess"), c.expected) << c.name;
        // Another session gets "none" even where the stored row is invalid, so a row of a
        // different session is passed over without raising its validation error.
        EXPECT_EQ(read("another"), "none") << c.name;
    }
}

// Walks the checks in the order the rules make them: the writer must be complete, then a matching
// grant must exist, then an execution, and last its result must pass. Each step repairs just the
// point that the previous refusal named, so moving one would change the expected message.
TEST_F(ProofRulesTest, GateVerdictsAreBoundToTheWritersMerge) {
    auto command = [&] {
        return output("check", [&](OrchestrationTx& tx, OrchestrationStepAttempt const& step) -> Result<Json> {
            return command_gate_completion_output_tx(tx, run, step, *TRY(orchestration_plan_node(run.plan, "check")));
        });
    };
    auto review = [&] {
        return output("review", [&](OrchestrationTx& tx, OrchestrationStepAttempt const& step) {
            return review_gate_completion_output_tx(tx, run, step);
        });
    };
    set("docs", "status = 'running'");
    EXPECT_EQ(command(), "command gate check cannot reuse incomplete writer docs");
    writer_merged("docs");
    EXPECT_EQ(command(), "merge fence requires an approved exact command grant for gate check");
    // The trailing space is the only difference from the frozen command, so the comparison is
    // exact and does not trim.
    std::string const padded = grant("docs", "check", "s1", "make test ", 600000);
    EXPECT_EQ(command(), "approved command grant for gate check differs from the frozen plan");
    exec("DELETE FROM orchestration_approvals");
    // One millisecond more than the frozen 600000 is enough for a refusal: a grant for a longer
    // run does not cover the planned one.
    std::string const other_timeout = grant("docs", "check", "s1", "make test", 600001);
    EXPECT_EQ(command(), "approved command grant for gate check differs from the frozen plan");
    exec("DELETE FROM orchestration_approvals");
    std::string const exact = grant("docs", "check", "s1", "make test", 600000);
    EXPECT_EQ(command(), "merge fence requires a durable command execution for gate check");
    struct Case {
        std::string status, result, expected;
    };
    // A completed status is not enough; the result itself must say it passed. Success has to be
    // the boolean true, so the text "true" is refused. A timedOut of true overrides the success,
    // while the text "yes" is not the boolean and does not block it. The passing result is handed
    // on unchanged.
    for (Case const& c : std::vector<Case>{
             {"failed", R"({"success":false})", "command gate check is failed, not completed"},
             {"completed", R"({"success":true,"timedOut":true})", "command gate check did not produce a passing durable result"},
             {"completed", R"({"success":"true"})", "command gate check did not produce a passing durable result"},
             {"completed", R"({"success":true,"timedOut":"yes"})", R"({"success":true,"timedOut":"yes"})"},
         }) {
        exec("DELETE FROM orchestration_command_executions");
        execution(exact, "docs", c.status, c.result);
        EXPECT_EQ(command(), c.expected) << c.result;
    }

    set("build", "status = 'running'");
    EXPECT_EQ(review(), "review gate review cannot reuse incomplete writer build");
    writer_merged("build", "t2");
    // Stores a completed review of the writer build with source s1. The target commit also goes
    // into the ids, so reviews of two targets can stand side by side.
    auto reviewed = [&](std::string const& target, std::string const& result) {
        exec(fmt::format("INSERT INTO orchestration_review_executions (execution_id, run_id, step_id, attempt, gate_id, "
                         "session_id, source_sha, target_sha, target_branch, status, result_json, created_at) VALUES "
                         "('x-{0}', '{1}', 'build', 1, 'review', 'rs-{0}', 's1', '{0}', 'main', 'completed', '{2}', 1)",
                         target, run.id, result));
    };
    // The writer was merged at t2, so a passing review against t1 proves nothing, even though its
    // source commit is the same. The later review against t2 is accepted while the t1 row is still
    // there.
    reviewed("t1", R"({"success":true})");
    EXPECT_EQ(review(), "merge fence requires a backend-attested review execution for gate review");
    reviewed("t2", R"({"success":true,"costUsd":0})");
    EXPECT_EQ(review(), R"({"success":true,"costUsd":0})");
}

TEST_F(ProofRulesTest, AStandaloneCommandGateTakesItsFirstPassingApprovedSnapshot) {
    // Without the edge from its writer the gate vouches for nobody.
    Json& edges = authored_edges();
    // Erasing moves the next edge into slot i, and i-- makes the loop visit that slot again. At
    // slot 0 the unsigned index wraps to its largest value and the following ++i brings it back to
    // 0, which is well defined.
    for (std::size_t i = 0; i < edges.size(); ++i)
        if (edges[i]["to"] == "check") edges.erase(i--);
    auto command = [&] {
        return output("check", [&](OrchestrationTx& tx, OrchestrationStepAttempt const& step) -> Result<Json> {
            return command_gate_completion_output_tx(tx, run, step, *TRY(orchestration_plan_node(run.plan, "check")));
        });
    };
    EXPECT_EQ(command(), "command gate check attempt 1 has no passing backend command proof");
    // Here the grant and the execution belong to the gate's own attempt and not to a writer. The
    // failed run on snapshot a leaves the gate without a proof, and the passing one on snapshot b
    // then supplies it although the failed row remains.
    execution(grant("check", "check", "a", "make test", 600000), "check", "failed", R"({"success":false})");
    EXPECT_EQ(command(), "command gate check attempt 1 has no passing backend command proof");
    execution(grant("check", "check", "b", "make test", 600000), "check", "completed", R"({"success":true,"n":2})");
    EXPECT_EQ(command(), R"({"success":true,"n":2})");
}

TEST_F(ProofRulesTest, MergeBarriersProveEveryUpstreamNodeAndCompleteWithZeroUsage) {
    auto barrier = [&] {
        return output("ship", [&](OrchestrationTx& tx, OrchestrationStepAttempt const& step) -> Result<Json> {
            // A barrier runs no agent, so its usage is a known zero and not an unknown cost, and
            // it has no session. These checks run only when the proof succeeds; before that TRY
            // returns the refusal.
            auto completion = TRY(canonical_v2_proven_step_completion_tx(tx, run, step));
            EXPECT_EQ(completion.cost_usd, 0.0);
            EXPECT_EQ(completion.input_tokens, 0);
            EXPECT_FALSE(completion.session_id);
            return *completion.output;
        });
    };
    // Both approve and plan are still open at this point, and the refusal names approve, the
    // direct dependency. The steps below settle one node at a time, and each message shows how far
    // the proof has come.
    EXPECT_EQ(barrier(), "merge barrier ship has incomplete ancestor approve (pending)");
    set("approve", "status = 'skipped'");
    EXPECT_EQ(barrier(), "V2 node approve has no explicit frozen policy authorizing skip");
    set("approve", "status = 'succeeded'");
    EXPECT_EQ(barrier(), "approval gate approve attempt 1 has no approved native decision");
    // A succeeded status on the gate was not enough by itself; this row supplies the approved
    // decision for the same attempt.
    exec(fmt::format("INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, binding_key, prompt, "
                     "status, requested_at) VALUES ('ok', '{}', 'approve', 1, 'step', 'approve', 'p', 'approved', 1)",
                     run.id));
    // The proof goes on above the gate.
    EXPECT_EQ(barrier(), "merge barrier ship has incomplete ancestor plan (pending)");
    agent_succeeded("plan");
    // Only the direct dependency is listed in the output. The node plan had to be proven as well
    // but does not appear.
    EXPECT_EQ(barrier(), R"({"kind":"merge_barrier","node":"ship","dependencies":[{"node":"approve","attempt":1,)"
                         R"("status":"succeeded"}]})");

    Json& edges = authored_edges();
    // With no edge leading to it, the barrier has nothing to prove and is refused instead of
    // passing on an empty set of dependencies.
    for (std::size_t i = 0; i < edges.size(); ++i)
        if (edges[i]["to"] == "ship") edges.erase(i--);
    EXPECT_EQ(barrier(), "merge barrier ship has no frozen upstream authority");
}

TEST_F(ProofRulesTest, SuccessIsAuthorizedOnlyForProvenNonWriters) {
    // Three outcomes are kept apart: a refusal as text, an authority as step and attempt, and
    // "none" for a run that needs no authority.
    auto authorize = [&](std::string const& node) {
        auto r = in_tx([&](OrchestrationTx& tx) -> Result<std::optional<V2StepCompletionAuthority>> {
            auto step = TRY(read_step_tx(tx, run.id, node, std::nullopt));
            return authorize_v2_proven_step_success_tx(tx, run, step);
        });
        if (!r) return text(r.error());
        return *r ? fmt::format("{} {}", (*r)->step_id, (*r)->attempt) : std::string("none");
    };
    set("build", "status = 'merging'");
    // A status of merging alone proves nothing. After writer_merged the completed merge operation
    // is stored, and the same call mints an authority for attempt 1.
    EXPECT_EQ(authorize("build"), "V2 writer build may succeed only inside the backend merge fence");
    writer_merged("build");
    EXPECT_EQ(authorize("build"), "build 1");
    EXPECT_EQ(authorize("plan"), "V2 agent task plan attempt 1 has no backend-owned session binding");
    agent_succeeded("plan");
    EXPECT_EQ(authorize("plan"), "plan 1");
    // Version 1 gives no authority and no error, since its steps succeed without one. The text "2"
    // is not the number 2 and is refused instead of being taken for either version.
    run.plan["schemaVersion"] = 1;
    EXPECT_EQ(authorize("plan"), "none");
    run.plan["schemaVersion"] = "2";
    EXPECT_EQ(authorize("plan"), "unsupported frozen orchestration schemaVersion \"2\"");
}

TEST_F(ProofRulesTest, DependenciesMustBeProvenOrSkippedWithAuthority) {
    auto ready = [&](std::string const& node) {
        auto r = in_tx([&](OrchestrationTx& tx) { return validate_v2_step_dependencies_ready_tx(tx, run, node); });
        return r ? std::string("ready") : text(r.error());
    };
    // The pointer leads into run.plan, so the edits below reach the rule directly. It stays valid
    // because the node array is not resized afterwards; adding or removing a node would break it.
    Json* build = nullptr;
    for (Json& n : run.plan["nodes"])
        if (n["id"] == "build") build = &n;
    ASSERT_TRUE(build);
    (*build)["dependencies"] = Json::array({"plan"});
    set("plan", "status = 'cancelled'");
    // A dependency in a finished state other than success does not release the node. After that
    // the status succeeded is still refused until agent_succeeded stores the session and the
    // matching completion event.
    EXPECT_EQ(ready("build"), "V2 node build is not ready because dependency plan is cancelled");
    set("plan", "status = 'succeeded'");
    EXPECT_EQ(ready("build"), "V2 agent task plan attempt 1 has no backend-owned session binding");
    agent_succeeded("plan");
    EXPECT_EQ(ready("build"), "ready");
    // The plan node is proven by now, so the remaining refusals come from the shape of the list.
    // An empty list is ready at once, while the bare text "plan" is refused even though it names a
    // proven node.
    for (auto const& [value, expected] : std::vector<std::pair<Json, std::string>>{
             {Json::array(), "ready"},
             {"plan", "V2 node build has no dependency list"},
             {Json::array({7}), "V2 node build has an invalid dependency id"}}) {
        (*build)["dependencies"] = value;
        EXPECT_EQ(ready("build"), expected);
    }
    // A missing list is not read as an empty one: the first is refused and the second is ready.
    build->erase("dependencies");
    EXPECT_EQ(ready("build"), "V2 node build has no dependency list");
}

TEST_F(ProofRulesTest, TheJournalNumbersEventsWithoutGapsAndRefusesBlankTypes) {
    // Without keep, the transaction is dropped uncommitted when the lambda returns, and the append
    // is undone with it.
    auto append = [&](std::string const& type, std::string const& run_id, bool keep) {
        auto guard = db->lock();
        auto transaction = StoreTransaction::begin(guard->conn(), "Begin test failed");
        auto event = append_event_tx(transaction->tx(), run_id, std::nullopt, type, Json::object(), 77);
        if (event && keep) EXPECT_TRUE(transaction->commit("Commit test failed"));
        return event ? fmt::format("{} {}", event->seq, event->event_type) : text(event.error());
    };
    // The run row holds the last number given out. If it stood at 3, first would be 4, and after
    // the rollback the next append would get 4 again and leave no gap.
    std::int64_t const first = std::stoll(scalar(fmt::format("SELECT last_event_seq FROM orchestration_runs WHERE id = '{}'", run.id))) + 1;
    // A rolled back append gives its number back.
    EXPECT_EQ(append("custom.a", run.id, false), fmt::format("{} custom.a", first));
    // The type keeps its spaces, which is why two of them follow the number. Trimming serves only
    // to recognise a blank type, as the refusal below shows.
    EXPECT_EQ(append(" custom.b ", run.id, true), fmt::format("{}  custom.b ", first));
    EXPECT_EQ(scalar(fmt::format("SELECT updated_at FROM orchestration_runs WHERE id = '{}'", run.id)), "77");
    EXPECT_EQ(append("   ", run.id, true), "eventType must not be empty");
    EXPECT_EQ(append("custom.c", "nope", true), "run nope does not exist");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_events WHERE run_id = 'nope'"), "0");

    auto step = in_tx([&](OrchestrationTx& tx) { return read_step_tx(tx, run.id, "plan", 4); });
    EXPECT_EQ(text(step.error()), fmt::format("step plan attempt 4 does not exist in run {}", run.id));

    // A lost project key (only an ended run can lose it) is restored from
    // the project path and kept.
    exec("UPDATE orchestration_runs SET status = 'failed', project_key = '  '");
    auto key = in_tx([&](OrchestrationTx& tx) -> Result<std::string> {
        std::string const restored = TRY(ensure_run_project_key_tx(tx, run));
        // Reads the key back inside the same transaction, so the check covers what was stored and
        // not just what was returned.
        auto stmt = *tx.prepare("SELECT project_key FROM orchestration_runs WHERE id = ?1");
        (void)stmt.bind(1, run.id);
        (void)stmt.step();
        EXPECT_EQ(stmt.column_text(0), restored);
        return restored;
    });
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_FALSE(key->empty());
}

TEST_F(ProofRulesTest, TheSucceededStepWriterKeepsWhatTheInputLeavesOpen) {
    set("plan", "status = 'running', session_id = 'stored', output_json = '{\"kept\":1}', input_tokens = 9, "
                "cost_usd = 2");
    // The rule runs under in_tx, which keeps nothing, so each call starts from the same stored
    // row. That is why the second success again reports a change from running. The attempt number
    // shapes the authority, and leaving it out would pass none.
    auto apply = [&](TransitionOrchestrationStepInput in, std::optional<std::int64_t> authority_attempt) {
        return in_tx([&](OrchestrationTx& tx) -> Result<std::string> {
            auto step = TRY(read_step_tx(tx, run.id, "plan", std::nullopt));
            std::optional<V2StepCompletionAuthority> authority;
            if (authority_attempt) authority = V2StepCompletionAuthority{run.id, "plan", *authority_attempt};
            auto [updated, event] = TRY(apply_v2_succeeded_step_tx(tx, run, step, in, authority, "t.x", 9));
            return fmt::format("{} {} {} {}/{} {}", dump_json(updated.output), updated.session_id.value_or("-"),
                               updated.cost_usd ? fmt::format("{}", *updated.cost_usd) : "unknown",
                               updated.input_tokens, updated.output_tokens, dump_json(event.payload));
        });
    };
    auto result = [](Result<std::string> const& r) { return r ? *r : r.error().message(); };
    TransitionOrchestrationStepInput in;
    in.status = OrchestrationStepStatus::Succeeded;
    // The stored output, session and 9 input tokens survive when the input gives none. The cost
    // does not: the stored 2 becomes unknown, so a caller has to state the cost with the success.
    EXPECT_EQ(result(apply(in, 1)),
              R"({"kept":1} stored unknown 9/0 {"attempt":1,"from":"running","to":"succeeded","sessionId":"stored",)"
              R"("error":null,"trigger":"t.x"})");
    in.session_id = "given";
    in.cost_usd = 0.5;
    in.output_tokens = 4;
    // Given values replace the stored ones field by field: session, cost and output tokens change,
    // while the output and the 9 input tokens stay.
    EXPECT_EQ(result(apply(in, 1)),
              R"({"kept":1} given 0.5 9/4 {"attempt":1,"from":"running","to":"succeeded","sessionId":"given",)"
              R"("error":null,"trigger":"t.x"})");
    EXPECT_EQ(result(apply(in, 2)), "Database error: Apply V2 terminal step transition failed: backend completion "
                                    "authority does not match the exact step attempt");
    // Even the exact authority does not help here, since this writer takes no target but success.
    in.status = OrchestrationStepStatus::Failed;
    EXPECT_EQ(result(apply(in, 1)), "Database error: Apply V2 terminal step transition failed: backend completion "
                                    "endpoint received a non-success target");
    in.status = OrchestrationStepStatus::Succeeded;
    set("plan", "status = 'pending'");
    // The allowed transitions are checked against the stored status, so a step that never ran
    // cannot be completed directly.
    EXPECT_EQ(result(apply(in, 1)), std::string(kRefused) + "step status cannot transition from pending to succeeded");
}

TEST(UnattestedUsageMarker, WrapsOnceAndIsRecognisedOnlyAtTheStart) {
    std::string const prefix = "Provider usage attestation unavailable after dispatch:";
    std::string const wrapped = unattested_provider_usage_error("  timeout  ");
    // The message is trimmed before it is joined to the marker, with one space between them.
    EXPECT_EQ(wrapped, prefix + " timeout");
    // An already marked message is only trimmed, so passing an error through repeatedly does not
    // pile up markers.
    EXPECT_EQ(unattested_provider_usage_error(" " + wrapped + " "), wrapped);
    // The marker has 54 characters, so the first 53 lack just the closing colon and do not count.
    // Leading spaces are ignored, the bare marker counts, and a marker later in the text does not.
    for (auto const& [message, marked] : std::vector<std::pair<std::string, bool>>{
             {"   " + wrapped, true}, {prefix, true}, {"late: " + prefix, false}, {prefix.substr(0, 53), false}})
        EXPECT_EQ(is_unattested_provider_usage_error(message), marked) << message;
}

TEST_F(ProofRulesTest, PendingApprovalsOfTheScopeLapseInRequestOrderWithOneEventEach) {
    // Three rows should lapse: a and b, requested together at 5, and c at 1. The other three each
    // miss one condition: a step outside the scope, no step at all, or a decision already made.
    // Row a has neither attempt nor snapshot, to show how the event writes them.
    exec(fmt::format("INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, snapshot_sha, prompt, "
                     "status, requested_at) VALUES "
                     "('b', '{0}', 'build', 1, 'merge', 'sha', 'p', 'pending', 5), "
                     "('a', '{0}', 'build', NULL, 'merge', NULL, 'p', 'pending', 5), "
                     "('c', '{0}', 'review', 1, 'step', NULL, 'p', 'pending', 1), "
                     "('outside', '{0}', 'plan', 1, 'step', NULL, 'p', 'pending', 1), "
                     "('run-level', '{0}', NULL, NULL, 'question', NULL, 'p', 'pending', 1), "
                     "('decided', '{0}', 'build', 1, 'step', NULL, 'p', 'rejected', 1)",
                     run.id));
    std::set<std::string> const scope = {"build", "review"};
    {
        auto guard = db->lock();
        auto transaction = StoreTransaction::begin(guard->conn(), "Begin test failed");
        auto events = cancel_pending_approvals_tx(transaction->tx(), run.id, &scope, "lapsed", 42);
        ASSERT_TRUE(events) << events.error().message();
        // The size must be settled before the events are indexed below.
        ASSERT_EQ(events->size(), 3u);
        // Second in order is a, whose missing attempt and snapshot are written as null instead of
        // being left out.
        EXPECT_EQ(dump_json((*events)[1].payload),
                  R"({"approvalId":"a","status":"cancelled","attempt":null,"snapshotSha":null,"automatic":true,)"
                  R"("note":"lapsed"})");
        // Request order, ties by id, on consecutive numbers.
        std::vector<std::string> order;
        // Numbers are taken relative to the first event, so the check does not depend on how many
        // events the run already had.
        for (auto const& e : *events)
            order.push_back(fmt::format("{}@{}", e.payload["approvalId"].get<std::string>(), e.seq - (*events)[0].seq));
        EXPECT_EQ(order, (std::vector<std::string>{"c@0", "a@1", "b@2"}));
        // The first call changed the rows within this same transaction, so the second finds
        // nothing pending and writes no further events.
        auto none = cancel_pending_approvals_tx(transaction->tx(), run.id, &scope, "again", 43);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
        ASSERT_TRUE(transaction->commit("Commit test failed"));
    }
    // The inner query fixes the order in which the rows are joined. COALESCE is needed because
    // joining a NULL makes the whole text NULL, and group_concat skips NULLs, so untouched rows
    // would vanish from the result.
    EXPECT_EQ(scalar("SELECT group_concat(id || ':' || status || ':' || COALESCE(decided_by, '-') || ':' || "
                     "COALESCE(note, '-'), ' ') FROM (SELECT * FROM orchestration_approvals ORDER BY id)"),
              "a:cancelled:system:lapsed b:cancelled:system:lapsed c:cancelled:system:lapsed decided:rejected:-:- "
              "outside:pending:-:- run-level:pending:-:-");
}

}  // namespace
}  // namespace ravel::orchestration::test
