/*
 * Keeps the final report of an agent session for one step attempt: outcome, output, error and
 * usage. Staging checks the report, confirms that the session is bound to the step's latest
 * attempt, and writes it once; an identical repeat succeeds and a differing one is refused.
 * Reading looks the report up by the same four identifiers and validates the stored values before
 * returning them. Both sides must agree on how an unknown cost is stored, namely as zero with a
 * separate flag.
 */
#include "orchestration/store/attestations.h"

#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/journal.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

namespace {

// Shared by the write and the read, so both accept the same identifiers; attempts are numbered
// from 1.
Result<void> check_ids(std::string_view run_id, std::string_view step_id, std::int64_t attempt,
                       std::string_view session_id) {
    TRY_VOID(non_empty(run_id, "runId"));
    TRY_VOID(non_empty(step_id, "stepId"));
    TRY_VOID(non_empty(session_id, "sessionId"));
    if (attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    return {};
}

}  // namespace

// True means the attestation is stored, whether by this call or an earlier identical one. False
// means it does not apply, because the plan is not schema version 2 or the node is not an agent
// task; nothing is written then.
Result<bool> stage_orchestration_agent_terminal_attestation(Database& db, std::string_view run_id,
                                                            std::string_view step_id, std::int64_t attempt,
                                                            std::string_view session_id,
                                                            OrchestrationAgentTerminalAttestation const& attestation,
                                                            OrchestrationClock const& clock) {
    TRY_VOID(check_ids(run_id, step_id, attempt, session_id));
    // An absent cost is allowed and means unknown. The finite test is needed besides the sign test
    // because NaN < 0 is false and would otherwise pass.
    if ((attestation.cost_usd && (!std::isfinite(*attestation.cost_usd) || *attestation.cost_usd < 0)) ||
        attestation.input_tokens < 0 || attestation.output_tokens < 0)
        return std::unexpected(invalid_input("agent terminal usage must be finite and non-negative"));
    bool const succeeded = attestation.outcome == OrchestrationTerminalOutcome::Succeeded;
    // Outcome and error must agree: failure or cancellation needs a non-blank message, and success
    // must have none, so even an empty string is refused there.
    if (!succeeded && (!attestation.error_message || trim(*attestation.error_message).empty()))
        return std::unexpected(invalid_input("a failed or cancelled agent terminal requires an error"));
    if (succeeded && attestation.error_message)
        return std::unexpected(invalid_input("a successful agent terminal cannot carry an error"));
    // Serialised before the lock is taken, so output that cannot be encoded fails without touching
    // the database.
    std::string const output = TRY(json_string(attestation.output, "agent terminal output"));

    auto guard = TRY(lock_orchestration(db, "Lock agent terminal attestation handoff failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin agent terminal attestation handoff failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const run = TRY(read_run_tx(tx, run_id));
    Json const* schema = json_member(run.plan, "schemaVersion");
    // The type is tested as well as the value: a version written as "2" or 2.0 is not an unsigned
    // integer and gives false, not an error.
    if (!schema || !schema->is_number_unsigned() || *schema != 2) return false;
    OrchestrationStepAttempt const exact = TRY(read_step_tx(tx, run_id, step_id, attempt));
    // Without an attempt number the newest one is read. If a retry created attempt 3, a late
    // report for attempt 2 is rejected as stale.
    OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run_id, step_id, std::nullopt));
    if (latest.attempt != attempt)
        return std::unexpected(invalid_input(
            fmt::format("attempt {} is stale for step {}; latest attempt is {}", attempt, step_id, latest.attempt)));
    // An attempt with no recorded session is refused too, so the binding has to be stored before
    // the agent reports.
    if (!exact.session_id || *exact.session_id != session_id)
        return std::unexpected(invalid_input(fmt::format(
            "session {} does not match the durable writer binding for step {} attempt {}", session_id, step_id, attempt)));
    Json const* node = TRY(orchestration_plan_node(run.plan, step_id));
    if (orchestration_node_kind(*node) != std::optional<std::string_view>("agent_task")) return false;

    std::string const outcome(as_str(attestation.outcome));
    {
        constexpr std::string_view context = "Read agent terminal attestation handoff failed";
        auto stmt = TRY(in_context(
            tx.prepare("SELECT session_id, outcome, output_json, error_message, cost_usd, cost_usd_known, input_tokens, "
                       "output_tokens FROM orchestration_agent_terminal_attestations WHERE run_id = ?1 "
                       "AND step_id = ?2 AND attempt = ?3"),
            context));
        TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt), context));
        // A row for this attempt already exists, so the call is either a replay or a conflict; the
        // stored row is not changed in either case.
        if (TRY(in_context(stmt.step(), context))) {
            auto stored_output = parse_json(stmt.column_text(2));
            if (!stored_output)
                return std::unexpected(
                    database_error("Decode agent terminal attestation handoff failed", stored_output.error()));
            bool const cost_known = stmt.column_int64(5) == 1;
            // Output is compared as parsed JSON rather than as text. Cost is compared by its flag
            // first and by amount only when one was supplied, so unknown matches unknown but not a
            // known 0.0. The creation time is left out, since a replay naturally comes later.
            bool const same = stmt.column_text(0) == session_id && stmt.column_text(1) == outcome &&
                              json_equal(*stored_output, attestation.output) &&
                              stmt.column_optional_text(3) == attestation.error_message &&
                              cost_known == attestation.cost_usd.has_value() &&
                              (!attestation.cost_usd || stmt.column_double(4) == *attestation.cost_usd) &&
                              stmt.column_int64(6) == attestation.input_tokens &&
                              stmt.column_int64(7) == attestation.output_tokens;
            if (!same)
                return std::unexpected(invalid_input(fmt::format(
                    "agent terminal attestation for step {} attempt {} is immutable", step_id, attempt)));
            // Replacing the statement releases the SELECT, which is still positioned on its row,
            // before the transaction commits.
            stmt = sqlite::Statement();
            TRY_VOID(transaction.commit("Commit agent terminal attestation replay failed"));
            return true;
        }
    }
    {
        constexpr std::string_view context = "Persist agent terminal attestation handoff failed";
        auto stmt = TRY(in_context(
            tx.prepare("INSERT INTO orchestration_agent_terminal_attestations (run_id, step_id, attempt, session_id, "
                       "outcome, output_json, error_message, cost_usd, cost_usd_known, input_tokens, output_tokens, "
                       "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"),
            context));
        // A missing cost is written as 0.0 with the flag off, and a real cost of zero as 0.0 with
        // the flag on; the flag alone tells them apart. The clock is read here, so a replay does
        // not use it.
        TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt, session_id, outcome, output,
                                          attestation.error_message, attestation.cost_usd.value_or(0.0),
                                          attestation.cost_usd.has_value(), attestation.input_tokens,
                                          attestation.output_tokens, clock()),
                            context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    TRY_VOID(transaction.commit("Commit agent terminal attestation handoff failed"));
    return true;
}

