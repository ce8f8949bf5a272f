/*
 * Finds the durable records that let a gate step complete and returns them as the gate's output,
 * or fails with the reason. For a gate that precedes writers' merges, the path runs per writer:
 * latest attempt, its completed merge proof, then the command, review or approval record bound to
 * the exact commits in that proof. Command and approval gates without such writers rely on records
 * stored under their own step id, while a review gate then fails. One writer without a matching
 * record fails the whole gate. The code only reads, within the caller's transaction.
 */
#include "orchestration/rules/gate_proofs.h"

#include <fmt/format.h>

#include "json/json.h"
#include "json/record.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/rows.h"
#include "orchestration/rules/digests.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

// A missing key or a value that is not a boolean counts as false. Hence an absent "success" fails
// a verdict, while an absent "timedOut" does not.
bool is_true(Json const& object, std::string_view key) {
    Json const* value = json_member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

// The parsed result of a completed execution row.
Result<Json> completed_result(std::optional<std::string> const& text, std::string_view context) {
    // A completed row without a readable result contradicts itself, so it is reported as a
    // database error rather than as invalid input.
    if (!text) return std::unexpected(database_error(context, "completed execution has no result"));
    auto parsed = parse_json(*text);
    if (!parsed) return std::unexpected(database_error(context, parsed.error()));
    return std::move(*parsed);
}

// One verdict is the output itself; several form an array in writer order.
Json verdict_output(Json verdicts) {
    // Callers deal with an empty writer list beforehand, so at least one verdict is present.
    // Consumers must expect both shapes: A for one writer, [A, B] for two.
    if (verdicts.size() == 1) return std::move(verdicts[0]);
    return verdicts;
}

}  // namespace

// Loads the merge operation of this exact attempt and accepts it only after three checks: it is
// completed, it names the step's own branch, and its stored key matches its fields. The returned
// commits then serve as lookup keys for the gate records.
Result<WriterMergeProof> completed_writer_merge_proof_tx(OrchestrationTx& tx, std::string_view run_id,
                                                         OrchestrationStepAttempt const& step) {
    constexpr std::string_view context = "Read authoritative writer merge proof failed";
    auto stmt = TRY(in_context(
        tx.prepare("SELECT operation_key, source_branch, target_branch, source_sha, target_sha, status, result_json, "
                   "completed_at FROM orchestration_merge_operations WHERE run_id = ?1 AND step_id = ?2 "
                   "AND attempt = ?3"),
        context));
    TRY_VOID(in_context(stmt.bind_all(run_id, step.node_id, step.attempt), context));
    if (!TRY(in_context(stmt.step(), context)))
        return std::unexpected(invalid_input(
            fmt::format("writer {} attempt {} has no backend merge proof", step.node_id, step.attempt)));
    std::string const key = stmt.column_text(0);
    std::string const source_branch = stmt.column_text(1);
    // The initialisers run source sha, target sha, target branch, which is not the order of the
    // selected columns.
    WriterMergeProof proof{stmt.column_text(3), stmt.column_text(4), stmt.column_text(2)};
    // The status alone is not enough: a completed merge must also carry a result and a completion
    // time.
    if (stmt.column_text(5) != "completed" || stmt.column_is_null(6) || stmt.column_is_null(7))
        return std::unexpected(invalid_input(
            fmt::format("writer {} attempt {} merge proof is not completed", step.node_id, step.attempt)));
    // A step without a recorded branch is refused too, since nothing then ties the merge to it.
    if (!step.branch || *step.branch != source_branch)
        return std::unexpected(invalid_input(
            fmt::format("writer {} attempt {} merge proof does not match its durable branch", step.node_id, step.attempt)));
    // The key is computed again from the row's own branches and commits together with the run,
    // step and attempt. If one of these differs from what the key was made from, the two no longer
    // agree and the row is refused.
    if (merge_operation_key(run_id, step.node_id, step.attempt, source_branch, proof.target_branch, proof.source_sha,
                            proof.target_sha) != key)
        return std::unexpected(invalid_input(fmt::format(
            "writer {} attempt {} merge proof has an invalid operation binding", step.node_id, step.attempt)));
    return proof;
}

