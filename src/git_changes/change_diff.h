// The diff of one changed path on one side of the staging area, split into
// hunks with content-derived identities, or the reason hunk actions are
// refused.
//
// A diff git was cut short on is no diff, never the part it wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git_changes/changes_snapshot.h"

namespace ravel::git_changes {

/// The side of the staging area; its name is part of hunk identities.
enum class GitChangeArea { Staged, Unstaged };

/// One hunk as the front end sees it.
struct GitDiffHunk {
    std::string id;       ///< 64 lower-case hexadecimal digits
    std::string header;   ///< the "@@ " line without its terminator
    std::string content;  ///< the hunk's lines as git printed them
    std::uint32_t old_start = 0;
    std::uint32_t old_lines = 0;
    std::uint32_t new_start = 0;
    std::uint32_t new_lines = 0;
};

/// A hunk with the patch (file header and hunk) that applies it alone.
struct PreparedGitHunk {
    GitDiffHunk hunk;
    std::string patch;
};

/// The answer of get_git_change_diff.
struct GitChangeDiff {
    std::string path;
    GitChangeArea area = GitChangeArea::Unstaged;
    std::string diff;
    bool truncated = false;
    bool binary = false;
    GitStateProof proof;
    std::vector<GitDiffHunk> hunks;
    bool hunk_mutation_supported = false;
    std::optional<std::string> hunk_unsupported_reason;
};

/// The display and hunk limit of a diff, in bytes.
inline constexpr std::size_t kMaxDiffBytes = 1'000'000;

OpResult<GitChangeDiff> get_git_change_diff(Path const& repo, std::string const& path, GitChangeArea area,
                                            KeptReadings* kept = nullptr);

/// The raw diff of one side of a change.
OpResult<std::string> raw_change_diff(Path const& repo, std::string const& path, GitChangeArea area,
                                      GitChangeFile const& change, std::vector<GitChangeFile> const& files);
/// Whether a raw diff carries binary content.
bool diff_is_binary(std::string_view diff);
/// Why hunk actions are refused for this change, if they are.
OpResult<std::optional<std::string>> hunk_unsupported_reason(Path const& repo, GitChangeFile const& change,
                                                            GitChangeArea area, std::string_view diff, bool binary,
                                                            bool too_large);
/// The hunks of a single-file diff in order, or the reason it cannot be split.
std::variant<std::vector<PreparedGitHunk>, std::string> prepare_text_hunks(GitChangeArea area, std::string_view path,
                                                                           std::string_view diff);

/// The four numbers of a hunk header.
struct HunkRange {
    std::uint32_t old_start = 0;
    std::uint32_t old_lines = 1;
    std::uint32_t new_start = 0;
    std::uint32_t new_lines = 1;
};
std::variant<HunkRange, std::string> parse_hunk_header(std::string_view header);

/// The display form of a diff and whether it was cut.
std::pair<std::string, bool> truncate_diff(std::string_view diff);

}  // namespace ravel::git_changes

namespace ravel::json {

template <>
struct EnumSpec<git_changes::GitChangeArea> {
    static constexpr std::string_view name = "GitChangeArea";
    static constexpr std::string_view names[] = {"staged", "unstaged"};
};

template <>
struct RecordSpec<git_changes::GitDiffHunk> {
    static constexpr std::string_view name = "GitDiffHunk";
    static constexpr FieldSpec fields[] = {
        required<&git_changes::GitDiffHunk::id>("id"),
        required<&git_changes::GitDiffHunk::header>("header"),
        required<&git_changes::GitDiffHunk::content>("content"),
        required<&git_changes::GitDiffHunk::old_start>("oldStart"),
        required<&git_changes::GitDiffHunk::old_lines>("oldLines"),
        required<&git_changes::GitDiffHunk::new_start>("newStart"),
        required<&git_changes::GitDiffHunk::new_lines>("newLines"),
    };
};

template <>
struct RecordSpec<git_changes::GitChangeDiff> {
    static constexpr std::string_view name = "GitChangeDiff";
    static constexpr FieldSpec fields[] = {
        required<&git_changes::GitChangeDiff::path>("path"),
        required<&git_changes::GitChangeDiff::area>("area"),
        required<&git_changes::GitChangeDiff::diff>("diff"),
        required<&git_changes::GitChangeDiff::truncated>("truncated"),
        required<&git_changes::GitChangeDiff::binary>("binary"),
        required<&git_changes::GitChangeDiff::proof>("proof"),
        required<&git_changes::GitChangeDiff::hunks>("hunks"),
        required<&git_changes::GitChangeDiff::hunk_mutation_supported>("hunkMutationSupported"),
        optional<&git_changes::GitChangeDiff::hunk_unsupported_reason>("hunkUnsupportedReason"),
    };
};

}  // namespace ravel::json