// The session is part of the lookup, so asking with another session's id gives an empty result,
// just like an attempt with no report.
Result<std::optional<OrchestrationAgentTerminalAttestation>> get_orchestration_agent_terminal_attestation(
    Database& db, std::string_view run_id, std::string_view step_id, std::int64_t attempt,
    std::string_view session_id) {
    TRY_VOID(check_ids(run_id, step_id, attempt, session_id));
    auto guard = TRY(lock_orchestration(db, "Lock agent terminal attestation failed"));
    constexpr std::string_view context = "Read agent terminal attestation failed";
    auto stmt = TRY(in_context(
        guard.conn().prepare("SELECT outcome, output_json, error_message, cost_usd, cost_usd_known, input_tokens, "
                             "output_tokens FROM orchestration_agent_terminal_attestations WHERE run_id = ?1 "
                             "AND step_id = ?2 AND attempt = ?3 AND session_id = ?4"),
        context));
    TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt, session_id), context));
    if (!TRY(in_context(stmt.step(), context))) return std::nullopt;
    auto outcome = terminal_outcome_from_text(stmt.column_text(0));
    // An outcome text that does not map to a known value is a database error, not an empty result,
    // so damaged data is not mistaken for a missing report.
    if (!outcome) return std::unexpected(database_error("Decode agent terminal attestation failed", "stored outcome is invalid"));
    auto output = parse_json(stmt.column_text(1));
    if (!output) return std::unexpected(database_error("Decode agent terminal attestation output failed", output.error()));
    double const cost = stmt.column_double(3);
    std::int64_t const input_tokens = stmt.column_int64(5);
    std::int64_t const output_tokens = stmt.column_int64(6);
    // Applies the same limits as staging to what was read. The cost is checked even when its flag
    // says unknown, which holds for the 0.0 written in that case.
    if (!std::isfinite(cost) || cost < 0 || input_tokens < 0 || output_tokens < 0)
        return std::unexpected(
            database_error("Validate agent terminal attestation failed", "stored usage is not finite and non-negative"));
    OrchestrationAgentTerminalAttestation attestation;
    attestation.outcome = *outcome;
    attestation.output = std::move(*output);
    attestation.error_message = stmt.column_optional_text(2);
    // The amount is passed on only when the flag is set; otherwise the cost stays empty and the
    // stored zero does not look like a free run.
    if (stmt.column_int64(4) == 1) attestation.cost_usd = cost;
    attestation.input_tokens = input_tokens;
    attestation.output_tokens = output_tokens;
    return attestation;
}

}  // namespace ravel::orchestration
