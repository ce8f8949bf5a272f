// What changed in an opened project (a checkout or a sub-directory of one),
// with the proof of the inspected state: HEAD, branch, a private-index snapshot
// tree of the working files and the source-state hash. A repository check that
// failed is the error, never isGitRepo false; a snapshot git could not take is
// said so ("Git could not take a snapshot of the source project's working
// files."), never taken for a project that "kept changing".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace ravel::git {

/// Whether a changed path is tracked or untracked.
enum class WorktreeSourceChangeKind { Tracked, Untracked };

/// The status of a changed path.
enum class WorktreeSourceChangeStatus { Modified, Added, Deleted, Renamed, Copied, TypeChanged, Unmerged, Untracked };

/// One changed path, relative to the opened directory.
struct WorktreeSourceChange {
    std::string path;
    std::optional<std::string> previous_path;  ///< renames and copies only
    WorktreeSourceChangeKind kind = WorktreeSourceChangeKind::Tracked;
    WorktreeSourceChangeStatus status = WorktreeSourceChangeStatus::Modified;
    bool staged = false;
    bool unstaged = false;
};

/// The changed paths of a project and the proof values of its state.
struct WorktreeSourceChanges {
    bool is_git_repo = false;
    std::optional<std::string> head_sha;
    std::optional<std::string> source_branch;
    std::optional<std::string> source_snapshot_sha;
    std::optional<std::string> source_state_sha;
    std::vector<WorktreeSourceChange> changes;
    std::uint64_t tracked_count = 0;
    std::uint64_t untracked_count = 0;
    std::uint64_t total_count = 0;
    bool truncated = false;
};

/// At most this many changes are listed; the counts cover every entry.
inline constexpr std::size_t kMaxSourceChanges = 20000;

/// The full collection: stability loop, snapshot and hash. Each an error
/// naming a git run that gave no answer; outside a work tree the record of
/// no repository.
std::expected<WorktreeSourceChanges, std::string> collect_worktree_source_changes(std::filesystem::path const& checkout);
/// One pass: branch, HEAD and the changed paths; no snapshot and no hash.
std::expected<WorktreeSourceChanges, std::string> collect_worktree_source_changes_light(
    std::filesystem::path const& checkout);

/// SHA-256 over the domain label and the four length-prefixed fields, as 64
/// lower-case hex digits.
std::string source_state_sha(std::string_view index_listing, std::string_view status_listing,
                             std::string_view snapshot_tree, std::optional<std::string_view> branch);

/// Raw standard output of a git run that exited 0, else why it gave no
/// answer (naming the run).
std::expected<std::string, std::string> git_stdout_required(std::filesystem::path const& checkout,
                                                            std::vector<std::string> const& args);
/// The checked-out branch; nothing when HEAD is detached.
std::expected<std::optional<std::string>, std::string> worktree_source_branch(std::filesystem::path const& checkout);
/// HEAD's commit id; nothing before the first commit.
std::expected<std::optional<std::string>, std::string> worktree_source_head_sha(std::filesystem::path const& checkout);

/// The changes of a "status --porcelain=v1 -z" listing.
struct ParsedSourceChanges {
    std::vector<WorktreeSourceChange> changes;
    std::uint64_t tracked = 0;
    std::uint64_t untracked = 0;
    bool truncated = false;
};
std::expected<ParsedSourceChanges, std::string> parse_worktree_source_changes(std::string_view listing,
                                                                              std::string_view prefix);

/// A git path made relative to the opened directory, refusing unsafe paths.
std::expected<std::string, std::string> project_relative_git_path(std::string_view git_path, std::string_view prefix);

}  // namespace ravel::git

namespace ravel::json {
template <>
struct EnumSpec<git::WorktreeSourceChangeKind> {
    static constexpr std::string_view name = "WorktreeSourceChangeKind";
    static constexpr std::string_view names[] = {"tracked", "untracked"};
};
template <>
struct EnumSpec<git::WorktreeSourceChangeStatus> {
    static constexpr std::string_view name = "WorktreeSourceChangeStatus";
    static constexpr std::string_view names[] = {"modified",     "added",    "deleted",  "renamed",
                                                 "copied",       "type_changed", "unmerged", "untracked"};
};
template <>
struct RecordSpec<git::WorktreeSourceChange> {
    static constexpr std::string_view name = "WorktreeSourceChange";
    static constexpr FieldSpec fields[] = {
        required<&git::WorktreeSourceChange::path>("path"),
        optional<&git::WorktreeSourceChange::previous_path>("previousPath").skip_if_none(),
        required<&git::WorktreeSourceChange::kind>("kind"),
        required<&git::WorktreeSourceChange::status>("status"),
        required<&git::WorktreeSourceChange::staged>("staged"),
        required<&git::WorktreeSourceChange::unstaged>("unstaged"),
    };
};
template <>
struct RecordSpec<git::WorktreeSourceChanges> {
    static constexpr std::string_view name = "WorktreeSourceChanges";
    static constexpr FieldSpec fields[] = {
        required<&git::WorktreeSourceChanges::is_git_repo>("isGitRepo"),
        optional<&git::WorktreeSourceChanges::head_sha>("headSha"),
        optional<&git::WorktreeSourceChanges::source_branch>("sourceBranch"),
        optional<&git::WorktreeSourceChanges::source_snapshot_sha>("sourceSnapshotSha"),
        optional<&git::WorktreeSourceChanges::source_state_sha>("sourceStateSha"),
        required<&git::WorktreeSourceChanges::changes>("changes"),
        required<&git::WorktreeSourceChanges::tracked_count>("trackedCount"),
        required<&git::WorktreeSourceChanges::untracked_count>("untrackedCount"),
        required<&git::WorktreeSourceChanges::total_count>("totalCount"),
        required<&git::WorktreeSourceChanges::truncated>("truncated"),
    };
};
}  // namespace ravel::json
