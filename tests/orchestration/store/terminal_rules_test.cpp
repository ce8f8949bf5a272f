// The rules that end a version-2 attempt from durable evidence: what the
// attempt's gates left behind, the negative proof derived from it, its
// application and the later settlement of an ended agent attempt's usage.
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "orchestration/frozen_plan.h"
#include "orchestration/rules/evidence.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/retry.h"
#include "orchestration/rules/terminal_proof.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

// Builds an SQL literal for the statement builders below. Absent text becomes the bare word NULL,
// while empty text becomes a pair of quotes, so the two stay distinct in the database. An inner
// quote is doubled: it's turns into 'it''s'.
std::string quoted(std::optional<std::string> const& text) {
    if (!text) return "NULL";
    std::string out = "'";
    for (char c : *text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The row builders command, review, approval, attest and merge_row return SQL text and execute
// nothing. A table of cases can thus be built up front and each case's rows inserted later, after
// clear_evidence(). The finding and proof helpers then run a rule in a rolled-back transaction and
// flatten its result into one line of text that a case can compare.
class TerminalRulesTest : public StoreFixture {
protected:
    // The base must run first, because starting a run needs the open database and the project
    // directory it creates.
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
    }

    // One terminal command execution of an attempt, with the approval it consumed.
    std::string command(std::string const& step, std::string const& key, std::string const& status,
                        std::optional<std::string> result, std::optional<std::string> error, int at) {
        // The counter gives each execution its own hash, and the approval and execution ids are
        // derived from it, so two commands for the same gate in one case do not collide.
        std::string const hash = fmt::format("hash-{}", ++rows);
        // Placeholders 5 and 6 stand without quotes because quoted() already supplies them, or
        // NULL. A new text argument has to follow one of the two styles, not both.
        return fmt::format(
            "INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, prompt, status, requested_at) "
            "VALUES ('grant-{0}', '{1}', '{2}', 1, 'tool', 'p', 'approved', 1);"
            "INSERT INTO orchestration_command_executions (request_hash, approval_id, run_id, step_id, attempt, "
            "binding_key, execution_id, status, result_json, error_message, created_at) VALUES ('{0}', 'grant-{0}', "
            "'{1}', '{2}', 1, '{3}', 'exec-{0}', '{4}', {5}, {6}, {7});",
            hash, run.id, step, key, status, quoted(result), quoted(error), at);
    }
    // Gate, source and target commits are fixed, so two reviews in a case differ just by id,
    // branch, status, result, error and times. A NULL dispatched time means that no provider
    // dispatch was recorded, which decides whether missing usage is an error.
    std::string review(std::string const& step, std::string const& id, std::string const& branch,
                       std::string const& status, std::optional<std::string> result, std::optional<std::string> error,
                       std::optional<int> dispatched, int at) {
        return fmt::format(
            "INSERT INTO orchestration_review_executions (execution_id, run_id, step_id, attempt, gate_id, session_id, "
            "source_sha, target_sha, target_branch, status, result_json, error_message, dispatched_at, created_at) "
            "VALUES ('{0}', '{1}', '{2}', 1, 'review', 'rs-{0}', 's1', 't1', '{3}', '{4}', {5}, {6}, {7}, {8});",
            id, run.id, step, branch, status, quoted(result), quoted(error),
            dispatched ? std::to_string(*dispatched) : "NULL", at);
    }
    // The binding key and the snapshot can both be absent, which lets a case check how approvals
    // without them are matched to each other.
    std::string approval(std::string const& step, std::string const& id, std::optional<std::string> key,
                         std::optional<std::string> snapshot, std::string const& status,
                         std::optional<std::string> note, int at) {
        return fmt::format(
            "INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, binding_key, snapshot_sha, "
            "prompt, status, note, requested_at) VALUES ('{0}', '{1}', '{2}', 1, 'merge', {3}, {4}, 'p', '{5}', {6}, "
            "{7});",
            id, run.id, step, quoted(key), quoted(snapshot), status, quoted(note), at);
    }
    // Writes the same session into the attempt and the attestation so that the two belong
    // together. It leaves the attempt's status alone, so a test that needs a running or ended
    // attempt sets it separately. The cost is stored even when known is false; the flag says
    // whether it counts.
    std::string attest(std::string const& step, std::string const& session, std::string const& outcome,
                       std::optional<std::string> error, double cost, bool known, int input, int output) {
        return fmt::format(
            "UPDATE orchestration_step_attempts SET session_id = '{2}' WHERE run_id = '{0}' AND node_id = '{1}';"
            "INSERT INTO orchestration_agent_terminal_attestations (run_id, step_id, attempt, session_id, outcome, "
            "output_json, error_message, cost_usd, cost_usd_known, input_tokens, output_tokens, created_at) VALUES "
            "('{0}', '{1}', 1, '{2}', '{3}', '{{\"summary\":\"done\"}}', {4}, {5}, {6}, {7}, {8}, 1);",
            run.id, step, session, outcome, quoted(error), cost, known ? 1 : 0, input, output);
    }
    // A failed review result with all three usage figures, as a dispatched review needs in order
    // to be accepted as evidence.
    static std::string usage_result(double cost, int input, int output) {
        return fmt::format(R"({{"success":false,"costUsd":{},"inputTokens":{},"outputTokens":{}}})", cost, input, output);
    }
    // A completed merge carries a result and a completion time, and any other status leaves both
    // NULL. The '{}' result is passed as an argument, so fmt does not treat its braces as a
    // placeholder.
    std::string merge_row(std::string const& status) {
        return fmt::format(
            "INSERT INTO orchestration_merge_operations (operation_key, run_id, step_id, attempt, source_branch, "
            "target_branch, source_sha, target_sha, status, result_json, completed_at, created_at) VALUES ('key', '{}', "
            "'build', 1, 'feat', 'main', 's1', 't1', '{}', {}, {}, 1)",
            run.id, status, status == "completed" ? "'{}'" : "NULL", status == "completed" ? "2" : "NULL");
    }
    // Changes nothing but the status; finish time, error and usage keep their earlier values.
    void set_step(std::string const& node, std::string const& status) {
        exec(fmt::format("UPDATE orchestration_step_attempts SET status = '{}' WHERE run_id = '{}' AND node_id = '{}'",
                         status, run.id, node));
    }
    // Returns the shared run to a known state between cases. The deletes have no run filter, which
    // is fine because a test's database holds a single run. Executions go before the approvals
    // whose ids they carry.
    void clear_evidence() {
        exec("DELETE FROM orchestration_command_executions; DELETE FROM orchestration_review_executions; "
             "DELETE FROM orchestration_approvals; DELETE FROM orchestration_agent_terminal_attestations; "
             "DELETE FROM orchestration_merge_operations;");
        // Every attempt goes back to pending and the run to running, so a case has to ask for a
        // running step or a recovering run itself. Output, cost and token columns are not reset,
        // so a test that writes them cannot rely on this helper to undo it.
        exec(fmt::format("UPDATE orchestration_step_attempts SET status = 'pending', session_id = NULL, "
                         "error_message = NULL WHERE run_id = '{}'; UPDATE orchestration_runs SET status = 'running' "
                         "WHERE id = '{}'",
                         run.id, run.id));
    }

    // The finding of an attempt's evidence as "status|event|diagnostic", or
    // "none", or the error's text.
    std::string finding(std::string const& step) {
        // The attempt number is fixed at 1, the number the row builders write.
        auto summary = in_tx([&](OrchestrationTx& tx) { return collect_v2_terminal_evidence_tx(tx, run.id, step, 1); });
        // The message is returned whole, which is why expected refusals in the tables spell out
        // kRefused.
        if (!summary) return summary.error().message();
        if (!summary->failure) return "none";
        return fmt::format("{}|{}|{}", as_str(summary->failure->status), summary->failure->event_type,
                           summary->failure->message);
    }

    // The proof derived for the latest attempt of a node, as
    // "status|event|diagnostic|cost|input|output", "none" or the error.
    std::string proof(std::string const& node_id, OrchestrationStepStatus requested, bool request, bool stale) {
        // The explicit return type is needed because TRY leaves the lambda early with an error
        // while the last line returns a derived proof.
        auto derived = in_tx([&](OrchestrationTx& tx) -> Result<std::optional<V2StepTerminalProof>> {
            // The run is read again instead of using the member, whose copy from the start would
            // miss a change to recovering made by a case.
            OrchestrationRun const current = TRY(read_run_tx(tx, run.id));
            OrchestrationStepAttempt const step = TRY(read_step_tx(tx, run.id, node_id, std::nullopt));
            // The node is reached by pointer from the plan of current, so current has to stay
            // alive until the derivation below is done.
            Json const* node = TRY(orchestration_plan_node(current.plan, node_id));
            return derive_v2_negative_terminal_proof_tx(tx, current, step, *node, requested, request, stale);
        });
        if (!derived) return derived.error().message();
        if (!*derived) return "none";
        auto const& p = **derived;
        // Set just when a proof was derived; after "none" or an error it still holds the output of
        // an earlier call.
        last_output = p.output;
        // A missing cost prints as "unknown", so it cannot be confused with a known cost of 0.
        return fmt::format("{}|{}|{}|{}|{}|{}", as_str(p.status), p.event_type, p.diagnostic,
                           p.cost_usd ? fmt::format("{}", *p.cost_usd) : "unknown", p.input_tokens, p.output_tokens);
    }

    // The run as the start returned it. Later SQL updates do not reach this copy, so its status
    // may differ from the stored one.
    OrchestrationRun run;
    int rows = 0;
    std::optional<Json> last_output;
};

// Checks how stored gate rows are reduced to one finding. Three rules interact: a pass for the
// same gate hides its failures, a failure outweighs a cancellation whatever their order, and usage
// is validated even on reviews that passed.
TEST_F(TerminalRulesTest, EvidenceFindingsFollowTheDurableOrderAndMasking) {
    using S = std::vector<std::string>;
    // A pass needs success without a timeout: the timed-out case below also reports success and
    // still counts as a failure.
    std::string const passing = R"({"success":true})";
    // The unattested review case has the same kind of result but lacks outputTokens, and that one
    // missing figure is enough to refuse the evidence once the review was dispatched.
    std::string const usage = R"({"success":false,"costUsd":0.1,"inputTokens":1,"outputTokens":2})";
    struct Case {
        std::string name;
        S setup;
        std::string step;
        std::string expected;
    };
    // The last number of a row is its creation time. Passing commands hide failures both from
    // before and after them, and a passing review does so even on another target branch. Approvals
    // must share binding and snapshot: an approval for "other" leaves the rejection for "snap"
    // standing, while two rows with neither value do match. For the text, a non-blank error
    // message wins over stderr and keeps its blanks, stderr is trimmed, and a generic sentence is
    // the last resort.
    std::vector<Case> const cases = {
        {"nothing decided", {}, "check", "none"},
        {"a later pass masks the failure",
         {command("check", "check", "failed", std::nullopt, "exit 1", 1),
          command("check", "check", "completed", passing, std::nullopt, 2)},
         "check", "none"},
        {"an earlier pass masks the failure",
         {command("check", "check", "completed", passing, std::nullopt, 1),
          command("check", "check", "failed", std::nullopt, "exit 1", 2)},
         "check", "none"},
        {"a timed-out success is a failure",
         {command("check", "check", "completed", R"({"success":true,"timedOut":true,"stderr":"  "})", std::nullopt, 1)},
         "check", "failed|step.backend_command_failed|Backend command gate check timed out"},
        {"a cancelled command",
         {command("check", "check", "completed", R"({"success":false,"cancelled":true})", " ", 1)},
         "check", "cancelled|step.backend_command_failed|Backend command gate check was cancelled"},
        {"the error message is kept untrimmed",
         {command("check", "check", "failed", R"({"stderr":"noise"})", "  boom  ", 1)},
         "check", "failed|step.backend_command_failed|  boom  "},
        {"stderr is trimmed", {command("check", "check", "failed", R"({"stderr":"  broken  "})", std::nullopt, 1)},
         "check", "failed|step.backend_command_failed|broken"},
        {"a completed command without result",
         {command("check", "check", "completed", std::nullopt, std::nullopt, 1)},
         "check", "failed|step.backend_command_failed|Backend command gate check did not produce a passing verdict"},
        {"a failed review replaces a cancelled command",
         {command("build", "check", "completed", R"({"cancelled":true})", std::nullopt, 1),
          review("build", "r1", "main", "failed", std::nullopt, "findings", std::nullopt, 2)},
         "build", "failed|step.backend_review_failed|findings"},
        {"a cancelled approval never replaces a failed command",
         {command("build", "check", "failed", std::nullopt, "exit 2", 1),
          approval("build", "a1", "approve", "snap", "cancelled", std::nullopt, 2)},
         "build", "failed|step.backend_command_failed|exit 2"},
        {"a review naming a cancellation in capitals",
         {review("build", "r1", "main", "failed", std::nullopt, "Review Cancelled by user", std::nullopt, 1)},
         "build", "cancelled|step.backend_review_failed|Review Cancelled by user"},
        {"an aborted review is a failure",
         {review("build", "r1", "main", "completed", R"({"success":false,"error":"  aborted  "})", std::nullopt, std::nullopt, 1)},
         "build", "failed|step.backend_review_failed|aborted"},
        {"a pass on another target branch masks the failure",
         {review("build", "r1", "main", "failed", std::nullopt, "bad", std::nullopt, 1),
          review("build", "r2", "release", "completed", passing, std::nullopt, std::nullopt, 2)},
         "build", "none"},
        {"a later approval masks the rejection",
         {approval("build", "a1", "approve", "snap", "rejected", std::nullopt, 1),
          approval("build", "a2", "approve", "snap", "approved", std::nullopt, 2)},
         "build", "none"},
        {"an approval of another snapshot does not",
         {approval("build", "a1", "approve", "snap", "rejected", " ", 1),
          approval("build", "a2", "approve", "other", "approved", std::nullopt, 2)},
         "build", "failed|step.backend_approval_rejected|Backend approval a1 was rejected"},
        {"absent bindings match through the empty text",
         {approval("build", "a1", std::nullopt, std::nullopt, "cancelled", std::nullopt, 1),
          approval("build", "a2", std::nullopt, std::nullopt, "approved", std::nullopt, 2)},
         "build", "none"},
        {"a dispatched failed review must attest its usage",
         {review("build", "r1", "main", "failed", R"({"costUsd":0.1,"inputTokens":1})", "bad", 5, 1)},
         "build",
         std::string(kRefused) + "V2 terminal proof unavailable for review execution r1: provider dispatch was durable "
                                 "but usage was not attested"},
        {"an undispatched failed review is only a failure",
         {review("build", "r1", "main", "failed", R"({"costUsd":0.1,"inputTokens":1})", "bad", std::nullopt, 1)},
         "build", "failed|step.backend_review_failed|bad"},
        {"a dispatched failed review with its usage", {review("build", "r1", "main", "failed", usage, "bad", 5, 1)},
         "build", "failed|step.backend_review_failed|bad"},
        {"a negative review cost",
         {review("build", "r1", "main", "completed", R"({"success":true,"costUsd":-0.01})", std::nullopt, 5, 1)},
         "build", "Database error: Validate V2 terminal usage failed: review cost for r1 is not finite and non-negative"},
        {"a textual review cost",
         {review("build", "r1", "main", "completed", R"({"success":true,"cost_usd":"1"})", std::nullopt, 5, 1)},
         "build", "Database error: Validate V2 terminal usage failed: review cost for r1 is not numeric"},
        {"null input tokens",
         {review("build", "r1", "main", "completed", R"({"success":true,"inputTokens":null})", std::nullopt, 5, 1)},
         "build",
         "Database error: Validate V2 terminal usage failed: review input tokens for r1 is not a non-negative integer"},
    };
    for (Case const& c : cases) {
        // Rows left over from the previous case could mask or replace this case's finding.
        clear_evidence();
        for (std::string const& sql : c.setup) exec(sql);
        EXPECT_EQ(finding(c.step), c.expected) << c.name;
    }
}

// Sums three completed reviews on different branches. Input is 10 + 1 + 0 = 11 and output is 20 +
// 0 + 3 = 23, so an absent token count adds zero, whereas an absent cost makes the whole cost
// unknown.
TEST_F(TerminalRulesTest, EvidenceUsageLosesItsCostOnceAReviewOmitsIt) {
    // Mixes both spellings of the usage keys, costUsd and output_tokens, which must be read alike.
    // The cost of -0.0 is valid because it is not below zero.
    exec(review("build", "r1", "main", "completed",
                R"({"success":true,"costUsd":-0.0,"inputTokens":10,"output_tokens":20})", std::nullopt, 5, 1));
    exec(review("build", "r2", "release", "completed", R"({"success":true,"cost_usd":null,"inputTokens":1})",
                std::nullopt, 5, 2));
    // Its known cost of 2.5 comes after the null of r2 and must not make the total known again; a
    // partial sum would understate the spending.
    exec(review("build", "r3", "next", "completed", R"({"success":true,"costUsd":2.5,"outputTokens":3})", std::nullopt,
                5, 3));
    auto summary = in_tx([&](OrchestrationTx& tx) { return collect_v2_terminal_evidence_tx(tx, run.id, "build", 1); });
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_FALSE(summary->cost_known);
    EXPECT_EQ(summary->input_tokens, 11);
    EXPECT_EQ(summary->output_tokens, 23);
    ASSERT_EQ(summary->review_proofs.size(), 3u);
    // The stored result is carried over as it was, including -0.0 and the original key spelling,
    // so the proof matches the durable row.
    EXPECT_EQ(dump_json(summary->review_proofs.front()),
              R"({"executionId":"r1","gateId":"review","sourceSha":"s1","targetSha":"t1","targetBranch":"main",)"
              R"("status":"completed","result":{"success":true,"costUsd":-0.0,"inputTokens":10,"output_tokens":20},)"
              R"("error":null,"dispatchedAt":5})");

    // The fields are cost, input and output. Adding the summary drops the known 1.5 because the
    // other side is unknown, while the input still adds up to 1 + 11 = 12.
    TerminalUsage known{1.5, 1, 1};
    auto added = add_terminal_usage(known, *summary);
    ASSERT_TRUE(added);
    EXPECT_FALSE(added->cost_usd);
    EXPECT_EQ(added->input_tokens, 12);
    // One more token would exceed the 64-bit range, so the addition must report an error and not
    // wrap to a negative count.
    summary->input_tokens = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(add_terminal_usage(known, *summary).error().message(),
              "Database error: Aggregate V2 terminal usage failed: input tokens exceed durable range");
}

// Shows which evidence may end an attempt and what usage the proof then claims. Gate findings and
// attested turns come first; the recovery cases apply when neither settles the attempt.
TEST_F(TerminalRulesTest, NegativeProofsComeFromFindingsAttestationsOrTheRecoveryCases) {
    using S = OrchestrationStepStatus;
    struct Case {
        std::string name;
        std::vector<std::string> setup;
        std::string node;
        // The status the caller asks for. Evidence overrides it: a failed gate gives failed though
        // Cancelled was requested, and a cancelled turn gives cancelled though Failed was
        // requested.
        S requested;
        // With request false, a pending agent yields no proof, while the same agent is
        // terminalized when it is true. The stale flag opens the recovery cases: without it the
        // merge barrier ship stays undecided.
        bool request, stale;
        std::string expected;
    };
    // The figures at the end come from the attested turn: its cost, input and output still count
    // although the writer's work was not merged.
    std::string const interrupted =
        "failed|step.backend_stale_writer_interrupted|Backend recovery interrupted writer build attempt 1 after native "
        "completion but before a durable merge intent was committed|0.5|12|30";
    // A stale writer can be interrupted just while its run is recovering; the same rows under a
    // running run are refused.
    std::string const recovering = fmt::format("UPDATE orchestration_runs SET status = 'recovering' WHERE id = '{}'", run.id);
    std::string const running_build = fmt::format(
        "UPDATE orchestration_step_attempts SET status = 'running' WHERE run_id = '{}' AND node_id = 'build'", run.id);
    // Separates an agent that may have been dispatched from one still pending. A pending agent can
    // be ended with zero usage, but a running one without evidence gives no proof, since its
    // spending is not known.
    std::string const running_plan = fmt::format(
        "UPDATE orchestration_step_attempts SET status = 'running' WHERE run_id = '{}' AND node_id = 'plan'", run.id);
    // Usage is added across the turn and its reviews: 0.25 + 0.5 = 0.75, 4 + 6 = 10 and 5 + 7 =
    // 12. Where a failed turn meets a cancelled command, the status and diagnostic come from the
    // turn but the event type stays that of the command. For a stale writer the merge row decides:
    // none allows the interruption, an open intent is left to merge recovery, and a completed
    // merge is reported as a contradiction.
    std::vector<Case> const cases = {
        {"a failed command gate", {command("check", "check", "failed", std::nullopt, "exit 1", 1)}, "check", S::Cancelled,
         true, false, "failed|step.backend_command_failed|exit 1|0|0|0"},
        {"a gate without findings", {}, "check", S::Failed, true, true, "none"},
        {"a stale approval gate", {}, "approve", S::Cancelled, true, true,
         "cancelled|step.backend_stale_approval_cancelled|Backend recovery cancelled the pending approval for stale V2 "
         "gate approve before a native decision was committed|0|0|0"},
        {"a stale merge barrier", {}, "ship", S::Failed, true, true,
         "failed|step.backend_non_model_terminalized|Backend terminalized non-model V2 merge step ship before a "
         "successful proof was committed|0|0|0"},
        {"a merge barrier outside recovery", {}, "ship", S::Failed, true, false, "none"},
        {"an agent before dispatch", {}, "plan", S::Cancelled, true, false,
         "cancelled|step.backend_pre_dispatch_terminalized|Backend recovery terminalized an agent attempt before "
         "provider dispatch|0|0|0"},
        {"a running agent without evidence", {running_plan}, "plan", S::Cancelled, true, false, "none"},
        {"proof reconciliation before dispatch", {}, "plan", S::Cancelled, false, false, "none"},
        {"a failed review outranks a cancelled turn",
         {running_plan, attest("plan", "sess", "cancelled", "stopped", 0.25, true, 4, 5),
          review("plan", "r1", "main", "failed", usage_result(0.5, 6, 7), "rejected", 5, 1)},
         "plan", S::Cancelled, true, false, "failed|step.backend_review_failed|rejected|0.75|10|12"},
        {"a failed turn outranks a cancelled command",
         {running_plan, attest("plan", "sess", "failed", "crashed", 0.25, true, 4, 5),
          command("plan", "check", "failed", R"({"cancelled":true})", std::nullopt, 1)},
         "plan", S::Cancelled, true, false, "failed|step.backend_command_failed|crashed|0.25|4|5"},
        {"an attested turn without cost", {running_plan, attest("plan", "sess", "cancelled", "stopped", 0, false, 4, 5)},
         "plan", S::Failed, true, false, "cancelled|step.agent_terminal_attested|stopped|unknown|4|5"},
        {"a stale writer that never recorded its merge intent",
         {recovering, running_build, attest("build", "sess", "succeeded", std::nullopt, 0.5, true, 12, 30)}, "build",
         S::Cancelled, true, true, interrupted},
        {"a stale writer of a running run",
         {running_build, attest("build", "sess", "succeeded", std::nullopt, 0.5, true, 12, 30)}, "build", S::Cancelled,
         true, true,
         std::string(kRefused) + "stale writer recovery for build attempt 1 requires the durable recovering run fence"},
        {"a stale writer with a merge intent",
         {recovering, running_build, attest("build", "sess", "succeeded", std::nullopt, 0.5, true, 12, 30),
          merge_row("intent")},
         "build", S::Cancelled, true, true,
         std::string(kRefused) + "writer build attempt 1 has an unreconciled merge intent; merge recovery must settle "
                                 "it before stale-attempt recovery"},
        {"a stale writer with a completed merge",
         {recovering, running_build, attest("build", "sess", "succeeded", std::nullopt, 0.5, true, 12, 30),
          merge_row("completed")},
         "build", S::Cancelled, true, true,
         "Database error: Resolve stale writer merge fence failed: writer build attempt 1 is active despite a completed "
         "durable merge"},
        {"a writer with a failed gate but no attested turn",
         {running_build, command("build", "check", "failed", std::nullopt, "exit 1", 1)}, "build", S::Failed, true,
         false, "none"},
    };
    for (Case const& c : cases) {
        clear_evidence();
        for (std::string const& sql : c.setup) exec(sql);
        EXPECT_EQ(proof(c.node, c.requested, c.request, c.stale), c.expected) << c.name;
    }

    // Sets the interrupted writer up again so that the output check does not depend on which case
    // of the loop ran last.
    clear_evidence();
    // Has to follow clear_evidence(), which puts the run back to running.
    exec(recovering);
    exec(running_build);
    exec(attest("build", "sess", "succeeded", std::nullopt, 0.5, true, 12, 30));
    ASSERT_EQ(proof("build", S::Cancelled, true, true), interrupted);
    ASSERT_TRUE(last_output);
    // A writer's output is wrapped: the agent's own output sits beside the gate evidence, and the
    // three lists are present even when they are empty.
    EXPECT_EQ(dump_json(*last_output),
              R"({"agentOutput":{"summary":"done"},"preMergeOutput":{"commandExecutions":[],"reviewExecutions":[],)"
              R"("approvals":[]}})");
}

// Applies a hand-built proof to a running attempt, then checks the guards: the stored status must
// match the one read, and the proof itself must be negative, explained and valid in its usage.
TEST_F(TerminalRulesTest, AProofIsWrittenOnceBehindTheExactStatusWithOneEvent) {
    set_step("check", "running");
    // The proof below carries no output, so this value must survive its application.
    exec(fmt::format("UPDATE orchestration_step_attempts SET output_json = '{{\"kept\":true}}' WHERE run_id = '{}' "
                     "AND node_id = 'check'",
                     run.id));
    V2StepTerminalProof proof;
    proof.status = OrchestrationStepStatus::Failed;
    // The blanks at both ends must reach the row and the event unchanged; blankness is checked,
    // but the text is not trimmed.
    proof.diagnostic = " Backend command gate check did not produce a passing verdict ";
    proof.event_type = "step.backend_command_failed";
    proof.cost_usd = 0.5;
    proof.input_tokens = 12;
    proof.output_tokens = 30;
    using Applied = std::pair<OrchestrationStepAttempt, std::optional<OrchestrationEvent>>;
    // Each application is rolled back, so every call finds the attempt running.
    auto apply = [&](V2StepTerminalProof const& p, std::optional<OrchestrationStepStatus> read_as = std::nullopt) {
        return in_tx([&](OrchestrationTx& tx) -> Result<Applied> {
            OrchestrationStepAttempt step = TRY(read_step_tx(tx, run.id, "check", std::nullopt));
            // Alters just the step in memory. The row stays running, which imitates a caller that
            // read the attempt before another writer changed it.
            if (read_as) step.status = *read_as;
            return apply_v2_terminal_proof_tx(tx, run, step, p, now);
        });
    };
    auto applied = apply(proof);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->first.status, OrchestrationStepStatus::Failed);
    EXPECT_EQ(applied->first.error_message, proof.diagnostic);
    EXPECT_EQ(dump_json(applied->first.output), R"({"kept":true})");
    EXPECT_EQ(applied->first.cost_usd, 0.5);
    EXPECT_EQ(applied->first.input_tokens, 12);
    EXPECT_EQ(applied->first.finished_at, now);
    ASSERT_TRUE(applied->second);
    // The journal records an ordinary status change, and the event type of the proof moves into
    // the payload as its trigger.
    EXPECT_EQ(applied->second->event_type, "step.status_changed");
    EXPECT_EQ(dump_json(applied->second->payload),
              R"({"attempt":1,"from":"running","to":"failed","sessionId":null,)"
              R"("error":" Backend command gate check did not produce a passing verdict ",)"
              R"("trigger":"step.backend_command_failed"})");

    auto refused = [&](V2StepTerminalProof const& p, std::optional<OrchestrationStepStatus> status = std::nullopt) {
        auto r = apply(p, status);
        return r ? std::string("applied") : r.error().message();
    };
    std::string const context = "Database error: Apply backend V2 terminal proof failed: ";
    V2StepTerminalProof unknown = proof;
    // An unknown cost is stored as absent and not as zero, so later sums can tell the two apart.
    unknown.cost_usd.reset();
    auto without_cost = apply(unknown);
    ASSERT_TRUE(without_cost);
    EXPECT_FALSE(without_cost->first.cost_usd);
    // The caller believes verifying while the row says running, so the guarded update matches
    // nothing and the proof is refused.
    EXPECT_EQ(refused(proof, OrchestrationStepStatus::Verifying), context + "step lost its exact active status fence");
    // A step that is already terminal is answered unchanged, but only for a valid proof.
    auto terminal = apply(proof, OrchestrationStepStatus::Failed);
    ASSERT_TRUE(terminal);
    // No event marks the call as a replay; a second one would report the same ending twice.
    EXPECT_FALSE(terminal->second);
    V2StepTerminalProof bad = proof;
    // The step is passed as already terminal, yet the call is refused, which shows that the proof
    // is validated before the shortcut for ended steps.
    bad.status = OrchestrationStepStatus::Succeeded;
    EXPECT_EQ(refused(bad, OrchestrationStepStatus::Failed), context + "negative terminal authority received a non-negative status");
    bad = proof;
    bad.diagnostic = "   ";
    EXPECT_EQ(refused(bad), context + "negative terminal authority has no canonical diagnostic");
    bad = proof;
    // Token counts are checked like the cost, so a negative one cannot lower the run's recorded
    // usage.
    bad.output_tokens = -1;
    EXPECT_EQ(refused(bad), context + "native terminal usage is not finite and non-negative");
}

