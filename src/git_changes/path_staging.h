// Staging and unstaging whole paths, the write frame every write of the
// Changes panel runs in, and the path rules of the panel.
//
// Whole paths are staged and unstaged with `--literal-pathspecs`; the
// unstaging's "is there a commit" is a read that answered, or the write
// refuses naming it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/repository_locks.h"
#include "git_changes/changes_snapshot.h"

namespace ravel::git_changes {

/// What a write holds while it acts: the repository reserved and the
/// snapshot it compared against the reviewed proof.
struct WriteFrame {
    git::RepositoryMutationGuard guard;
    GitChangesSnapshot snapshot;
};

/// Takes the repository mutation lock and tests that repo is a work tree.
OpResult<git::RepositoryMutationGuard> reserve_repository(Path const& repo);
/// reserve_repository, then (when given) the path rules for path, then a
/// fresh snapshot compared with expected.
OpResult<WriteFrame> open_write_frame(Path const& repo, GitStateProof const& expected,
                                      std::optional<std::string_view> path = std::nullopt);

/// Refuses empty, absolute, escaping and .git paths.
OpResult<void> validate_relative_path(std::string_view path);
/// The distinct valid changed paths, as git listed them, in first-seen order.
OpResult<std::vector<std::string>> validate_selected_paths(std::vector<std::string> const& paths,
                                                           std::vector<GitChangeFile> const& files);
/// paths with the sources of renames and copies added after them.
std::vector<std::string> expand_index_paths(std::vector<std::string> const& paths,
                                            std::vector<GitChangeFile> const& files);
/// The result of an index write: message, no undo, HEAD and branch; the
/// write's error naming the read where HEAD or the branch gave no answer.
OpResult<git::GitOpResult> successful_index_result(Path const& repo, std::string message);
/// Runs an index write and answers successful_index_result or failure_message.
OpResult<git::GitOpResult> run_index_write(Path const& repo, std::vector<std::string> const& args,
                                           std::string success_message, std::string failure_message);
/// Moves paths out of the index (reset against HEAD, or rm --cached without
/// a commit).
OpResult<void> unstage_paths_command(Path const& repo, std::vector<std::string> const& paths);

OpResult<git::GitOpResult> stage_git_paths(Path const& repo, std::vector<std::string> const& paths,
                                           GitStateProof const& expected);
OpResult<git::GitOpResult> unstage_git_paths(Path const& repo, std::vector<std::string> const& paths,
                                             GitStateProof const& expected);
OpResult<git::GitOpResult> stage_all_git_changes(Path const& repo, GitStateProof const& expected);
OpResult<git::GitOpResult> unstage_all_git_changes(Path const& repo, GitStateProof const& expected);

}  // namespace ravel::git_changes
