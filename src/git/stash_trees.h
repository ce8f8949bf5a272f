// What a stash commit holds, as trees: the index it saved, and the working
// tree it saved (its tracked files, with its untracked files beside them
// when it kept those). Writes compare them with a checkout's state proof to
// tell whether a stash's changes are what the checkout holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ravel::git {

/// The two trees of a stash commit.
struct StashTrees {
    std::string index_tree;    ///< the saved index
    std::string working_tree;  ///< the saved tracked files and untracked files together
};

/// The trees of the stash commit named by stash; none when git cannot read them.
std::optional<StashTrees> stash_trees(std::filesystem::path const& repo, std::string const& stash);

/// The tree revision names; none when it names none.
std::optional<std::string> tree_of(std::filesystem::path const& repo, std::string const& revision);

/// One tree holding the entries of both trees (the second's where a path is
/// in both), written in a private index; none when git fails.
std::optional<std::string> overlay_trees(std::filesystem::path const& repo, std::string const& first,
                                         std::string const& second);

}  // namespace ravel::git