// Looks up an approval by its full binding. A pending or rejected approval gives none, just like
// an absent one, so the caller words the error. What snapshot_sha holds depends on the kind: a
// commit for "tool", a combined merge binding for "merge".
Result<std::optional<OrchestrationApproval>> approved_bound_approval_tx(OrchestrationTx& tx, std::string_view run_id,
                                                                        std::string_view step_id, std::int64_t attempt,
                                                                        std::string_view kind,
                                                                        std::string_view binding_key,
                                                                        std::string_view snapshot_sha) {
    constexpr std::string_view context = "Read merge-fence approval failed";
    auto stmt = TRY(in_context(
        tx.prepare(fmt::format("SELECT {} FROM orchestration_approvals WHERE run_id = ?1 AND step_id = ?2 "
                               "AND attempt = ?3 AND kind = ?4 AND binding_key = ?5 AND snapshot_sha = ?6 "
                               "AND status = 'approved'",
                               kApprovalColumns)),
        context));
    TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt, kind, binding_key, snapshot_sha), context));
    if (!TRY(in_context(stmt.step(), context))) return std::nullopt;
    return TRY(in_context(map_approval(stmt), context));
}

// Follows a chain from frozen gate to approved grant to execution to result, and stops at the
// first broken link. The step id and attempt say whose approval is wanted, which is the writer for
// a pre-merge gate and the gate itself for a standalone one; the gate's id always comes from
// gate_node.
Result<Json> completed_command_verdict_tx(OrchestrationTx& tx, std::string_view run_id, std::string_view step_id,
                                          std::int64_t attempt, Json const& gate_node, std::string_view snapshot_sha) {
    Json const* id = json_member(gate_node, "id");
    if (!id || !id->is_string()) return std::unexpected(invalid_input("frozen command gate has no id"));
    std::string const gate_id = id->get<std::string>();
    Json const* command = json_member(gate_node, "command");
    if (!command || !command->is_string())
        return std::unexpected(invalid_input(fmt::format("frozen command gate {} has no command", gate_id)));
    Json const* timeout_value = json_member(gate_node, "timeoutMs");
    // A missing timeoutMs and one that is not a non-negative integer both end up as none and are
    // refused together.
    std::optional<std::uint64_t> const timeout = timeout_value ? json_non_negative_integer(*timeout_value) : std::nullopt;
    if (!timeout) return std::unexpected(invalid_input(fmt::format("frozen command gate {} has no timeoutMs", gate_id)));

    auto grant = TRY(approved_bound_approval_tx(tx, run_id, step_id, attempt, "tool", gate_id, snapshot_sha));
    if (!grant)
        return std::unexpected(
            invalid_input(fmt::format("merge fence requires an approved exact command grant for gate {}", gate_id)));
    // The grant must repeat the plan's command text and timeout exactly. A grant for 30000 ms does
    // not cover a gate frozen at 60000 ms, even though it is the stricter one.
    if (!grant->command || *grant->command != command->get<std::string>() || !grant->timeout_ms ||
        *grant->timeout_ms != *timeout)
        return std::unexpected(
            invalid_input(fmt::format("approved command grant for gate {} differs from the frozen plan", gate_id)));

    // Both values are copied out so that the statement can end with its block before the result is
    // judged.
    std::string status;
    std::optional<std::string> result_text;
    {
        constexpr std::string_view context = "Read merge-fence command execution failed";
        auto stmt = TRY(in_context(
            tx.prepare("SELECT status, result_json FROM orchestration_command_executions WHERE approval_id = ?1"),
            context));
        // Looking up by approval id ties the execution to the grant just checked, so a run of the
        // same command under another approval does not count.
        TRY_VOID(in_context(stmt.bind(1, grant->id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(
                invalid_input(fmt::format("merge fence requires a durable command execution for gate {}", gate_id)));
        status = stmt.column_text(0);
        result_text = stmt.column_optional_text(1);
    }
    if (status != "completed")
        return std::unexpected(invalid_input(fmt::format("command gate {} is {}, not completed", gate_id, status)));
    Json result = TRY(completed_result(result_text, "Decode merge-fence command execution failed"));
    // A completed execution only means that the command ended. {"success": true} passes, while
    // {"success": true, "timedOut": true} does not.
    if (!is_true(result, "success") || is_true(result, "timedOut") || is_true(result, "cancelled"))
        return std::unexpected(
            invalid_input(fmt::format("command gate {} did not produce a passing durable result", gate_id)));
    return result;
}

// Unlike a command verdict this needs no approval: the execution row is found directly by writer
// attempt, gate, both commits and target branch. A review made against an earlier target commit is
// therefore not found once the target has moved.
Result<Json> completed_review_verdict_tx(OrchestrationTx& tx, std::string_view run_id, std::string_view step_id,
                                         std::int64_t attempt, std::string_view gate_id, std::string_view source_sha,
                                         std::string_view target_sha, std::string_view target_branch) {
    std::string status;
    std::optional<std::string> result_text;
    {
        constexpr std::string_view context = "Read merge-fence review execution failed";
        auto stmt = TRY(in_context(
            tx.prepare("SELECT status, result_json FROM orchestration_review_executions WHERE run_id = ?1 "
                       "AND step_id = ?2 AND attempt = ?3 AND gate_id = ?4 AND source_sha = ?5 AND target_sha = ?6 "
                       "AND target_branch = ?7"),
            context));
        TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt, gate_id, source_sha, target_sha, target_branch),
                            context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(
                fmt::format("merge fence requires a backend-attested review execution for gate {}", gate_id)));
        status = stmt.column_text(0);
        result_text = stmt.column_optional_text(1);
    }
    if (status != "completed")
        return std::unexpected(invalid_input(fmt::format("review gate {} is {}, not completed", gate_id, status)));
    Json result = TRY(completed_result(result_text, "Decode merge-fence review execution failed"));
    // Success is the only flag read here; the timeout and cancel flags of command results play no
    // part.
    if (!is_true(result, "success"))
        return std::unexpected(
            invalid_input(fmt::format("review gate {} did not produce a passing backend-attested result", gate_id)));
    return result;
}

// Handles a command gate with no writers to vouch for. No merge proof names a commit here, so the
// candidate snapshots come from the gate's own approved tool grants.
Result<Json> standalone_command_gate_completion_output_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                          OrchestrationStepAttempt const& step, Json const& gate_node) {
    std::vector<std::string> snapshots;
    {
        // Parameter 2 serves as both step id and binding key, because a standalone gate is its own
        // subject. DISTINCT tries a snapshot once even if several approvals share it, and the sort
        // makes the choice repeatable.
        auto stmt = TRY(in_context(
            tx.prepare("SELECT DISTINCT snapshot_sha FROM orchestration_approvals WHERE run_id = ?1 AND step_id = ?2 "
                       "AND attempt = ?3 AND kind = 'tool' AND binding_key = ?2 AND status = 'approved' "
                       "AND snapshot_sha IS NOT NULL ORDER BY snapshot_sha ASC"),
            "Prepare standalone command proof read failed"));
        TRY_VOID(in_context(stmt.bind_all(run.id, step.node_id, step.attempt), "Read standalone command proofs failed"));
        while (TRY(in_context(stmt.step(), "Decode standalone command proofs failed")))
            snapshots.push_back(stmt.column_text(0));
    }
    // The list is complete and its statement closed before the verdict lookups start their own.
    // The first passing snapshot wins: if the first fails and the second passes, the second's
    // result is the output. Individual errors are dropped in favour of the general one below.
    for (std::string const& snapshot : snapshots) {
        auto verdict = completed_command_verdict_tx(tx, run.id, step.node_id, step.attempt, gate_node, snapshot);
        if (verdict) return std::move(*verdict);
    }
    return std::unexpected(invalid_input(
        fmt::format("command gate {} attempt {} has no passing backend command proof", step.node_id, step.attempt)));
}

