// The state of a merge waiting in a checkout and the proof every conflict
// resolver action takes back before it writes.
//
// The proof is two agreeing reads of the merge state. Every read of git goes
// through git/git_read.h: the conflicted files, the sides' names and the
// state's branch answer git's truth or the error naming the run that gave
// none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_changes/changes_snapshot.h"

namespace ravel::git_conflict {

using git_changes::OpResult;
using git_changes::Path;

/// What a conflict action proves it still acts on.
struct MergeConflictProof {
    git_changes::GitStateProof state;
    std::vector<std::string> merge_head_shas;  ///< MERGE_HEAD's ids in file order
    std::optional<std::string> target_branch;  ///< none when HEAD is detached

    bool operator==(MergeConflictProof const&) const = default;
};

/// Whether a merge is pending, its conflicted paths and its proof.
struct MergeConflictState {
    bool in_progress = false;
    std::string kind = "none";  ///< "merge" or "none"
    std::vector<std::string> conflicted_files;
    std::optional<MergeConflictProof> proof;
};

/// The conflict builders' error (no files).
git::GitOpError conflict_error(git::GitErrorKind kind, std::string message, std::string raw = {});

/// A file of the checkout's git directory ("rev-parse --git-path").
OpResult<Path> resolve_git_path(Path const& repo, std::string_view name);
/// The branch HEAD names (none when detached), or the error naming the read.
OpResult<std::optional<std::string>> target_branch(Path const& repo);
/// The ids of MERGE_HEAD (empty when no merge is pending).
OpResult<std::vector<std::string>> merge_head_shas(Path const& repo);
/// Two agreeing reads of the merge state, at most three passes.
OpResult<MergeConflictState> stable_conflict_state(Path const& repo);
/// The fresh state when it still has exactly the expected proof.
OpResult<MergeConflictState> verify_conflict_proof(Path const& repo, MergeConflictProof const& expected);
/// Every field of a proof, for diagnostics.
std::string proof_debug_form(MergeConflictProof const& proof);

}  // namespace ravel::git_conflict

namespace ravel::json {

template <>
struct RecordSpec<git_conflict::MergeConflictProof> {
    static constexpr std::string_view name = "MergeConflictProof";
    static constexpr FieldSpec fields[] = {
        required<&git_conflict::MergeConflictProof::state>("state"),
        required<&git_conflict::MergeConflictProof::merge_head_shas>("mergeHeadShas"),
        optional<&git_conflict::MergeConflictProof::target_branch>("targetBranch"),
    };
};

template <>
struct RecordSpec<git_conflict::MergeConflictState> {
    static constexpr std::string_view name = "MergeConflictState";
    static constexpr FieldSpec fields[] = {
        required<&git_conflict::MergeConflictState::in_progress>("inProgress"),
        required<&git_conflict::MergeConflictState::kind>("kind"),
        required<&git_conflict::MergeConflictState::conflicted_files>("conflictedFiles"),
        optional<&git_conflict::MergeConflictState::proof>("proof"),
    };
};

}  // namespace ravel::json
