/*
 * Brings a V2 step attempt to its end, either to success from durable evidence or to failure or
 * cancellation after that evidence has been consulted. Each entry point checks its arguments,
 * reads the clock, takes the lock and then a transaction, and loads the run and the step's latest
 * attempt before it decides anything. Legacy runs and outdated attempt numbers are refused. The
 * rules functions called with the shared transaction do the reading of evidence and the writing,
 * and a commit comes last, so an error on the way undoes the whole change. Repeating a request
 * that has already taken effect yields the stored step with an empty event list.
 */
#include "orchestration/store/completion.h"

#include <cmath>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/attestations.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/retry.h"
#include "orchestration/rules/success.h"
#include "orchestration/rules/terminal_proof.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

// Uses the caller's input only to name the run, step and attempt and to confirm the intent. What
// gets recorded is a completion derived inside the transaction from the run and the stored step.
Result<StepChange> complete_v2_proven_step(Database& db, TransitionOrchestrationStepInput const& in,
                                           OrchestrationClock const& clock) {
    TRY_VOID(non_empty(in.run_id, "runId"));
    TRY_VOID(non_empty(in.step_id, "stepId"));
    if (in.status != OrchestrationStepStatus::Succeeded)
        return std::unexpected(invalid_input("backend V2 completion requires succeeded status"));
    if (!in.attempt || *in.attempt < 1)
        return std::unexpected(invalid_input("backend V2 completion requires an exact positive attempt"));
    // One reading is handed to the write below, taken before the lock, so time spent waiting for
    // the connection is not part of the timestamp.
    std::int64_t const now = clock();
    // The guard must be declared before the transaction: locals are destroyed in reverse, so a
    // rollback still runs while the connection is locked.
    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin proven V2 completion failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const run = TRY(read_run_tx(tx, in.run_id));
    if (!TRY(orchestration_run_is_v2(run)))
        return std::unexpected(invalid_input("backend V2 completion cannot target a legacy run"));
    // This comes before the replay branch, so a repeated request is refused too once the run has
    // ended. complete_v2_agent_task orders these checks the other way round.
    if (is_terminal(run.status))
        return std::unexpected(
            invalid_input(fmt::format("backend V2 completion requires a nonterminal run, found {}", as_str(run.status))));
    // Without an attempt number the latest attempt is read. If a retry has created attempt 2, a
    // late completion for attempt 1 fails the comparison below.
    OrchestrationStepAttempt const step = TRY(read_step_tx(tx, in.run_id, in.step_id, std::nullopt));
    if (step.attempt != *in.attempt)
        return std::unexpected(invalid_input(fmt::format("backend V2 completion attempt is stale for {}", in.step_id)));
    Json const* node = TRY(orchestration_plan_node(run.plan, in.step_id));
    // Agent tasks are turned away here whether they write or not; the writer test only chooses
    // which message tells the caller the proper route.
    if (orchestration_node_kind(*node) == std::optional<std::string_view>("agent_task")) {
        if (orchestration_node_is_writer(*node))
            return std::unexpected(
                invalid_input(fmt::format("V2 writer {} may succeed only inside the backend merge fence", in.step_id)));
        return std::unexpected(
            invalid_input(fmt::format("V2 agent task {} requires exact backend session-owner completion", in.step_id)));
    }
    // Built before the status is examined because both paths need it: a replay is compared with
    // it, a first completion is stored from it.
    TransitionOrchestrationStepInput const completion = TRY(canonical_v2_proven_step_completion_tx(tx, run, step));
    if (step.status == OrchestrationStepStatus::Succeeded) {
        if (!v2_success_replay_matches(step, completion))
            return std::unexpected(invalid_input(
                fmt::format("backend V2 completion replay for {} attempt {} differs from its canonical durable proof",
                            in.step_id, step.attempt)));
        TRY_VOID(transaction.commit("Commit idempotent proven V2 completion failed"));
        return StepChange{step, {}};
    }
    // The authority is a separate result from the completion and is moved into the apply call, so
    // it serves a single success.
    auto authority = TRY(authorize_v2_proven_step_success_tx(tx, run, step));
    if (!authority)
        return std::unexpected(
            database_error("Authorize proven V2 completion failed", "V2 completion authority was unexpectedly absent"));
    auto [updated, event] = TRY(apply_v2_succeeded_step_tx(tx, run, step, completion, std::move(authority),
                                                          "step.backend_proof_validated", now));
    TRY_VOID(transaction.commit("Commit proven V2 completion failed"));
    return StepChange{std::move(updated), {std::move(event)}};
}

