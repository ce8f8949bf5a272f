// The merge fence of an orchestration merge step: for one run, step and
// attempt the git merge is carried out and recorded at most once. A durable
// intent is committed before git runs; the result is cached with the step's
// success and the intent's completion in a second transaction; a repeat is
// answered from the cache, and a pending intent makes the next call reconcile
// instead of merging again.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "git/git_operation.h"
#include "json/json_fwd.h"

namespace ravel {

class Database;
namespace sqlite {
class Connection;
}

/// The writer's completion staged on the step attempt with a new intent.
struct OrchestrationMergeCompletion {
    Json output;
    std::optional<double> cost_usd;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
};

/// The reviewed merge of one step attempt.
struct OrchestrationMergeRequest {
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;
    std::string branch;
    std::string expected_target;
    std::string expected_source_sha;
    std::string expected_target_sha;
};

/// What the merge operation is handed.
struct OrchestrationMergeContext {
    std::string project_path;
    std::string branch;
    std::string expected_target;
    std::string expected_source_sha;
    std::string expected_target_sha;
    std::string operation_key;
    std::string run_id;
    std::string step_id;
    std::optional<std::vector<std::string>> write_scope;
    std::int64_t attempt = 0;
    bool resume = false;  ///< the intent existed before this call: reconcile, never merge again
};

/// One appended run event.
struct OrchestrationEvent {
    std::string run_id;
    std::int64_t seq = 0;
    std::optional<std::string> step_id;
    std::string event_type;
    Json payload;
    std::int64_t created_at = 0;
};

/// The merge operation's answer: the git result and the payload cached beside it.
struct OrchestrationMergeOutcome {
    git::GitOpResult result;
    Json payload;
};

using OrchestrationMergeOperation =
    std::function<std::expected<OrchestrationMergeOutcome, git::GitOpError>(OrchestrationMergeContext const&)>;
/// The orchestration rules' merge requirements inside the open transaction:
/// the frozen writer write scope, or the refusal.
using OrchestrationMergeRequirements =
    std::function<Result<std::optional<std::vector<std::string>>>(sqlite::Connection&, OrchestrationMergeRequest const&)>;
/// The authoritative writer's completion computed inside the open transaction.
using OrchestrationWriterCompletion =
    std::function<Result<OrchestrationMergeCompletion>(sqlite::Connection&, OrchestrationMergeRequest const&)>;
/// Where the staged completion comes from.
using OrchestrationMergeCompletionSource = std::variant<OrchestrationMergeCompletion, OrchestrationWriterCompletion>;

/// The fenced merge's result and the events this call appended.
struct FencedMerge {
    git::GitOpResult result;
    std::vector<OrchestrationEvent> events;
};

/// A storage refusal or failure of the fence, or the merge operation's own error.
using MergeFenceError = std::variant<AppError, git::GitOpError>;

/// The 64-digit SHA-256 key of a merge over its length-prefixed fields.
std::string merge_operation_key(std::string const& run_id, std::string const& step_id, std::int64_t attempt,
                                std::string const& branch, std::string const& expected_target,
                                std::string const& expected_source_sha, std::string const& expected_target_sha);

/// Runs operation inside the fence.
std::expected<FencedMerge, MergeFenceError> with_orchestration_merge_fence_inner(
    Database& db, OrchestrationMergeRequest const& request, OrchestrationMergeCompletionSource const& completion,
    OrchestrationMergeRequirements const& requirements, OrchestrationMergeOperation const& operation);

}  // namespace ravel
