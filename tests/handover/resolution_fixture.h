// The merge resolution tests' checkouts: a base checkout on main and the
// feature branch in a linked worktree, both having changed c.txt, what a
// checkout's git folder holds of a merge, and an instance of the test program
// that finalises a resolution until a hook kills it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "handover/merge_resolution.h"
#include "handover/merge_resolution_state.h"
#include "support/git_repo.h"
#include "support/killed_instance.h"
#include "support/racing_user.h"
#include "support/temp_dir.h"

namespace ravel::test {

// A base checkout on main and the feature branch checked out in a linked
// worktree; both changed c.txt, so merging main into feature conflicts.
struct ResolutionLayout {
    GitRepo repo;
    GitRepo source;
    std::string fork;
    std::string source_head;
    std::string base_head;

    explicit ResolutionLayout(std::filesystem::path const& root) : repo(root / "project"), source(root / "source", false) {
        repo.write("a.txt", "a\n");
        repo.write("c.txt", "base\n");
        fork = repo.commit_all("first");
        repo.git({"branch", "feature"});
        repo.git({"worktree", "add", "-q", source.path().string(), "feature"});
        source.write("c.txt", "source\n");
        source_head = source.commit_all("source");
        repo.write("c.txt", "main\n");
        base_head = repo.commit_all("base");
    }
};

struct ResolutionRepo : ::testing::Test {
    TempDir dir;
    ResolutionLayout layout{dir.path()};
    GitRepo& repo = layout.repo;
    GitRepo& source = layout.source;
    std::string& fork = layout.fork;
    std::string& source_head = layout.source_head;
    std::string& base_head = layout.base_head;

    handover::ResolutionExpectation expected() const { return {"feature", source_head, "main", base_head}; }

    auto state() const {
        return handover::get_merge_resolution_state_inner(source.path(), " feature ", source_head, "main", base_head);
    }
    auto prepare() const { return handover::prepare_merge_resolution_inner(source.path(), expected()); }
    auto finalize(std::string const& tree, std::string const& message = "Merge main into feature") const {
        return handover::finalize_merge_resolution_inner(source.path(), expected(), tree, message);
    }
    bool merge_head_exists() const { return source.try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).code == 0; }
    std::string merge_commits() const { return source.git({"rev-list", "--count", "--merges", "feature"}); }

    // Resolves the prepared conflict and stages it; answers the index tree.
    std::string resolve() const {
        source.write("c.txt", "resolved\n");
        source.git({"add", "c.txt"});
        return source.git({"write-tree"});
    }

    // The user's action once, after the first ref move that git commits.
    void once_after_ref_move(std::string const& action) const { run_once_after_ref_move(repo, dir / "hook-ran", action); }
};

// What a checkout's git folder holds of a merge, by file name ("(none)" for
// a missing one), and what rerere recorded in the repository.
inline std::map<std::string, std::string> merge_files(GitRepo const& repo, GitRepo const& source) {
    std::filesystem::path const git_dir = source.git({"rev-parse", "--absolute-git-dir"});
    std::map<std::string, std::string> files;
    for (char const* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE", "MERGE_RR", "MERGE_AUTOSTASH",
                             "SQUASH_MSG", "ORIG_HEAD"})
        files[name] = std::filesystem::exists(git_dir / name) ? read_text(git_dir / name) : std::string("(none)");
    auto const rr_cache = repo.path() / ".git" / "rr-cache";
    if (std::filesystem::exists(rr_cache))
        for (auto const& entry : std::filesystem::recursive_directory_iterator(rr_cache))
            if (entry.is_regular_file())
                files["rr-cache/" + std::filesystem::relative(entry.path(), rr_cache).string()] = read_text(entry.path());
    return files;
}

// The reflogs a commit on the source branch writes: HEAD's of the source
// checkout and the branch's own, each file as git wrote it.
inline std::map<std::string, std::string> source_reflogs(GitRepo const& source) {
    std::map<std::string, std::string> logs;
    for (char const* name : {"logs/HEAD", "logs/refs/heads/feature"}) {
        std::filesystem::path const file = source.git({"rev-parse", "--path-format=absolute", "--git-path", name});
        logs[name] = std::filesystem::exists(file) ? read_text(file) : std::string("(none)");
    }
    return logs;
}

// Finalises tree in another instance until the repository's
// reference-transaction hook kills it, then removes the hook and waits for
// the git it was running to finish its ref move.
inline void finalise_until_killed(ResolutionRepo const& r, std::string const& tree) {
    ASSERT_TRUE(run_killed_instance("MergeResolutionKilledInstance.FinalisesUntilKilled",
                                    {"RAVEL_RESOLUTION_CHILD_CHECKOUT=" + r.source.path().string(),
                                     "RAVEL_RESOLUTION_CHILD_SOURCE=" + r.source_head,
                                     "RAVEL_RESOLUTION_CHILD_BASE=" + r.base_head, "RAVEL_RESOLUTION_CHILD_TREE=" + tree}));
    std::filesystem::remove(r.repo.path() / ".git/hooks/reference-transaction");
    // git itself finishes its ref move after its caller died.
    auto const git_locks_held = [&] {
        return std::filesystem::exists(r.repo.path() / ".git/refs/heads/feature.lock") ||
               std::filesystem::exists(r.repo.path() / ".git/worktrees/source/HEAD.lock");
    };
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (git_locks_held() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(git_locks_held());
}

}  // namespace ravel::test
