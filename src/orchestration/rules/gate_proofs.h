// The durable proofs behind a version-2 gate or writer: the completed merge
// of a writer attempt, the approved approval of an exact binding, the passing
// command and review verdicts, and the completion outputs of command, review
// and approval gates derived from them. All only read.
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

/// The frontier a writer attempt was merged at.
struct WriterMergeProof {
    std::string source_sha;
    std::string target_sha;
    std::string target_branch;
};

/// The completed merge of exactly this writer attempt, with its recomputed
/// operation key.
Result<WriterMergeProof> completed_writer_merge_proof_tx(OrchestrationTx& tx, std::string_view run_id,
                                                         OrchestrationStepAttempt const& step);
/// An approved approval of exactly this binding, or none.
Result<std::optional<OrchestrationApproval>> approved_bound_approval_tx(OrchestrationTx& tx, std::string_view run_id,
                                                                        std::string_view step_id, std::int64_t attempt,
                                                                        std::string_view kind,
                                                                        std::string_view binding_key,
                                                                        std::string_view snapshot_sha);
/// The passing result of the command run for an approved exact grant.
Result<Json> completed_command_verdict_tx(OrchestrationTx& tx, std::string_view run_id, std::string_view step_id,
                                          std::int64_t attempt, Json const& gate_node, std::string_view snapshot_sha);
/// The passing result of the backend-attested review of one exact change.
Result<Json> completed_review_verdict_tx(OrchestrationTx& tx, std::string_view run_id, std::string_view step_id,
                                         std::int64_t attempt, std::string_view gate_id, std::string_view source_sha,
                                         std::string_view target_sha, std::string_view target_branch);
/// The command gate's output: its writers' verdicts, or its own grant's.
Result<Json> command_gate_completion_output_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                               OrchestrationStepAttempt const& step, Json const& gate_node);
/// A stand-alone command gate's output: the first approved snapshot with a
/// passing verdict.
Result<Json> standalone_command_gate_completion_output_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                          OrchestrationStepAttempt const& step, Json const& gate_node);
/// The review gate's output: its writers' review verdicts.
Result<Json> review_gate_completion_output_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                              OrchestrationStepAttempt const& step);
/// The approval gate's output: the approved native decisions that prove it.
Result<Json> approval_gate_completion_output_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                OrchestrationStepAttempt const& step);
Result<void> validate_command_gate_completion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                 OrchestrationStepAttempt const& step, Json const& gate_node);
Result<void> validate_review_gate_completion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                OrchestrationStepAttempt const& step);

}  // namespace ravel::orchestration
