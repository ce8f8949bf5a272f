// The handover merge built inside the object database: the merge tree of the
// base HEAD and the source tip, and the two-parent merge commit over it, both
// read back and verified before any ref may name them. Nothing here touches a
// ref, an index or a working file of the project.
//
// The merge commit is signed where commit.gpgsign says. The private scratch
// checkout, under a deadline, serves only a git whose `merge-tree` answers
// with its usage: a `merge-tree` that gave no answer is no older git, and a
// legacy merge ended by a signal or its deadline is no conflict.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "git/git_operation.h"

namespace ravel::handover {

/// The verified merge commit and its tree, lower-case.
struct HandoverMergeCommit {
    std::string commit;
    std::string tree;
};

std::expected<HandoverMergeCommit, git::GitOpError> build_handover_merge(std::filesystem::path const& project,
                                                                        std::string const& source_branch,
                                                                        std::string const& source_tip,
                                                                        std::string const& base_branch,
                                                                        std::string const& base_head);

/// The merge tree through "merge-tree --write-tree", or, for a git without
/// that mode, through a merge in a private scratch checkout.
std::expected<std::string, git::GitOpError> build_handover_merge_tree(std::filesystem::path const& project,
                                                                     std::string const& source_tip,
                                                                     std::string const& base_head);
std::expected<std::string, git::GitOpError> legacy_handover_merge_tree(std::filesystem::path const& project,
                                                                      std::string const& source_tip,
                                                                      std::string const& base_head);

}  // namespace ravel::handover
