// Budget admission of version-2 step attempts: each attempt's frozen
// reservation (a writer also reserves for the private reviews before its
// merge; a review gate whose writer already paid reserves nothing), checked
// once against the run's durable usage and the active reservations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/json_fwd.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;

/// A frozen reservation; zero in a dimension the budget does not limit.
struct V2BudgetReservation {
    double cost_usd = 0.0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
};

/// Which dimensions the budget limits.
struct V2BudgetFlags {
    bool cost = false;
    bool input_tokens = false;
    bool output_tokens = false;
};

/// A number in the shortest decimal that reads back as the same double,
/// without exponent ("10.1", "3").
std::string budget_number_text(double value);

/// Admits the attempt once: records its reservation and admission time, or
/// refuses; the back-pressure variant when only active reservations block it.
Result<void> admit_v2_step_budget_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                     OrchestrationStepAttempt const& step, std::int64_t now);
/// The reservation of the node an attempt runs.
Result<V2BudgetReservation> v2_attempt_budget_reservation_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                             Json const& node, V2BudgetFlags flags);
/// One node's own reservation from its estimates and frozen rates.
Result<V2BudgetReservation> v2_node_budget_reservation(Json const& node, V2BudgetFlags flags);
/// Whether an admitted attempt may still start an effect (the effect's name
/// goes into the refusals); the run's duration deadline when it has one.
Result<std::optional<std::int64_t>> validate_v2_attempt_effect_budget_tx(OrchestrationTx& tx,
                                                                         OrchestrationRun const& run,
                                                                         OrchestrationStepAttempt const& step,
                                                                         std::string_view effect, std::int64_t now);
/// Whether every eligible writer of the review gate durably paid for it.
Result<bool> v2_review_gate_charge_is_durably_proven_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                        std::string_view gate_id);

}  // namespace ravel::orchestration
