// Concluding a fully resolved merge with a verified commit (rolled back when a
// hook changed it), and aborting a merge.
//
// A commit a hook changed is rolled back, and the index, the MERGE_* files,
// AUTO_MERGE and rerere's MERGE_RR are restored atomically where they
// changed, under git's index lock. The commit is judged only from runs that
// answered: where HEAD, the commit's tree or parents, the branch or the
// working tree's snapshot could not be read after git, nothing is restored or
// rolled back, and the answer says the merge git made could not be verified.
// The abort is guarded by the reviewed proof (conflict_proof.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_changes/index_files.h"
#include "git_conflict/conflict_proof.h"

namespace ravel::git_conflict {

/// One file of the git directory as it was before the commit.
struct FileSnapshot {
    Path path;
    std::optional<std::string> contents;  ///< none when the file did not exist

    static OpResult<FileSnapshot> capture(Path const& repo, std::string_view name);
    /// Puts the bytes back atomically (or removes a file that did not exist).
    git_changes::TextResult<void> restore() const;
};

/// The index and the files of a pending merge (MERGE_*, AUTO_MERGE, rerere's MERGE_RR).
struct MergeSnapshot {
    std::vector<FileSnapshot> files;

    static OpResult<MergeSnapshot> capture(Path const& repo);
    /// Restores every file that changed, even after a failure, under git's
    /// index lock (refused while another holds it); the failures joined by "; ".
    git_changes::TextResult<void> restore() const;
};

OpResult<git::GitOpResult> continue_merge(Path const& repo, MergeConflictProof const& expected,
                                          std::optional<std::string> const& message);
OpResult<git::GitOpResult> abort_merge_guarded(Path const& repo, MergeConflictProof const& expected);

/// The parents of commit in order.
git::GitRead<std::vector<std::string>> committed_parents(Path const& repo, std::string const& commit);
/// Moves the reviewed branch back from commit and restores the snapshot.
git_changes::TextResult<void> rollback_merge_commit(Path const& repo, MergeConflictProof const& reviewed,
                                                    std::string const& commit, MergeSnapshot const& snapshot);

}  // namespace ravel::git_conflict
