// Whether a commit the application writes itself with commit-tree is signed:
// git commit signs where the configuration's commit.gpgsign says so (with the
// user.signingkey, gpg.format and gpg.program it reads), commit-tree only when
// asked. commit_tree_as_git_commits makes the handover note's commit and the
// handover merge's (as git commit and git merge sign them), a merge
// resolution's and a source repair's.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "git/git_runner.h"

namespace ravel::git {

/// The options that make commit-tree sign as git commit would in checkout:
/// {"-S"} where commit.gpgsign is true, none where it is false or unset. A
/// value git cannot read as a boolean is the error git commit would stop on.
std::expected<std::vector<std::string>, std::string> commit_signing_options(std::filesystem::path const& checkout);

/// "git commit-tree <args>" in checkout (args: the tree, its "-p" parents and
/// the "-m" message), signed where commit_signing_options says, as git
/// commit and git merge sign. While a signing program may run, the deadline
/// is the one a commit's hooks have (it may wait for its agent or a key).
/// A commit.gpgsign git cannot read is an unsuccessful run with git's words
/// as its standard error, and no commit is made.
GitRun commit_tree_as_git_commits(std::filesystem::path const& checkout, std::vector<std::string> const& args);

}  // namespace ravel::git
