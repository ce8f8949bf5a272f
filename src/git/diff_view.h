// The whole change set of a project as diff texts with line counts and the
// proof ids (HEAD, index tree, working-tree snapshot).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "json/record.h"

namespace ravel::git {

/// The change set of a project.
struct GitDiffResult {
    bool is_git_repo = false;
    std::string diff;
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
    std::uint32_t files = 0;
    bool truncated = false;
    std::optional<std::string> head_sha;
    std::optional<std::string> index_tree_sha;
    std::optional<std::string> snapshot_sha;
    std::string staged_diff;
    std::string unstaged_diff;
    /// Why git was not run in the repository: git's own refusal of it, or
    /// the read guard's (written only when there is one).
    std::optional<std::string> refused;
};

/// Default and largest byte limit of each diff text.
inline constexpr std::uint64_t kDefaultDiffBytes = 60000;
inline constexpr std::uint64_t kMaxDiffBytes = 8000000;

class KeptReadings;

/// With kept, the snapshot is a second look at the checkout's kept reading
/// (the Changes panel's or an earlier diff's), and the look is kept. A diff
/// git could not make is an error (the run and why), never an empty diff;
/// so is a repository check or an index tree git gave no answer for.
std::expected<GitDiffResult, std::string> get_git_diff(std::filesystem::path const& project,
                                                       std::optional<std::uint64_t> max_bytes,
                                                       KeptReadings* kept = nullptr);

/// Cuts text at the largest character boundary not after limit and appends
/// the truncation mark; false when text was within the limit.
bool truncate_diff_text(std::string& text, std::size_t limit);

}  // namespace ravel::git

namespace ravel::json {
template <>
struct RecordSpec<git::GitDiffResult> {
    static constexpr std::string_view name = "GitDiffResult";
    static constexpr FieldSpec fields[] = {
        required<&git::GitDiffResult::is_git_repo>("isGitRepo"),
        required<&git::GitDiffResult::diff>("diff"),
        required<&git::GitDiffResult::added>("added"),
        required<&git::GitDiffResult::removed>("removed"),
        required<&git::GitDiffResult::files>("files"),
        required<&git::GitDiffResult::truncated>("truncated"),
        optional<&git::GitDiffResult::head_sha>("headSha"),
        optional<&git::GitDiffResult::index_tree_sha>("indexTreeSha"),
        optional<&git::GitDiffResult::snapshot_sha>("snapshotSha"),
        required<&git::GitDiffResult::staged_diff>("stagedDiff"),
        required<&git::GitDiffResult::unstaged_diff>("unstagedDiff"),
        optional<&git::GitDiffResult::refused>("refused").skip_if_none(),
    };
};
}  // namespace ravel::json
