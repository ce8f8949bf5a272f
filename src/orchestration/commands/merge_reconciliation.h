// Reconciliation of an orchestration merge whose durable intent was recorded
// but whose completion never was: the recorded merge is recognised as landed,
// applied now pinned to its recorded parents, or refused when the destination
// history no longer supports either. A read git gave no answer for is a
// refusal too, never taken for a commit that is gone or a history that is
// ambiguous.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"

namespace ravel::commands::orchestration {

/// The reviewed merge an intent recorded.
struct RecordedOrchestrationMerge {
    std::string source_branch;
    std::string target_branch;
    std::string source_sha;
    std::string target_sha;
};

/// The commit message of a merge re-applied by reconciliation.
std::string orchestration_merge_recovery_message(RecordedOrchestrationMerge const& merge);

/// Settles the recorded merge in the project's checkout; at most one merge
/// commit is made, and only when HEAD still is the recorded target commit.
std::expected<git::GitOpResult, git::GitOpError> reconcile_orchestration_merge(
    std::filesystem::path const& project, RecordedOrchestrationMerge const& merge);

}  // namespace ravel::commands::orchestration
