// The merge of a local branch into the checkout's current branch: a preview
// of what it would bring, and the guarded merge that takes the preview's
// commits back and either merges (a merge with no conflict and no hook of
// the repository's to see it made off the checkout and moved in by one
// proven branch move, any other by git merge in the checkout), pauses with
// conflicts or where a hook refused, or restores the destination with a
// proof. A merge git makes in the checkout is journalled first, so a crash
// while git runs is settled at the next start (merge_recovery.h).
//
// The merge off the checkout (merge_commit.h, merge_message.h) never touches
// the checkout before its branch moves. Under the checkout's HEAD lock and
// git's index lock, with the source proven still at its reviewed commit and
// no merge of the user's begun there, HEAD is proven on the branch at the
// reviewed commit and the index at its tree (as git merge reads the index
// under its lock and refuses one with changes: a switch, commit or reset of
// the user's that wrote the index before the locks is refused as a change of
// the checkout); ORIG_HEAD goes to the reviewed commit ("updating ORIG_HEAD",
// as git merge writes it before it merges); then the branch moves from the
// reviewed commit with the files following (handover/branch_move.h,
// journalled as "branchMove"), with the reflog entry "merge
// refs/heads/<source>: Merge made by the 'ort' strategy." (or
// GIT_REFLOG_ACTION's action where the environment names one) on HEAD, on
// every branch HEAD reaches it through and on the branch. git's automatic
// maintenance follows with git merge's environment. A switch, commit or save
// of the user's meanwhile stays, and the branch stays where the user left it.
//
// The merge git makes in the checkout (where plan_off_checkout_merge says
// only git's own gives git's result) runs with git/reviewed_head_hooks.h,
// whose hook folder finds the repository's own hooks as git finds them; the
// hooks see what they see under plain git (the merged index and files,
// MERGE_HEAD, MERGE_MSG, ORIG_HEAD, git's environment). A hook's refusal
// leaves the merge paused as git leaves it, answered "Git paused before
// completing the merge. Review or abort the pending merge before continuing."
// with git's report.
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

/// The preview, a read (the repository's merge drivers and filters do not
/// run); takes the repository write mutex and changes nothing.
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
