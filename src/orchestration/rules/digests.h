// The digests that bind durable orchestration proofs: the merge operation
// key, the approval request hash, the merge snapshot binding and the agent
// completion binding. Each starts from its own fixed domain tag; a tag never
// changes once rows carrying its digests are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/json_fwd.h"

namespace ravel::orchestration {

struct OrchestrationStepAttempt;

inline constexpr std::string_view kMergeOperationKeyTag = "ravelthorn.orchestration.merge.v1";
inline constexpr std::string_view kApprovalBindingTag = "ravelthorn.orchestration.approval-binding.v1";
inline constexpr std::string_view kMergeSnapshotBindingTag = "ravelthorn.orchestration.merge-snapshot.v1";
inline constexpr std::string_view kAgentCompletionBindingTag = "ravelthorn.orchestration.agent-completion.v1";

/// The 64-hex idempotency key of one writer merge.
std::string merge_operation_key(std::string_view run_id, std::string_view step_id, std::int64_t attempt,
                                std::string_view source_branch, std::string_view target_branch,
                                std::string_view source_sha, std::string_view target_sha);

/// Every field an approval authorizes; absent and empty fields differ.
struct ApprovalBindingRequest {
    std::string_view kind;
    std::string_view run_id;
    std::optional<std::string_view> step_id;
    std::optional<std::int64_t> attempt;
    std::string_view binding_key;
    std::optional<std::string_view> snapshot_sha;
    std::optional<std::string_view> command;
    std::optional<std::string_view> cwd;
    std::optional<std::uint64_t> timeout_ms;
};

/// The 64-hex fingerprint of a bound approval request.
std::string approval_binding_request_hash(ApprovalBindingRequest const& request);
/// The 64-hex fingerprint of one merge frontier.
Result<std::string> merge_approval_snapshot_binding(std::string_view source_sha, std::string_view target_sha,
                                                    std::string_view target_branch);
/// The 64-hex binding of an agent task's success to its run, attempt,
/// session, output and usage.
Result<std::string> v2_agent_completion_binding(std::string_view run_id, OrchestrationStepAttempt const& step,
                                                std::string_view session_id);

}  // namespace ravel::orchestration
