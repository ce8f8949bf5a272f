// The authoritative completion of a merged writer, as the merge ledger will
// prove it. The ledger is not part of this build yet: every question is
// answered with a failure, which every caller reads as "not proven".
#pragma once

#include "core/result.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;
struct WriterMergeProof;

/// The writer's authoritative output and usage for its completed merge; a
/// failure while no merge ledger can prove it.
Result<OrchestrationMergeCompletion> authoritative_writer_merge_completion_tx(OrchestrationTx& tx,
                                                                              OrchestrationRun const& run,
                                                                              OrchestrationStepAttempt const& writer,
                                                                              WriterMergeProof const& merge);

}  // namespace ravel::orchestration