// Accepts a success only if the session that owns the attempt left a terminal attestation saying
// so. The checks run from identity (attempt, session) through the plan node (agent task, not a
// writer, read-only) to the evidence.
Result<StepChange> complete_v2_agent_task(Database& db, CompleteV2AgentTaskInput const& in,
                                          OrchestrationClock const& clock) {
    TRY_VOID(non_empty(in.run_id, "runId"));
    TRY_VOID(non_empty(in.step_id, "stepId"));
    TRY_VOID(non_empty(in.session_id, "sessionId"));
    if (in.attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    // The finiteness test is needed beside the sign test, since NaN < 0 is false and would
    // otherwise pass.
    if ((in.cost_usd && (!std::isfinite(*in.cost_usd) || *in.cost_usd < 0)) || in.input_tokens < 0 ||
        in.output_tokens < 0)
        return std::unexpected(invalid_input("agent completion usage must be finite and non-negative"));
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin V2 agent completion failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const run = TRY(read_run_tx(tx, in.run_id));
    if (!TRY(orchestration_run_is_v2(run)))
        return std::unexpected(invalid_input("backend V2 agent completion cannot target a legacy run"));
    OrchestrationStepAttempt const step = TRY(read_step_tx(tx, in.run_id, in.step_id, std::nullopt));
    if (step.attempt != in.attempt)
        return std::unexpected(invalid_input(
            fmt::format("V2 agent completion attempt {} is stale; latest attempt is {}", in.attempt, step.attempt)));
    // An attempt with no session recorded is refused like one owned by another session.
    if (!step.session_id || *step.session_id != in.session_id)
        return std::unexpected(invalid_input(fmt::format("V2 agent completion session {} does not own {} attempt {}",
                                                         in.session_id, in.step_id, in.attempt)));
    Json const* node = TRY(orchestration_plan_node(run.plan, in.step_id));
    // The kind is optional, so a node that has none compares unequal and is refused as well.
    if (orchestration_node_kind(*node) != std::optional<std::string_view>("agent_task"))
        return std::unexpected(invalid_input(fmt::format("V2 node {} is not an agent task", in.step_id)));
    if (orchestration_node_is_writer(*node))
        return std::unexpected(
            invalid_input(fmt::format("V2 writer {} may succeed only inside the backend merge fence", in.step_id)));
    // A missing workspace or a missing access member counts as a refusal; read-only access must be
    // stated in the plan and is not assumed.
    Json const* workspace = json_member(*node, "workspace");
    Json const* access = workspace ? json_member(*workspace, "access") : nullptr;
    if (!access || *access != "read_only")
        return std::unexpected(invalid_input(
            fmt::format("V2 agent completion requires read-only workspace authority for {}", in.step_id)));
    // Looked up by run, step, attempt and session together, so evidence from an earlier attempt
    // cannot complete this one.
    auto attestation = TRY(read_agent_terminal_attestation_tx(tx, run.id, in.step_id, in.attempt, in.session_id));
    if (!attestation)
        return std::unexpected(invalid_input(fmt::format(
            "V2 agent completion has no durable native terminal for {} attempt {}", in.step_id, in.attempt)));
    if (attestation->outcome != OrchestrationTerminalOutcome::Succeeded)
        return std::unexpected(invalid_input(fmt::format("V2 agent completion native outcome is {}, not succeeded",
                                                         as_str(attestation->outcome))));
    // The result comes from the attestation, not from the usage figures in the request.
    TransitionOrchestrationStepInput const completion = agent_completion_input(run.id, step, in.session_id, *attestation);
    if (step.status == OrchestrationStepStatus::Succeeded) {
        // Deliberately without TRY: a failed validation and a mismatch with the stored result both
        // end in the one replay message below.
        auto proof = validate_v2_agent_task_completion_tx(tx, run, step);
        if (!proof || !v2_success_replay_matches(step, completion))
            return std::unexpected(invalid_input(fmt::format(
                "V2 agent completion replay for {} attempt {} differs from its immutable result", in.step_id, in.attempt)));
        TRY_VOID(transaction.commit("Commit idempotent V2 agent completion failed"));
        return StepChange{step, {}};
    }
    // The running checks follow the replay branch, so an already recorded success can still be
    // answered after the run has moved on.
    if (run.status != OrchestrationRunStatus::Running)
        return std::unexpected(
            invalid_input(fmt::format("V2 agent completion requires a running run, found {}", as_str(run.status))));
    if (step.status != OrchestrationStepStatus::Running)
        return std::unexpected(invalid_input(
            fmt::format("V2 read-only agent task {} cannot complete from {}", in.step_id, as_str(step.status))));
    // Appended before the status change, which fixes the order of the two events; both carry the
    // same timestamp.
    OrchestrationEvent completed = TRY(append_agent_completion_tx(tx, run, step, completion, now));
    // The authority is minted directly here, resting on the checks made above, whereas
    // complete_v2_proven_step has to obtain one from the authorization rule.
    auto [updated, changed] = TRY(apply_v2_succeeded_step_tx(tx, run, step, completion,
                                                            mint_v2_step_completion_authority(run, step),
                                                            "step.agent_completed", now));
    // Validates the step as just written. A failure returns before the commit, so the status
    // change and both events are rolled back together.
    TRY_VOID(validate_v2_agent_task_completion_tx(tx, run, updated));
    TRY_VOID(transaction.commit("Commit V2 agent completion failed"));
    return StepChange{std::move(updated), {std::move(completed), std::move(changed)}};
}

// The requested status is a wish, not the outcome: evidence in the store decides, and a request to
// cancel can come back as a succeeded step.
Result<StepChange> resolve_v2_step_terminal_request_inner(Database& db, std::string_view run_id,
                                                          std::string_view step_id, std::int64_t attempt,
                                                          OrchestrationStepStatus requested, bool pre_dispatch,
                                                          bool stale_recovery, OrchestrationClock const& clock) {
    TRY_VOID(non_empty(run_id, "runId"));
    TRY_VOID(non_empty(step_id, "stepId"));
    if (attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    if (requested != OrchestrationStepStatus::Failed && requested != OrchestrationStepStatus::Cancelled)
        return std::unexpected(invalid_input("backend V2 terminal request requires failed or cancelled status"));
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db, "Lock V2 terminal resolution failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin V2 terminal resolution failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const run = TRY(read_run_tx(tx, run_id));
    if (!TRY(orchestration_run_is_v2(run)))
        return std::unexpected(invalid_input("backend V2 terminal resolution cannot target a legacy run"));
    OrchestrationStepAttempt const step = TRY(read_step_tx(tx, run_id, step_id, std::nullopt));
    if (step.attempt != attempt)
        return std::unexpected(invalid_input(fmt::format(
            "backend V2 terminal resolution attempt {} is stale; latest attempt is {}", attempt, step.attempt)));
    // Any ended attempt is returned as it stands, even if it ended differently: asking to cancel a
    // failed attempt answers failed with no events. Placed before the run check so that this also
    // works after the run has ended.
    if (is_terminal(step.status)) {
        TRY_VOID(transaction.commit("Commit idempotent V2 terminal resolution failed"));
        return StepChange{step, {}};
    }
    if (is_terminal(run.status))
        return std::unexpected(invalid_input(
            fmt::format("active V2 step cannot be resolved after terminal run status {}", as_str(run.status))));
    Json const* node = TRY(orchestration_plan_node(run.plan, step_id));
    if (!orchestration_node_kind(*node))
        return std::unexpected(invalid_input(fmt::format("V2 node {} has no kind", step_id)));
    // Success is tried before any negative proof, otherwise a late failure request could overwrite
    // work that the evidence shows as finished. An empty result means no success could be applied
    // and the request goes on.
    if (auto success = TRY(apply_v2_success_first_tx(tx, run, step, *node, now))) {
        TRY_VOID(transaction.commit("Commit success-first V2 terminal resolution failed"));
        return StepChange{std::move(success->step), std::move(success->events)};
    }
    auto proof = TRY(derive_v2_negative_terminal_proof_tx(tx, run, step, *node, requested, pre_dispatch, stale_recovery));
    // Without proof the request fails and the step keeps its status, so that no retry starts while
    // the earlier attempt is still unaccounted for.
    if (!proof)
        return std::unexpected(invalid_input(fmt::format(
            "V2 terminal proof unavailable for {} attempt {}; retry is unsafe until native accounting is durable",
            step_id, attempt)));
    std::vector<OrchestrationEvent> events;
    // Pending approvals of a stale gate are cancelled in the same transaction as the gate, so
    // neither change is stored without the other. The scope limits this to the approvals belonging
    // to this step.
    if (stale_recovery && orchestration_node_kind(*node) == std::optional<std::string_view>("approval_gate")) {
        std::set<std::string> const scope = TRY(approval_scope_for_step(run.plan, step_id));
        events = TRY(cancel_pending_approvals_tx(
            tx, run.id, &scope,
            fmt::format("Approval cancelled because backend recovery terminalized stale gate {} attempt {}.", step_id,
                        attempt),
            now));
    }
    auto [updated, event] = TRY(apply_v2_terminal_proof_tx(tx, run, step, *proof, now));
    // The step's event is optional and goes after the approval cancellations, so the returned list
    // may hold only those or be empty.
    if (event) events.push_back(std::move(*event));
    TRY_VOID(transaction.commit("Commit V2 terminal resolution failed"));
    return StepChange{std::move(updated), std::move(events)};
}

}  // namespace ravel::orchestration
