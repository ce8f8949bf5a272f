/*
 * Works out how an active step attempt ends as failed or cancelled, and writes that ending. The
 * derivation turns durable evidence, the agent's terminal attestation and the recovery flags into
 * a proof, or into no proof when nothing yet justifies ending the attempt. The caller's requested
 * status is used only where no evidence dictates one; a finding or attestation otherwise decides.
 * Applying the proof updates the attempt row behind a status fence, then appends the event and
 * reads the row back. Both halves run in the caller's open transaction, so an error return leaves
 * the rollback to its owner.
 */
#include "orchestration/rules/terminal_proof.h"

#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/rules/attestations.h"
#include "orchestration/rules/evidence.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

using Step = OrchestrationStepStatus;

// Starts from an explicit array, so an empty proof list still comes out as an array.
Json list(std::vector<Json> const& items) {
    Json out = Json::array();
    for (Json const& item : items) out.push_back(item);
    return out;
}

Json evidence_object(V2TerminalEvidenceSummary const& evidence) {
    Json object = Json::object();
    object["commandExecutions"] = list(evidence.command_proofs);
    object["reviewExecutions"] = list(evidence.review_proofs);
    object["approvals"] = list(evidence.approval_proofs);
    return object;
}

// A writer's output keeps the agent's own result apart from the proofs gathered before the merge.
// Without an attestation agentOutput is an explicit null, so the key is present either way.
Json writer_object(std::optional<OrchestrationAgentTerminalAttestation> const& attestation,
                   V2TerminalEvidenceSummary const& evidence) {
    Json object = Json::object();
    object["agentOutput"] = attestation ? attestation->output : Json(nullptr);
    object["preMergeOutput"] = evidence_object(evidence);
    return object;
}

// For attempts ended without any recorded usage. The cost is set to 0.0 rather than left empty, so
// it is stored as a known zero, and the output stays unset, which keeps whatever output the row
// already holds.
V2StepTerminalProof zero_usage_proof(Step status, std::string diagnostic, std::string event_type) {
    V2StepTerminalProof proof;
    proof.status = status;
    proof.diagnostic = std::move(diagnostic);
    proof.event_type = std::move(event_type);
    proof.cost_usd = 0.0;
    return proof;
}

// The attested agent usage is the starting point, or zero when there is no attestation, and the
// usage in the evidence is added on top. The addition can fail, so callers must propagate the
// error.
Result<TerminalUsage> attested_usage(std::optional<OrchestrationAgentTerminalAttestation> const& attestation,
                                     V2TerminalEvidenceSummary const& evidence) {
    TerminalUsage usage{0.0, 0, 0};
    if (attestation) usage = {attestation->cost_usd, attestation->input_tokens, attestation->output_tokens};
    return add_terminal_usage(usage, evidence);
}

}  // namespace

