// The runners of the git write operations, which always answer one GitRun
// record, and the small reads several writes share: the uncommitted paths, a
// NUL-separated path list, the empty tree and the class of a network failure.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_operation.h"
#include "git/git_runner.h"
#include "git/private_index.h"
#include "process/run_records.h"

namespace ravel::git {

/// Deadline of git commands that run the repository's hooks (commit): the
/// longest the runner gives any git, as its run records promise the next
/// start.
inline constexpr Duration kHookDeadline = pid_tracker::kLongestRunDeadline;

/// run_git_full for callers that hold owned argument texts.
GitRun run_git_full_strings(std::filesystem::path const& dir, std::vector<std::string> const& args);
/// A network command (60 s, no credential prompt) as a GitRun.
GitRun run_git_network_full(std::filesystem::path const& dir, std::vector<std::string> const& args);
/// git with LC_ALL=C, so its messages can be matched; under the snapshot deadline.
GitRun run_git_full_c_locale(std::filesystem::path const& dir, std::vector<std::string> const& args);
/// git against a private index file (GIT_INDEX_FILE) under a deadline.
GitRun run_git_full_with_index(std::filesystem::path const& dir, std::filesystem::path const& index_file,
                               std::vector<std::string> const& args, Duration deadline = kSnapshotDeadline);

/// git against a scratch index and scratch working tree (GIT_INDEX_FILE and
/// GIT_WORK_TREE) under a deadline, for merges that must not touch a checkout.
GitRun run_git_full_with_scratch_checkout(std::filesystem::path const& dir, std::filesystem::path const& index_file,
                                          std::filesystem::path const& work_tree, std::vector<std::string> const& args,
                                          Duration deadline = kSnapshotDeadline);


/// Authentication when a network failure text names one, else Unknown.
GitErrorKind network_error_kind(std::string_view text);

/// The uncommitted paths ("status --porcelain" entries) a write names, or,
/// where the status could not be read, an error ("Git could not read the
/// checkout's uncommitted files. Nothing was changed."), never a clean
/// checkout. git's status runs as the write's own git would see the checkout
/// (ConfiguredPrograms::AsGit): a file the repository's clean filter makes
/// equal to its blob is not one. For writes only: a view withholds the
/// repository's programs.
/// A write's own look (IndexUse::AsWritesCommand) keeps the stat data git
/// refreshed for it in the index, as the write's command would.
std::expected<std::vector<std::string>, GitOpError> dirty_files_checked(std::filesystem::path const& checkout,
                                                                        IndexUse index_use = IndexUse::Leave);
/// Brings the checkout's index up to date for a write whose looks read the
/// working tree and the index's tree before its own git command does, as that
/// command does first: git refreshes the stat data of the files it finds
/// unchanged and writes the tree cache, each under the index's lock taken as
/// git takes it. The looks and the command after it then read both once.
/// Where another git (the user's) holds the lock, nothing is written, and the
/// write refuses at its own git step as it would; nothing here is an answer
/// of the write's, which its own git gives.
void refresh_index_for_write(std::filesystem::path const& checkout);

/// The entries of a "status --porcelain -z" listing: each path as it stands
/// (never quoted or trimmed; decoded for display), a rename or copy as
/// "old -> new".
std::vector<std::string> parse_porcelain_paths(std::string_view listing);

/// The empty tree's id in the repository's own object format, stored in it.
std::expected<std::string, GitOpError> empty_tree_sha(std::filesystem::path const& dir);

}  // namespace ravel::git
