// The supervised integration receipt commands: reserve, persist, dismiss and
// force release under the worktree lifecycle lock, each claim in a receipt
// accepted only with a proof computed from the live state at that moment;
// and the two ledger queries. Blocking (run on a pool task) except the queries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "merge_integration/integration_proofs.h"
#include "storage/merge_integration_rules.h"

namespace ravel {
class TaskPool;
class TerminalPool;
}

namespace ravel::merge_integration {

using storage::merge_integration::MergeIntegrationTransitionProof;

/// The proof for one transition from the stored receipt to the submitted
/// one, or the text of the first proof that failed.
Proof<MergeIntegrationTransitionProof> persistence_transition_proof_with_process_proof(
    AppState& state, MergeIntegrationRun const& previous, MergeIntegrationRun const& next,
    ProcessAbsenceProof const& absent);
/// Stores the next revision with the proof; the storage error's text.
Proof<MergeIntegrationLedgerRecord> persist_merge_integration_run_with_proof_inner(
    Database& db, MergeIntegrationRun const& run, std::int64_t expected_revision,
    MergeIntegrationTransitionProof const& proof);

Proof<MergeIntegrationLedgerRecord> reserve_merge_integration_run(AppState& state, TaskPool& pool,
                                                                  TerminalPool& terminals,
                                                                  MergeIntegrationRun const& run);
Proof<MergeIntegrationLedgerRecord> persist_merge_integration_run(AppState& state, MergeIntegrationRun const& run,
                                                                  std::int64_t expected_revision);
Proof<> dismiss_merge_integration_run(AppState& state, std::string const& run_id, std::int64_t expected_revision);
Proof<MergeIntegrationLedgerRecord> force_release_merge_integration_run(AppState& state, std::string const& run_id,
                                                                        std::int64_t expected_revision,
                                                                        std::string const& acknowledgement);
/// Nothing while supervised integration is off.
Proof<std::vector<MergeIntegrationLedgerRecord>> list_merge_integration_runs(AppState& state, bool include_terminal);
Proof<std::optional<MergeIntegrationLedgerRecord>> load_merge_integration_run(AppState& state, std::string const& run_id);

}  // namespace ravel::merge_integration
