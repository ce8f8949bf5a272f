// What a stash commit holds, as trees: the index it saved, and the working
// tree it saved (its tracked files, with its untracked files beside them
// when it kept those). Writes compare them with a checkout's state proof to
// tell whether a stash's changes are what the checkout holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "git/git_read.h"

namespace ravel::git {

/// The two trees of a stash commit.
struct StashTrees {
    std::string index_tree;    ///< the saved index
    std::string working_tree;  ///< the saved tracked files and untracked files together
};

/// The trees of the stash commit named by stash; none where git says it
/// holds none of them (no such stash); no answer where a run gave none.
GitRead<std::optional<StashTrees>> read_stash_trees(std::filesystem::path const& repo, std::string const& stash);
/// The tree revision names; none where git says it names none.
GitRead<std::optional<std::string>> read_tree_of(std::filesystem::path const& repo, std::string const& revision);
/// One tree holding the entries of both trees (the second's where a path is
/// in both), written in a private index.
GitRead<std::string> read_overlay_trees(std::filesystem::path const& repo, std::string const& first,
                                        std::string const& second);

}  // namespace ravel::git