Result<std::optional<V2StepTerminalProof>> derive_v2_negative_terminal_proof_tx(
    OrchestrationTx& tx, OrchestrationRun const& run, OrchestrationStepAttempt const& step, Json const& node,
    Step requested, bool pre_dispatch, bool stale_recovery) {
    using Proof = std::optional<V2StepTerminalProof>;
    auto kind = orchestration_node_kind(node);
    if (!kind) return std::unexpected(invalid_input(fmt::format("V2 node {} has no kind", step.node_id)));
    // Evidence is collected for this exact attempt number, so findings of an earlier try of the
    // same node do not end this one.
    V2TerminalEvidenceSummary const evidence = TRY(collect_v2_terminal_evidence_tx(tx, run.id, step.node_id, step.attempt));
    auto const& finding = evidence.failure;

    if (*kind != "agent_task") {
        if (finding) {
            // The diagnostic becomes the attempt's error message, so a blank one is refused here
            // instead of being replaced by an invented text.
            if (trim(finding->message).empty())
                return std::unexpected(
                    database_error("Derive V2 gate terminal proof failed", "negative durable evidence has no diagnostic"));
            V2StepTerminalProof proof;
            proof.status = finding->status;
            proof.diagnostic = finding->message;
            proof.event_type = finding->event_type;
            proof.output = evidence_object(evidence);
            // An unknown cost stays empty instead of becoming zero; the apply step then stores 0.0
            // with the known flag off.
            if (evidence.cost_known) proof.cost_usd = evidence.cost_usd;
            proof.input_tokens = evidence.input_tokens;
            proof.output_tokens = evidence.output_tokens;
            return Proof(std::move(proof));
        }
        // Without a finding, only stale recovery may end a non-agent step. Review and command
        // gates yield no proof even then; they need a finding of their own.
        if (!stale_recovery || *kind == "review_gate" || *kind == "command_gate") return Proof();
        if (*kind == "approval_gate")
            return Proof(zero_usage_proof(requested,
                                          fmt::format("Backend recovery cancelled the pending approval for stale V2 gate "
                                                      "{} before a native decision was committed",
                                                      step.node_id),
                                          "step.backend_stale_approval_cancelled"));
        return Proof(zero_usage_proof(requested,
                                      fmt::format("Backend terminalized non-model V2 {} step {} before a successful "
                                                  "proof was committed",
                                                  *kind, step.node_id),
                                      "step.backend_non_model_terminalized"));
    }

    auto attestation = TRY(read_agent_terminal_attestation_tx(
        tx, run.id, step.node_id, step.attempt,
        step.session_id ? std::optional<std::string_view>(*step.session_id) : std::nullopt));
    // Stays empty both when there is no attestation and when its outcome is neither failed nor
    // cancelled. Code below that needs to tell the two apart also checks the attestation itself.
    std::optional<Step> attested;
    if (attestation && attestation->outcome == OrchestrationTerminalOutcome::Failed) attested = Step::Failed;
    if (attestation && attestation->outcome == OrchestrationTerminalOutcome::Cancelled) attested = Step::Cancelled;
    bool const writer = orchestration_node_is_writer(node);

    // A writer's finding is negative at once and skips the stale-merge check below.
    bool negative = writer && finding;
    // This is a stale writer whose agent ended without failure or cancellation and whose evidence
    // holds no finding. Whether it may be failed depends on how far its merge got, so the merge
    // row is consulted before anything is decided.
    if (!negative && writer && !finding && attestation && !attested && stale_recovery) {
        if (run.status != OrchestrationRunStatus::Recovering)
            return std::unexpected(invalid_input(fmt::format(
                "stale writer recovery for {} attempt {} requires the durable recovering run fence", step.node_id,
                step.attempt)));
        // Remains empty when the attempt has no merge row, which is the one case that passes all
        // three checks below and reaches the proof.
        std::optional<std::string> merge_status;
        {
            constexpr std::string_view context = "Read stale writer merge fence failed";
            auto stmt = TRY(in_context(tx.prepare("SELECT status FROM orchestration_merge_operations WHERE run_id = ?1 "
                                                  "AND step_id = ?2 AND attempt = ?3"),
                                       context));
            TRY_VOID(in_context(stmt.bind_all(run.id, step.node_id, step.attempt), context));
            if (TRY(in_context(stmt.step(), context))) merge_status = stmt.column_text(0);
        }
        // With an intent on record the merge may be partly carried out, so failing the attempt now
        // could contradict its result. The caller has to settle the merge first.
        if (merge_status == "intent")
            return std::unexpected(invalid_input(
                fmt::format("writer {} attempt {} has an unreconciled merge intent; merge recovery must settle it before "
                            "stale-attempt recovery",
                            step.node_id, step.attempt)));
        constexpr std::string_view fence = "Resolve stale writer merge fence failed";
        // A completed merge and a still active attempt contradict each other, so this is reported
        // as a storage error and not as a failed step.
        if (merge_status == "completed")
            return std::unexpected(database_error(
                fence, fmt::format("writer {} attempt {} is active despite a completed durable merge", step.node_id,
                                   step.attempt)));
        if (merge_status)
            return std::unexpected(database_error(fence, fmt::format("writer {} attempt {} has invalid durable merge "
                                                                     "status {}",
                                                                     step.node_id, step.attempt, *merge_status)));
        TerminalUsage const usage = TRY(attested_usage(attestation, evidence));
        V2StepTerminalProof proof;
        // Fixed to failed whatever status was requested, because the agent's work finished but
        // never reached a merge. Its output and usage are still kept in the proof.
        proof.status = Step::Failed;
        proof.diagnostic = fmt::format("Backend recovery interrupted writer {} attempt {} after native completion but "
                                       "before a durable merge intent was committed",
                                       step.node_id, step.attempt);
        proof.output = writer_object(attestation, evidence);
        proof.event_type = "step.backend_stale_writer_interrupted";
        proof.cost_usd = usage.cost_usd;
        proof.input_tokens = usage.input_tokens;
        proof.output_tokens = usage.output_tokens;
        return Proof(std::move(proof));
    }
    // Reached by non-writers, and by writers without a finding that did not take the stale path. A
    // finding or a negative attestation makes the case negative; failing that, only an attempt
    // still pending or ready before dispatch can be ended, with zero usage.
    if (!negative) {
        if (attested || finding) {
            negative = true;
        } else {
            if (pre_dispatch && (step.status == Step::Pending || step.status == Step::Ready))
                return Proof(zero_usage_proof(requested,
                                              "Backend recovery terminalized an agent attempt before provider dispatch",
                                              "step.backend_pre_dispatch_terminalized"));
            return Proof();
        }
    }
    // A writer with a finding but no attestation gets no proof yet, since its agent output and
    // usage would be missing from the stored terminal. A non-writer goes on with the finding
    // alone.
    if (writer && !attestation) return Proof();
    Step status = Step::Failed;
    std::optional<std::string> diagnostic;
    // Failure outranks cancellation, whichever source reports it, and a finding's message is
    // preferred when both agree. For example, a cancelled finding with a failed attestation gives
    // a failed status carrying the attestation's error message, while a cancelled finding with no
    // failed attestation gives a cancelled status with the finding's message.
    if (finding && finding->status == Step::Failed) {
        diagnostic = finding->message;
    } else if (finding && attested == Step::Failed) {
        diagnostic = attestation->error_message;
    } else if (finding) {
        status = Step::Cancelled;
        diagnostic = finding->message;
    } else if (attested == Step::Failed) {
        diagnostic = attestation->error_message;
    } else {
        // With no finding and no failed attestation, the checks above leave only a cancelled
        // attestation, so dereferencing it is valid here.
        status = Step::Cancelled;
        diagnostic = attestation->error_message;
    }
    if (!diagnostic)
        return std::unexpected(
            database_error("Derive V2 agent terminal proof failed", "negative native evidence has no diagnostic"));
    TerminalUsage const usage = TRY(attested_usage(attestation, evidence));
    V2StepTerminalProof proof;
    proof.status = status;
    proof.diagnostic = std::move(*diagnostic);
    if (writer) {
        proof.output = writer_object(attestation, evidence);
    } else if (attestation) {
        proof.output = attestation->output;
    }
    // A finding names the event type even when the attestation supplied the diagnostic.
    proof.event_type = finding ? finding->event_type : "step.agent_terminal_attested";
    proof.cost_usd = usage.cost_usd;
    proof.input_tokens = usage.input_tokens;
    proof.output_tokens = usage.output_tokens;
    return Proof(std::move(proof));
}

