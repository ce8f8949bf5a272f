// The whole change set of a project as diff texts with line counts and the
// proof ids (HEAD, index tree, working-tree snapshot). get_git_diff answers
// from trees wherever a tree stands for what git would compare, so the working
// files are looked at once (by the snapshot's status) instead of twice:
//
// - The snapshot is a second look at the checkout's kept reading
//   (kept_readings.h: the Changes panel's or the last view's), taken while the
//   repository check reads HEAD and standing only when HEAD is the one the
//   reading was taken at; otherwise, and for a checkout without one, a first
//   look. Either look is kept for the next command, and neither lets git write
//   the repository's index. So an unchanged checkout is proven in-process (its
//   files' stat data, its folders, the ignore rules' verdicts) without a git
//   status; the command called without the state (tests, other callers) reads
//   afresh.
// - The index's tree is the one the index file's own tree cache records
//   (cached_tree.h, read in-process with ids of the size HEAD's id shows) when
//   the cache covers every entry; else git write-tree. An index whose tree git
//   could not write for another reason than unmerged entries is the view's
//   error, never a null indexTreeSha. The staged diff is "git diff HEAD <index
//   tree>"; without a commit the base is the empty tree of the repository's own
//   object format (object_format.h; the format asked of git with the
//   working-tree check, in the same rev-parse).
// - The unstaged diff is "git diff --no-renames --diff-filter=MTD <index tree>
//   <snapshot tree>": the snapshot holds every path's working file, so that is
//   what git diff prints for the index's paths. It is used when the index's
//   entries are all plain files and links (no submodule, whose -dirty no tree
//   holds; no intent-to-add, assume-unchanged or skip-worktree entry) and the
//   raw pairs of the same two trees show no path the snapshot left out while
//   its file is there (a staged file the ignore rules leave out) and no mode
//   that differs between files both trees hold (the snapshot takes HEAD's mode
//   where core.fileMode is off). Otherwise, and in a sparse checkout, git diff
//   itself answers.
// - A diff git could not make (a failed git diff of the change set, of the
//   staged or of the unstaged side) is the view's error ("Couldn't load the
//   project's diff: " and git's reason), never an empty diff; a kept reading
//   whose tree git cannot diff is first replaced by a fresh look. Revisions are
//   followed by "--", so a file named like one (HEAD) is never taken for it.
// - The change set is "git diff --numstat -p HEAD <snapshot tree>" run in the
//   project, as git diff there shows it with paths from the top of the checkout
//   (a read keeps diff.relative off: display_settings.h); equal trees give an
//   empty diff without a git run.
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
