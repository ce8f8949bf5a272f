// The proofs a review gate makes before anything is reserved: the request
// matches the route and time limit frozen into the run's plan, the writer's
// checkout is still clean at the reviewed commit on its branch, the target
// branch still points at the frozen target, and the two commits have exactly
// one merge base, which with them is all a private reviewer may inspect. A
// read git gave no answer for is named as such, never taken for an invalid
// branch name, a missing object or a folder that is no repository.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agents/agent_types.h"
#include "approval/private_review_context.h"
#include "json/json.h"
#include "orchestration/gates/review_gate_records.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// What a review gate's reviewer may be, and where the writer's work is.
struct FrozenReviewRuntime {
    std::string project_path;
    std::string worktree_path;
    std::string branch;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    agents::AgentId agent = agents::AgentId::ClaudeCode;
};

/// A full hexadecimal object id: 40 or 64 hex digits, either case.
bool is_full_hex_object_id(std::string_view text);

std::expected<FrozenReviewRuntime, std::string> load_frozen_review_runtime(Database& db,
                                                                           OrchestrationReviewGateInput const& input);
std::expected<void, std::string> validate_frozen_review_route(Json const& node, std::string const& gate_id,
                                                              agents::AgentId agent,
                                                              std::optional<std::string> const& model,
                                                              std::optional<std::string> const& effort,
                                                              std::uint64_t timeout_ms);
std::expected<void, std::string> validate_frozen_review_snapshot(FrozenReviewRuntime const& runtime,
                                                                 OrchestrationReviewGateInput const& input);
std::expected<PrivateReviewGitScope, std::string> resolve_private_review_git_scope(
    FrozenReviewRuntime const& runtime, OrchestrationReviewGateInput const& input);

}  // namespace ravel::orchestration