Result<std::pair<OrchestrationStepAttempt, std::optional<OrchestrationEvent>>> apply_v2_terminal_proof_tx(
    OrchestrationTx& tx, OrchestrationRun const& run, OrchestrationStepAttempt const& step,
    V2StepTerminalProof const& proof, std::int64_t now) {
    constexpr std::string_view context = "Apply backend V2 terminal proof failed";
    // The proof is validated before the attempt's state is looked at, so a malformed proof is an
    // error even for an attempt that has already ended.
    if (proof.status != Step::Failed && proof.status != Step::Cancelled)
        return std::unexpected(database_error(context, "negative terminal authority received a non-negative status"));
    if (trim(proof.diagnostic).empty())
        return std::unexpected(database_error(context, "negative terminal authority has no canonical diagnostic"));
    // The finiteness test is needed beside the sign test because NaN compares false with "less
    // than zero". An empty cost is allowed.
    if ((proof.cost_usd && (!std::isfinite(*proof.cost_usd) || *proof.cost_usd < 0)) || proof.input_tokens < 0 ||
        proof.output_tokens < 0)
        return std::unexpected(database_error(context, "native terminal usage is not finite and non-negative"));
    using Applied = std::pair<OrchestrationStepAttempt, std::optional<OrchestrationEvent>>;
    // Makes a repeated application harmless: nothing is written and no second event is appended.
    if (is_terminal(step.status)) return Applied{step, std::nullopt};
    std::optional<std::string> output;
    if (proof.output) output = TRY(json_string(*proof.output, "backend terminal proof output"));
    {
        // A null output keeps the stored output_json through COALESCE. The old status in the WHERE
        // clause is the fence: if the step was read as one status and the row has since moved to
        // another, no row matches.
        auto stmt = TRY(in_context(
            tx.prepare("UPDATE orchestration_step_attempts SET status = ?1, output_json = COALESCE(?2, output_json), "
                       "error_message = ?3, cost_usd = ?4, cost_usd_known = ?5, input_tokens = ?6, output_tokens = ?7, "
                       "finished_at = ?8, updated_at = ?8 WHERE id = ?9 AND status = ?10"),
            context));
        TRY_VOID(in_context(stmt.bind_all(as_str(proof.status), output, proof.diagnostic, proof.cost_usd.value_or(0.0),
                                          proof.cost_usd.has_value(), proof.input_tokens, proof.output_tokens, now,
                                          step.id, as_str(step.status)),
                            context));
        // Anything but one changed row stops here, before an event could record a transition that
        // did not happen.
        if (TRY(in_context(stmt.run(), context)) != 1)
            return std::unexpected(database_error(context, "step lost its exact active status fence"));
    }
    Json payload = Json::object();
    payload["attempt"] = step.attempt;
    payload["from"] = std::string(as_str(step.status));
    payload["to"] = std::string(as_str(proof.status));
    payload["sessionId"] = step.session_id ? Json(*step.session_id) : Json(nullptr);
    payload["error"] = proof.diagnostic;
    // The event itself is always named "step.status_changed"; the proof's event type survives as
    // its trigger.
    payload["trigger"] = proof.event_type;
    OrchestrationEvent event = TRY(append_event_tx(tx, run.id, step.node_id, "step.status_changed", payload, now));
    // Read back so that the caller gets the row as stored, including an output that COALESCE kept.
    OrchestrationStepAttempt updated = TRY(read_step_tx(tx, run.id, step.node_id, step.attempt));
    return Applied{std::move(updated), std::move(event)};
}

}  // namespace ravel::orchestration
