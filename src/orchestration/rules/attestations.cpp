/*
 * Loads the stored outcome, output and usage of one agent attempt and refuses a row that
 * contradicts itself. An absent row is a normal empty answer, while a row that cannot be decoded
 * or breaks a rule is a database error. The checks come before the record is filled, so a returned
 * attestation has passed all of them.
 */
#include "orchestration/rules/attestations.h"

#include <cmath>

#include "core/text.h"
#include "json/json.h"
#include "orchestration/rules/transaction.h"

namespace ravel::orchestration {

Result<std::optional<OrchestrationAgentTerminalAttestation>> read_agent_terminal_attestation_tx(
    OrchestrationTx& tx, std::string_view run_id, std::string_view step_id, std::int64_t attempt,
    std::optional<std::string_view> session_id) {
    if (!session_id) return std::nullopt;
    constexpr std::string_view context = "Read V2 agent terminal proof failed";
    auto stmt = TRY(in_context(
        tx.prepare("SELECT outcome, output_json, error_message, cost_usd, cost_usd_known, input_tokens, output_tokens "
                   "FROM orchestration_agent_terminal_attestations WHERE run_id = ?1 AND step_id = ?2 "
                   "AND attempt = ?3 AND session_id = ?4"),
        context));
    TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt, *session_id), context));
    if (!TRY(in_context(stmt.step(), context))) return std::nullopt;
    auto outcome = terminal_outcome_from_text(stmt.column_text(0));
    if (!outcome) return std::unexpected(database_error("Decode V2 agent terminal proof failed", "stored outcome is invalid"));
    auto output = parse_json(stmt.column_text(1));
    if (!output) return std::unexpected(database_error("Decode V2 agent terminal output failed", output.error()));
    std::optional<std::string> error = stmt.column_optional_text(2);
    double const cost = stmt.column_double(3);
    // A flag other than 1 leaves cost_usd empty, so a stored 0 with flag 0 is not taken for a free
    // turn. The stored number must still be finite and non-negative.
    bool const cost_known = stmt.column_int64(4) == 1;
    std::int64_t const input_tokens = stmt.column_int64(5);
    std::int64_t const output_tokens = stmt.column_int64(6);
    constexpr std::string_view validate = "Validate V2 agent terminal proof failed";
    if (input_tokens < 0 || output_tokens < 0 || !std::isfinite(cost) || cost < 0)
        return std::unexpected(database_error(validate, "stored usage is not finite and non-negative"));
    // An outcome other than success needs a diagnostic, and one made up of blanks counts as
    // missing.
    if (*outcome != OrchestrationTerminalOutcome::Succeeded && (!error || trim(*error).empty()))
        return std::unexpected(database_error(validate, "negative terminal has no diagnostic"));
    // Success requires NULL here; even an empty string is refused.
    if (*outcome == OrchestrationTerminalOutcome::Succeeded && error)
        return std::unexpected(database_error(validate, "successful terminal carries an error"));
    OrchestrationAgentTerminalAttestation attestation;
    attestation.outcome = *outcome;
    attestation.output = std::move(*output);
    attestation.error_message = std::move(error);
    if (cost_known) attestation.cost_usd = cost;
    attestation.input_tokens = input_tokens;
    attestation.output_tokens = output_tokens;
    return attestation;
}

}  // namespace ravel::orchestration