// Builds the output of a command gate from the writers it guards, or from its own grants when
// there are none.
Result<Json> command_gate_completion_output_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                               OrchestrationStepAttempt const& step, Json const& gate_node) {
    std::vector<std::string> const writers = TRY(eligible_premerge_writers(run.plan, step.node_id));
    if (writers.empty()) return standalone_command_gate_completion_output_tx(tx, run, step, gate_node);
    Json verdicts = Json::array();
    for (std::string const& writer : writers) {
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, writer, std::nullopt));
        // Only a succeeded latest attempt counts, so a writer that is being retried blocks the
        // gate even if an earlier attempt had passed.
        if (latest.status != OrchestrationStepStatus::Succeeded)
            return std::unexpected(invalid_input(
                fmt::format("command gate {} cannot reuse incomplete writer {}", step.node_id, writer)));
        WriterMergeProof const proof = TRY(completed_writer_merge_proof_tx(tx, run.id, latest));
        // The writer's id and attempt are passed, not the gate's, because the grant is stored
        // under the writer. Using the merged source commit as the snapshot shows that the command
        // ran on what was actually merged.
        verdicts.push_back(
            TRY(completed_command_verdict_tx(tx, run.id, writer, latest.attempt, gate_node, proof.source_sha)));
    }
    return verdict_output(std::move(verdicts));
}

