// The looks at a checkout the everyday writes and their previews decide
// from: the uncommitted files, each list git's answer or a refusal naming
// the git run that gave none, never an empty list standing in for it.
//
// Every write and preview of this folder decides only from git runs that
// answered (git/branch_references.h for the branch, HEAD and the refs; these
// reads for the uncommitted files): an absence is only git's own (no such
// branch, a detached HEAD, no commit yet, no upstream: git's status and
// words, GitExitAnswer). Where a deciding read gave no answer a write refuses
// naming that run (kind unknown, "Nothing was changed."), never as a branch
// that is gone, a detached HEAD, no commits, no upstream, no remote, a
// checkout that changed or a merge already made; a preview answers it as its
// error. A check after git's own step whose read gave no answer never takes
// the step back on it: a commit or switch that stands is answered as an error
// naming the run (the switch commit, which it cannot prove, is rolled back
// first), and a result or undo token whose after-state could not be read
// leaves that field out, its raw saying why. A recovery whose read gave no
// answer keeps its record for a later pass.
//
// A write's own checks see the checkout through the repository's filters, as
// its git does (git/read_guard.h, ConfiguredPrograms::AsGit): a file only
// touched under a clean filter of the repository's own is clean, and the
// merge, switch, pull, undo and commit go on as plain git does.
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
/// own git sees the checkout (ConfiguredPrograms::AsGit), the stat data git
/// refreshed for them kept in the index as the write's command would keep
/// them (IndexUse::AsWritesCommand). Where git gave no
/// answer: "Git could not read the checkout's uncommitted files. Nothing was
/// changed.", the run named as raw.
std::expected<std::vector<std::string>, git::GitOpError> uncommitted_files(std::filesystem::path const& checkout);
/// Gives an error the checkout's uncommitted paths as its files; where git
/// gave no answer for them, raw names the run instead.
void attach_uncommitted_files(git::GitOpError& error, std::filesystem::path const& checkout);

/// The unstaged, staged and untracked (not ignored) files, once each,
/// sorted: a write's own check passes ConfiguredPrograms::AsGit and
/// IndexUse::AsWritesCommand (the stat data git refreshes are kept in the
/// index, as the write's git would keep them), a preview keeps the
/// repository's programs withheld and the index as it is. Where git gave no
/// answer for one of the three lists, the refusal naming that run.
std::expected<std::vector<std::string>, git::GitOpError> changed_files(
    std::filesystem::path const& checkout, git::ConfiguredPrograms programs = git::ConfiguredPrograms::ByCommand,
    git::IndexUse index_use = git::IndexUse::Leave);

}  // namespace ravel::git_write
