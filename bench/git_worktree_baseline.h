// The baseline of the checkout benchmarks: a plain "git worktree add" of a
// repository, each iteration's checkout and branch removed outside the timing.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "git/git_runner.h"
#include "support/git_repo.h"

namespace ravel::bench {

/// Removes a checkout and its branch (failures are ignored).
inline void remove_checkout(std::filesystem::path const& repo, std::string const& path, std::string const& branch) {
    test::run_git_in(repo, {"worktree", "remove", "--force", path});
    test::run_git_in(repo, {"branch", "-q", "-D", branch});
}

/// "git worktree add -b branch path" in repo; true when git succeeded.
inline bool add_plain_worktree(std::filesystem::path const& repo, std::string const& path, std::string const& branch) {
    auto out = git::run_git_output_with_timeout(repo, {"worktree", "add", "-b", branch, path},
                                                std::chrono::seconds(120));
    return out && out->success();
}

/// Times "git worktree add -b" of repo into checkouts below scratch.
inline void plain_git_worktree_add(benchmark::State& state, std::filesystem::path const& repo,
                                   std::filesystem::path const& scratch) {
    int n = 0;
    for (auto _ : state) {
        std::string branch = "plain-" + std::to_string(n++);
        std::string path = (scratch / branch).string();
        bool const added = add_plain_worktree(repo, path, branch);
        state.PauseTiming();
        if (!added) {
            state.SkipWithError("git worktree add failed");
            break;
        }
        remove_checkout(repo, path, branch);
        state.ResumeTiming();
    }
}

}  // namespace ravel::bench
