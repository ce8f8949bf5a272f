// The looks at a checkout the everyday writes and their previews decide
// from: the uncommitted files, each list git's answer or a refusal naming
// the git run that gave none, never an empty list standing in for it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "git/git_operation.h"
#include "git/git_read.h"
#include "git/read_guard.h"

namespace ravel::git_write {

/// The uncommitted paths ("status --porcelain -z" entries) as the write's
/// own git sees the checkout (ConfiguredPrograms::AsGit). Where git gave no
/// answer: "Git could not read the checkout's uncommitted files. Nothing was
/// changed.", the run named as raw.
std::expected<std::vector<std::string>, git::GitOpError> uncommitted_files(std::filesystem::path const& checkout);
/// Gives an error the checkout's uncommitted paths as its files; where git
/// gave no answer for them, raw names the run instead.
void attach_uncommitted_files(git::GitOpError& error, std::filesystem::path const& checkout);

/// The unstaged, staged and untracked (not ignored) files, once each,
/// sorted: a write's own check passes ConfiguredPrograms::AsGit, a preview
/// keeps the repository's programs withheld. Where git gave no answer for
/// one of the three lists, the refusal naming that run.
std::expected<std::vector<std::string>, git::GitOpError> changed_files(
    std::filesystem::path const& checkout, git::ConfiguredPrograms programs = git::ConfiguredPrograms::ByCommand);

}  // namespace ravel::git_write
