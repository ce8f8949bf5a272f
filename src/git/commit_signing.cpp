/*
 * Runs commit-tree with the signing that the checkout's commit.gpgsign asks for. The setting is
 * looked up first and its option goes before the caller's arguments; a lookup that fails ends the
 * call before git is asked for a commit.
 */
#include "git/commit_signing.h"

#include <chrono>

#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/write_runners.h"

namespace ravel::git {

std::expected<std::vector<std::string>, std::string> commit_signing_options(std::filesystem::path const& checkout) {
    // A key that is not set is git's quiet status 1.
    auto const read = read_git_lookup(checkout, {"config", "--type=bool", "--get", "commit.gpgsign"}, kQuietAbsence);
    if (!read) return std::unexpected(read.error().message());
    // With --type=bool git prints yes, on and 1 as true, so one comparison covers every spelling.
    if (*read == "true") return std::vector<std::string>{"-S"};
    return std::vector<std::string>{};
}

GitRun commit_tree_as_git_commits(std::filesystem::path const& checkout, std::vector<std::string> const& args) {
    auto signing = commit_signing_options(checkout);
    if (!signing) return GitRun{"", signing.error(), false, std::nullopt, false};
    std::vector<std::string> full{"commit-tree"};
    full.insert(full.end(), signing->begin(), signing->end());
    full.insert(full.end(), args.begin(), args.end());
    if (signing->empty()) return run_git_full(checkout, full);
    auto const deadline = std::chrono::duration_cast<std::chrono::seconds>(kHookDeadline).count();
    return run_git_full_with_timeout(checkout, full, static_cast<std::uint64_t>(deadline));
}

}  // namespace ravel::git