// Collects one passing review per guarded writer, in the order the plan lookup gives them.
Result<Json> review_gate_completion_output_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                              OrchestrationStepAttempt const& step) {
    std::vector<std::string> const writers = TRY(eligible_premerge_writers(run.plan, step.node_id));
    // Reviews are bound to a merge's commits and branch, so without a writer there is nothing to
    // look one up by.
    if (writers.empty())
        return std::unexpected(
            invalid_input(fmt::format("review gate {} requires a backend-attested frozen review", step.node_id)));
    Json verdicts = Json::array();
    for (std::string const& writer : writers) {
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, writer, std::nullopt));
        if (latest.status != OrchestrationStepStatus::Succeeded)
            return std::unexpected(
                invalid_input(fmt::format("review gate {} cannot reuse incomplete writer {}", step.node_id, writer)));
        WriterMergeProof const proof = TRY(completed_writer_merge_proof_tx(tx, run.id, latest));
        // The gate's step id acts as the gate id, while the run position is the writer's. All
        // three merge values come from the same proof, so source and target cannot be mixed from
        // different merges.
        verdicts.push_back(TRY(completed_review_verdict_tx(tx, run.id, writer, latest.attempt, step.node_id,
                                                           proof.source_sha, proof.target_sha, proof.target_branch)));
    }
    return verdict_output(std::move(verdicts));
}

// Returns the approval record itself as the output. Pre-merge gates need a "merge" approval per
// writer, standalone ones a single "step" approval on their own attempt.
Result<Json> approval_gate_completion_output_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                OrchestrationStepAttempt const& step) {
    std::vector<std::string> const writers = TRY(eligible_premerge_writers(run.plan, step.node_id));
    if (writers.empty()) {
        constexpr std::string_view context = "Read standalone approval proof failed";
        // The oldest request wins when several are approved, and the id breaks ties, so repeated
        // calls on the same rows give the same output.
        auto stmt = TRY(in_context(
            tx.prepare(fmt::format("SELECT {} FROM orchestration_approvals WHERE run_id = ?1 AND step_id = ?2 "
                                   "AND attempt = ?3 AND kind = 'step' AND binding_key = ?2 AND status = 'approved' "
                                   "ORDER BY requested_at ASC, id ASC LIMIT 1",
                                   kApprovalColumns)),
            context));
        TRY_VOID(in_context(stmt.bind_all(run.id, step.node_id, step.attempt), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(
                fmt::format("approval gate {} attempt {} has no approved native decision", step.node_id, step.attempt)));
        OrchestrationApproval const approval = TRY(in_context(map_approval(stmt), context));
        return json::Writer<OrchestrationApproval>::write(approval);
    }
    Json approvals = Json::array();
    for (std::string const& writer : writers) {
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, writer, std::nullopt));
        if (latest.status != OrchestrationStepStatus::Succeeded)
            return std::unexpected(
                invalid_input(fmt::format("approval gate {} cannot reuse incomplete writer {}", step.node_id, writer)));
        WriterMergeProof const proof = TRY(completed_writer_merge_proof_tx(tx, run.id, latest));
        // Both commits and the target branch go into one binding, which is matched against the
        // approval's snapshot field. An approval of the same source commit for another target
        // therefore does not match.
        std::string const binding =
            TRY(merge_approval_snapshot_binding(proof.source_sha, proof.target_sha, proof.target_branch));
        // The approval belongs to the writer's attempt, with the gate's id as its binding key.
        auto approval = TRY(approved_bound_approval_tx(tx, run.id, writer, latest.attempt, "merge", step.node_id, binding));
        if (!approval)
            return std::unexpected(invalid_input(fmt::format(
                "approval gate {} has no exact approved merge decision for writer {}", step.node_id, writer)));
        approvals.push_back(json::Writer<OrchestrationApproval>::write(*approval));
    }
    return verdict_output(std::move(approvals));
}

// Builds the full output and drops it, so validation and output cannot come to differ in what they
// accept.
Result<void> validate_command_gate_completion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                 OrchestrationStepAttempt const& step, Json const& gate_node) {
    TRY_VOID(command_gate_completion_output_tx(tx, run, step, gate_node));
    return {};
}

// Works the same way for reviews, and so also refuses a review gate that has no writers.
Result<void> validate_review_gate_completion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                OrchestrationStepAttempt const& step) {
    TRY_VOID(review_gate_completion_output_tx(tx, run, step));
    return {};
}

}  // namespace ravel::orchestration
