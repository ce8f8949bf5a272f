// The merge of a local branch into the checkout's current branch: a preview
// of what it would bring, and the guarded merge that takes the preview's
// commits back and either merges (a merge with no conflict and no hook of
// the repository's to see it made off the checkout and moved in by one
// proven branch move, any other by git merge in the checkout), pauses with
// conflicts or where a hook refused, or restores the destination with a
// proof. A merge git makes in the checkout is journalled first, so a crash
// while git runs is settled at the next start (merge_recovery.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/git_operation.h"

namespace ravel {
class Database;
}

namespace ravel::handover {
struct MergeDestinationSnapshot;
}

namespace ravel::git_write {

/// What merging source into the checkout's branch would do.
struct MergePreview {
    bool fast_forward = false;
    bool will_conflict = false;
    std::vector<std::string> conflict_files;
    std::uint32_t commits_brought = 0;
    std::uint32_t files_changed = 0;
    bool up_to_date = false;
    std::string fork_sha;
    std::string source_sha;
    std::string target_sha;
    std::string target_branch;
};

/// The preview; takes the repository write mutex and changes nothing.
std::expected<MergePreview, git::GitOpError> merge_branch_preview(std::filesystem::path const& checkout,
                                                                  std::string const& source);

/// The reviewed values a merge takes back from its preview.
struct MergeRequest {
    std::string source;
    std::optional<std::string> expected_target;
    std::optional<std::string> expected_source_sha;
    std::optional<std::string> expected_target_sha;
    std::optional<std::string> message;
};

/// Merges (always with a merge commit); blocking.
std::expected<git::GitOpResult, git::GitOpError> merge_branch(std::filesystem::path const& checkout,
                                                              MergeRequest const& request);

/// Proves the destination back to the snapshot after a failed merge: the
/// proof text, or why it could not be proven.
std::expected<std::string, std::string> restore_failed_merge(std::filesystem::path const& checkout,
                                                             handover::MergeDestinationSnapshot const& snapshot);

/// Refuses a merge of a branch that a live worktree session of the same
/// repository works on, while supervised git integration is switched on.
std::expected<void, git::GitOpError> reject_session_owned_branch_merge(Database& db, bool supervised_integration,
                                                                       std::filesystem::path const& project,
                                                                       std::string const& source);

}  // namespace ravel::git_write

namespace ravel::json {
template <>
struct RecordSpec<git_write::MergePreview> {
    static constexpr std::string_view name = "MergePreview";
    static constexpr FieldSpec fields[] = {
        required<&git_write::MergePreview::fast_forward>("fastForward"),
        required<&git_write::MergePreview::will_conflict>("willConflict"),
        required<&git_write::MergePreview::conflict_files>("conflictFiles"),
        required<&git_write::MergePreview::commits_brought>("commitsBrought"),
        required<&git_write::MergePreview::files_changed>("filesChanged"),
        required<&git_write::MergePreview::up_to_date>("upToDate"),
        required<&git_write::MergePreview::fork_sha>("forkSha"),
        required<&git_write::MergePreview::source_sha>("sourceSha"),
        required<&git_write::MergePreview::target_sha>("targetSha"),
        required<&git_write::MergePreview::target_branch>("targetBranch"),
    };
};
}  // namespace ravel::json
