#include "git/stash_trees.h"

#include "git/git_runner.h"
#include "git/write_runners.h"

namespace ravel::git {

std::optional<std::string> tree_of(std::filesystem::path const& repo, std::string const& revision) {
    return run_git(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", revision + "^{tree}"});
}

std::optional<std::string> overlay_trees(std::filesystem::path const& repo, std::string const& first,
                                         std::string const& second) {
    PrivateIndexFile scratch("overlay");
    if (!run_git_full_with_index(repo, scratch.path, {"read-tree", first, second}).success) return std::nullopt;
    auto written = run_git_full_with_index(repo, scratch.path, {"write-tree"});
    if (!written.success || written.stdout_text.empty()) return std::nullopt;
    return written.stdout_text;
}

std::optional<StashTrees> stash_trees(std::filesystem::path const& repo, std::string const& stash) {
    auto index = tree_of(repo, stash + "^2");
    auto working = tree_of(repo, stash);
    if (!index || !working) return std::nullopt;
    // The third parent, when there is one, holds the untracked files.
    if (auto untracked = tree_of(repo, stash + "^3")) {
        working = overlay_trees(repo, *working, *untracked);
        if (!working) return std::nullopt;
    }
    return StashTrees{std::move(*index), std::move(*working)};
}

}  // namespace ravel::git