TEST_F(TerminalRulesTest, EndedAgentAttemptsSettleTheirAttestedAccountingOnce) {
    // Unlike in_tx this commits, because the test calls it twice and the second call must see what
    // the first one stored. The guard is declared before the transaction and so outlives it.
    auto reconcile = [&](std::string const& node) {
        auto guard = db->lock();
        auto transaction = StoreTransaction::begin(guard->conn(), "Begin test failed");
        // TRY returns from this inner lambda alone, so the commit below is reached for an error as
        // well as for a result.
        auto result = [&]() -> Result<std::optional<ReconciledAttempt>> {
            OrchestrationStepAttempt const step = TRY(read_step_tx(transaction->tx(), run.id, node, std::nullopt));
            return reconcile_v2_terminal_attempt_accounting_tx(transaction->tx(), run, step, now);
        }();
        EXPECT_TRUE(transaction->commit("Commit test failed"));
        return result;
    };
    // Nothing to settle: an active attempt, a gate, an attempt without attestation.
    set_step("check", "failed");
    set_step("docs", "failed");
    // In this order the steps stand for the three situations named above: plan is still pending,
    // check is a gate, and docs has ended without an attestation.
    for (std::string const node : {"plan", "check", "docs"}) {
        auto none = reconcile(node);
        ASSERT_TRUE(none) << none.error().message();
        EXPECT_FALSE(*none) << node;
    }

    // The attempt's own error and usage are still unset by any native result, so the values
    // checked below come from this attestation.
    exec(attest("plan", "sess-plan", "cancelled", "stopped by user", 0.42, true, 1200, 300));
    set_step("plan", "cancelled");
    auto settled = reconcile("plan");
    // Tests two layers, the result and the optional inside it, and the message tells an error from
    // an attempt with nothing to settle.
    ASSERT_TRUE(settled && *settled) << (settled ? "none" : settled.error().message());
    EXPECT_EQ((*settled)->step.error_message, "stopped by user");
    EXPECT_EQ((*settled)->step.cost_usd, 0.42);
    EXPECT_EQ(dump_json((*settled)->step.output), R"({"summary":"done"})");
    ASSERT_TRUE((*settled)->event);
    EXPECT_EQ(dump_json((*settled)->event->payload),
              R"({"attempt":1,"status":"cancelled","sessionId":"sess-plan","costUsd":0.42,"inputTokens":1200,)"
              R"("outputTokens":300,"trigger":"step.native_terminal_handoff"})");
    // The attempt is returned again but without an event, since its stored accounting already
    // equals the attestation.
    auto again = reconcile("plan");
    ASSERT_TRUE(again && *again);
    EXPECT_FALSE((*again)->event);

    // A writer sums its reviews' usage (one without cost), wraps its output
    // and takes a failed finding's diagnostic over its own.
    exec(attest("build", "sess-build", "failed", "turn failed", 1.0, true, 10, 20));
    // The dispatched time is left NULL on purpose: with it set, a failed review lacking its cost
    // would be refused as unattested, as in the evidence cases.
    exec(review("build", "r1", "main", "failed", R"({"success":false,"inputTokens":5,"outputTokens":6})",
                "review rejected", std::nullopt, 1));
    set_step("build", "failed");
    auto writer = reconcile("build");
    ASSERT_TRUE(writer && *writer) << (writer ? "none" : writer.error().message());
    // The turn's cost of 1.0 is known but the review has none, so the total is unknown. Tokens
    // still add up: 10 + 5 = 15 and 20 + 6 = 26.
    EXPECT_FALSE((*writer)->step.cost_usd);
    EXPECT_EQ((*writer)->step.input_tokens, 15);
    EXPECT_EQ((*writer)->step.output_tokens, 26);
    EXPECT_EQ((*writer)->step.error_message, "review rejected");
    EXPECT_EQ(dump_json((*writer)->step.output["agentOutput"]), R"({"summary":"done"})");
    EXPECT_EQ((*writer)->step.output["preMergeOutput"]["reviewExecutions"].size(), 1u);
    // The event carries an explicit null, so a reader can tell an unknown cost from one of zero.
    EXPECT_EQ(dump_json((*writer)->event->payload["costUsd"]), "null");

    // A succeeded turn held back by the run's terminal fence names the status it stayed in.
    exec(fmt::format("UPDATE orchestration_agent_terminal_attestations SET outcome = 'succeeded', error_message = NULL "
                     "WHERE session_id = 'sess-plan'; UPDATE orchestration_step_attempts SET status = 'failed', "
                     "error_message = NULL WHERE run_id = '{}' AND node_id = 'plan'",
                     run.id));
    auto fenced = reconcile("plan");
    ASSERT_TRUE(fenced && *fenced);
    // A successful turn brings no error of its own, and the error column was cleared above, so the
    // rule supplies a text that names the kept status.
    EXPECT_EQ((*fenced)->step.error_message,
              "Run terminal fence retained a successful native terminal for accounting while step remained failed");
}

