// The authoritative completion of a merged writer: the closed writer
// session's backend attestation plus every completed pre-merge review of
// exactly the merged commits, summed and checked. It only reads, inside the
// caller's open transaction.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;
struct WriterMergeProof;

/// The writer attempt and the exact merge its completion is credited to.
struct WriterMergeCompletionRequest {
    std::string run_id;
    std::string step_id;
    std::string writer_session_id;
    std::string expected_source_sha;
    std::string expected_target_sha;
    std::string expected_target_branch;
    std::int64_t attempt = 0;
};

/// The writer's authoritative output and usage for its completed merge, or
/// the first refusal.
Result<OrchestrationMergeCompletion> authoritative_writer_merge_completion_tx(OrchestrationTx& tx,
                                                                              WriterMergeCompletionRequest const& request);
/// The same for a writer attempt and its proven merge.
Result<OrchestrationMergeCompletion> authoritative_writer_merge_completion_tx(OrchestrationTx& tx,
                                                                              OrchestrationRun const& run,
                                                                              OrchestrationStepAttempt const& writer,
                                                                              WriterMergeProof const& merge);

}  // namespace ravel::orchestration
