// What a commit, a branch or an isolated checkout changed, file by file, with
// both sides of every file for a side-by-side view.
//
// The views of this folder (commit_stat, commit_diff, worktree_diff,
// branch_diff here, list_worktrees in worktree_registry.h,
// list_reclaimable_worktrees and preview_worktree_reclaim in
// worktree_reclaim.h) answer git's listing, empty outside a repository or for
// a revision git says is not there, or an error naming the git run that gave
// no answer; a repository git refuses is git's words alone, never an empty
// listing. A side of a file git could not show within the deadline is that
// error too. A side holds only the bytes it shows; a submodule's commit or a
// path the revision lacks shows none.
//
// The diff views read git's listings NUL-separated (`-z`) and use every path
// byte for byte, never quoted or trimmed; a path is decoded (invalid UTF-8 as
// U+FFFD) only for the reply. A root commit's commit_diff is taken against
// the empty tree of the repository's own object format, which the length of
// the commit's id tells (git/object_format.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_operation.h"
#include "git/git_read.h"
#include "json/record.h"

namespace ravel::worktree {

/// Line counts of one file of a commit (null counts for binary files).
struct CommitFileStat {
    std::string path;
    std::optional<std::uint64_t> insertions;
    std::optional<std::uint64_t> deletions;
    bool binary = false;
};

/// The numstat of one commit, at most 50 files listed.
struct CommitStat {
    std::vector<CommitFileStat> files;
    std::uint64_t insertions = 0;
    std::uint64_t deletions = 0;
    std::uint64_t total_files = 0;
};

/// One changed file with its old and new text.
struct WorktreeFileDiff {
    std::string path;
    std::string status;
    std::string old_content;
    std::string new_content;
    bool binary = false;
    bool truncated = false;
};

/// The changed files of a view, at most 50.
struct WorktreeDiff {
    std::optional<std::string> base_sha;
    std::vector<WorktreeFileDiff> files;
    bool truncated = false;
};

/// One side of a file: text, binary flag, truncated flag.
struct ShownFile {
    std::string text;
    bool binary = false;
    bool truncated = false;
};

inline constexpr std::size_t kMaxDiffFiles = 50;
inline constexpr std::size_t kMaxSideBytes = 200000;

// Each view answers git's listing, empty outside a repository or for a
// revision git says is not there, or the error naming the git run that gave
// no answer (a repository git refuses: git's own words).
std::expected<CommitStat, std::string> commit_stat(std::filesystem::path const& project, std::string const& hash);
std::expected<WorktreeDiff, std::string> commit_diff(std::filesystem::path const& project, std::string const& hash);
std::expected<WorktreeDiff, git::GitOpError> branch_diff(std::filesystem::path const& project,
                                                         std::string const& branch,
                                                         std::optional<std::string> const& base_branch);
std::expected<WorktreeDiff, std::string> worktree_diff(std::filesystem::path const& project,
                                                       std::filesystem::path const& checkout);
std::expected<WorktreeDiff, std::string> tree_pair_diff(std::filesystem::path const& repo, std::string const& base,
                                                        std::string const& target);
/// One side of a file at a revision (its first bytes held, the rest read and
/// dropped); none where git says the revision holds no blob there (a
/// submodule's commit, a path it lacks).
git::GitRead<std::optional<ShownFile>> git_show_file(std::filesystem::path const& repo, std::string const& revision,
                                                     std::string const& path);
ShownFile decode_diff_file(std::string_view bytes);

}  // namespace ravel::worktree

namespace ravel::json {
template <>
struct RecordSpec<worktree::CommitFileStat> {
    static constexpr std::string_view name = "CommitFileStat";
    static constexpr FieldSpec fields[] = {
        required<&worktree::CommitFileStat::path>("path"),
        optional<&worktree::CommitFileStat::insertions>("insertions"),
        optional<&worktree::CommitFileStat::deletions>("deletions"),
        required<&worktree::CommitFileStat::binary>("binary"),
    };
};
template <>
struct RecordSpec<worktree::CommitStat> {
    static constexpr std::string_view name = "CommitStat";
    static constexpr FieldSpec fields[] = {
        required<&worktree::CommitStat::files>("files"),
        required<&worktree::CommitStat::insertions>("insertions"),
        required<&worktree::CommitStat::deletions>("deletions"),
        required<&worktree::CommitStat::total_files>("totalFiles"),
    };
};
template <>
struct RecordSpec<worktree::WorktreeFileDiff> {
    static constexpr std::string_view name = "WorktreeFileDiff";
    static constexpr FieldSpec fields[] = {
        required<&worktree::WorktreeFileDiff::path>("path"),
        required<&worktree::WorktreeFileDiff::status>("status"),
        required<&worktree::WorktreeFileDiff::old_content>("oldContent"),
        required<&worktree::WorktreeFileDiff::new_content>("newContent"),
        required<&worktree::WorktreeFileDiff::binary>("binary"),
        required<&worktree::WorktreeFileDiff::truncated>("truncated"),
    };
};
template <>
struct RecordSpec<worktree::WorktreeDiff> {
    static constexpr std::string_view name = "WorktreeDiff";
    static constexpr FieldSpec fields[] = {
        optional<&worktree::WorktreeDiff::base_sha>("baseSha"),
        required<&worktree::WorktreeDiff::files>("files"),
        required<&worktree::WorktreeDiff::truncated>("truncated"),
    };
};
}  // namespace ravel::json