// The copy starts from zero usage, so spending that was not settled on attempt 1 beforehand would
// drop out of the run's totals.
TEST_F(TerminalRulesTest, ARetrySettlesTheEndedTurnsAccountingBeforeItCopiesTheAttempt) {
    auto retry = [&] {
        auto guard = db->lock();
        auto transaction = StoreTransaction::begin(guard->conn(), "Begin test failed");
        auto outcome = retry_orchestration_step_tx(transaction->tx(), run.id, "plan", now);
        // A refused retry is not committed, so its transaction is rolled back and the next call
        // starts from the same rows.
        if (outcome) EXPECT_TRUE(transaction->commit("Commit test failed"));
        return outcome;
    };
    // An ended turn whose native terminal was never staged cannot be settled.
    exec(fmt::format("UPDATE orchestration_step_attempts SET status = 'failed', session_id = 'sess', error_message = "
                     "'stopped', cost_usd = 0, input_tokens = 0 WHERE run_id = '{}' AND node_id = 'plan'",
                     run.id));
    // The attempt has a session, so a turn took place, but no attestation says what it used. The
    // stored zeros are not accepted as proof of zero usage.
    auto unsettled = retry();
    ASSERT_FALSE(unsettled);
    EXPECT_EQ(unsettled.error().message(),
              std::string(kRefused) + "V2 step plan terminal accounting is not settled; retry or reassignment is unsafe");

    // Uses the session already stored on the attempt, which supplies the missing evidence for the
    // same turn.
    exec(attest("plan", "sess", "failed", "provider error", 0.75, true, 40, 8));
    exec(fmt::format("UPDATE orchestration_step_attempts SET status = 'failed' WHERE run_id = '{}' AND node_id = 'plan'",
                     run.id));
    auto retried = retry();
    ASSERT_TRUE(retried) << retried.error().message();
    // Attempt 1 now holds the attested figures and error in place of the zeros and "stopped",
    // written in the same transaction as the retry.
    EXPECT_EQ(scalar(fmt::format("SELECT cost_usd || '|' || input_tokens || '|' || error_message FROM "
                                 "orchestration_step_attempts WHERE run_id = '{}' AND node_id = 'plan' AND attempt = 1",
                                 run.id)),
              "0.75|40|provider error");
    OrchestrationStepAttempt const& copy = retried->step;
    EXPECT_EQ(copy.attempt, 2);
    EXPECT_EQ(copy.status, OrchestrationStepStatus::Pending);
    // The new attempt must not inherit the old session, output or usage, or the settled spending
    // would be counted a second time.
    EXPECT_FALSE(copy.session_id);
    EXPECT_EQ(dump_json(copy.output), "{}");
    EXPECT_EQ(copy.cost_usd, 0.0);
    EXPECT_EQ(copy.input_tokens, 0);
    // Joins the two attempts with each other and counts 1 just when input and executor were copied
    // unchanged.
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM orchestration_step_attempts a JOIN orchestration_step_attempts b "
                                 "ON a.run_id = b.run_id AND a.node_id = b.node_id WHERE a.run_id = '{}' AND "
                                 "a.node_id = 'plan' AND a.attempt = 1 AND b.attempt = 2 AND a.input_json = b.input_json "
                                 "AND a.executor_json = b.executor_json",
                                 run.id)),
              "1");
    // This run had not ended, so there is nothing to reopen, in contrast to a retry within a
    // failed run.
    EXPECT_FALSE(retried->run_event);
    EXPECT_EQ(retried->step_event.event_type, "step.retry_requested");
}

}  // namespace
}  // namespace ravel::orchestration::test
