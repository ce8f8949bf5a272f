// The JSON form of a supervised integration capability, as commands read
// their "integrationCapability" argument: an object with the camelCase keys
// runId, sessionId, projectPath, expectedRevision, worktreePath and
// sourceBranch, all required.
#pragma once

#include "json/record.h"
#include "worktree/integration_capability.h"

namespace ravel {

template <>
struct json::RecordSpec<worktree::MergeIntegrationMutationCapability> {
    using S = worktree::MergeIntegrationMutationCapability;
    static constexpr std::string_view name = "MergeIntegrationMutationCapability";
    static constexpr FieldSpec fields[] = {
        required<&S::run_id>("runId"),
        required<&S::session_id>("sessionId"),
        required<&S::project_path>("projectPath"),
        required<&S::expected_revision>("expectedRevision"),
        required<&S::worktree_path>("worktreePath"),
        required<&S::source_branch>("sourceBranch"),
    };
};

}  // namespace ravel
