// The start-up settlement of the integration ledger: undecodable rows are
// quarantined, verified finish-branch receipts whose clean-up can be proven
// are completed, every other receipt is left active; while supervised
// integration is off every receipt is retired. Never fails: problems are
// logged and counted.
//
// It runs as the housekeeping task's first step, before its first collection.
// A row that breaks a rule of a written row is quarantined with the rule it
// broke. Nothing is closed or moved for a receipt whose session is not its
// own, whose agent still runs or whose completion the store would refuse, and
// debris that is, holds or lies inside a live checkout stays, recorded as
// "kept_debris".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "merge_integration/integration_proofs.h"

namespace ravel::merge_integration {

/// What one reconciliation did.
struct LedgerReconciliationSummary {
    std::size_t completed = 0;
    std::size_t quarantined = 0;
    std::size_t left_active = 0;
};

LedgerReconciliationSummary reconcile_merge_integration_ledger_inner(AppState& state, ProcessAbsenceProof const& absent);
LedgerReconciliationSummary reconcile_merge_integration_ledger_at_startup(AppState& state);
/// Completes one verified receipt; its cleanup disposition, or why it stays active.
Proof<std::string> heal_verified_receipt_at_startup(AppState& state, MergeIntegrationRun const& run,
                                                    std::int64_t revision, ProcessAbsenceProof const& absent);
/// Makes the receipt's source session durably closed, or says why not.
Proof<> ensure_durable_session_closed(AppState& state, MergeIntegrationRun const& run, ProcessAbsenceProof const& absent);

/// The first step of the start-up maintenance task: reconcile under the
/// lifecycle lock, retire every receipt while the switch is off, and touch
/// nothing while the switch cannot be read. Blocking.
void reconcile_or_retire_receipts_at_startup(AppState& state, ProcessAbsenceProof const& absent = live_process_absence_proof);

}  // namespace ravel::merge_integration
