/*
 * Resolves a stash commit into tree ids through its parents: the second parent is the saved index,
 * the commit itself the tracked files. If a third parent exists, its tree is laid over the tracked
 * one. A revision that names no tree gives none, while a run without an answer is passed up as an
 * error.
 */
#include "git/stash_trees.h"

#include "git/git_read.h"
#include "git/write_runners.h"

namespace ravel::git {

GitRead<std::optional<std::string>> read_tree_of(std::filesystem::path const& repo, std::string const& revision) {
    return read_object_id(repo, revision, "tree");
}

GitRead<std::string> read_overlay_trees(std::filesystem::path const& repo, std::string const& first,
                                        std::string const& second) {
    // The private index is the application's own: git starts none of the
    // repository's programs for it.
    auto scratch = PrivateIndexFile::make("overlay", room_for_index_of(repo));
    if (!scratch)
        return std::unexpected(GitNoAnswer{.cause = GitNoAnswer::Cause::Runner,
                                           .args = {"read-tree", first, second},
                                           .runner = GitCommandError{.kind = GitCommandError::Kind::Spawn,
                                                                     .detail = std::move(scratch.error())}});
    // Both runs must use this same index file: read-tree fills it and write-tree turns it into a
    // tree.
    GitReadOptions const on_scratch{.deadline = kSnapshotDeadline, .index_file = scratch->path};
    auto read = read_git(repo, {"read-tree", first, second}, on_scratch);
    if (!read) return std::unexpected(std::move(read.error()));
    return read_git_text(repo, {"write-tree"}, on_scratch);
}

GitRead<std::optional<StashTrees>> read_stash_trees(std::filesystem::path const& repo, std::string const& stash) {
    auto index = read_tree_of(repo, stash + "^2");
    if (!index) return std::unexpected(std::move(index.error()));
    auto working = read_tree_of(repo, stash);
    if (!working) return std::unexpected(std::move(working.error()));
    // Both trees are required. An ordinary commit with one parent has no "^2", so it ends here as
    // none.
    if (!*index || !*working) return std::optional<StashTrees>();
    // The third parent, when there is one, holds the untracked files.
    auto untracked = read_tree_of(repo, stash + "^3");
    if (!untracked) return std::unexpected(std::move(untracked.error()));
    if (*untracked) {
        auto both = read_overlay_trees(repo, **working, **untracked);
        if (!both) return std::unexpected(std::move(both.error()));
        *working = std::move(*both);
    }
    return StashTrees{std::move(**index), std::move(**working)};
}

}  // namespace ravel::git
