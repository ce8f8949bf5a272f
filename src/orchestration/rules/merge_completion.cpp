#include "orchestration/rules/merge_completion.h"

#include "orchestration/values.h"

namespace ravel::orchestration {

Result<OrchestrationMergeCompletion> authoritative_writer_merge_completion_tx(OrchestrationTx&, OrchestrationRun const&,
                                                                              OrchestrationStepAttempt const&,
                                                                              WriterMergeProof const&) {
    return std::unexpected(
        database_error("Read authoritative writer merge completion failed", "no merge ledger can prove it"));
}

}  // namespace ravel::orchestration
