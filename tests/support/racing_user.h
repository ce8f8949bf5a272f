// The user's own terminal acting on a checkout at an exact step of a write
// under test, without timing: right before or after one of the write's git
// commands (a GitInterposer step, git_interposer.h), or at the moment git
// reaches a hook of the test repository in the write's own git run (the
// reference-transaction hook right after the first ref move git commits,
// say).
#pragma once

#include <filesystem>
#include <string>

#include "support/git_repo.h"
#include "support/git_scenarios.h"

namespace ravel::test {

/// A shell command that runs git in checkout as the user's terminal would,
/// in a GitInterposer step (the real git, "$real") or in a hook alike: none
/// of the variables git sets for a hook reach it.
inline std::string user_git(std::filesystem::path const& checkout, std::string const& args) {
    return "env -u GIT_DIR -u GIT_WORK_TREE -u GIT_INDEX_FILE -u GIT_PREFIX \"${real:-git}\" -C '" + checkout.string() +
           "' " + args;
}

/// A shell action run in checkout, where its relative paths and a bare
/// "$real" act.
inline std::string in_checkout(std::filesystem::path const& checkout, std::string const& action) {
    return "cd '" + checkout.string() + "' && " + action;
}

/// Installs a reference-transaction hook in repo that runs action once, right
/// after the first ref move a git process commits from now on; mark is the
/// file that records it ran (remove it to arm the hook again).
inline void run_once_after_ref_move(GitRepo const& repo, std::filesystem::path const& mark, std::string const& action) {
    install_hook(repo, "reference-transaction",
                 "[ \"$1\" = committed ] || exit 0\n[ -e '" + mark.string() + "' ] && exit 0\n: > '" + mark.string() +
                     "'\n" + action + "\n");
}

}  // namespace ravel::test
