// The quick look at a repository: whether it is one, its branch, how many
// paths have uncommitted changes, and the last commit and upstream times.
//
// The count is taken from one status listing where that is certain to be the
// count the view's definition gives, and otherwise from the two listings of the
// definition (the paths changed against HEAD, and the untracked files), each
// read record by record as git writes it (listing_count.h: each path kept as a
// digest of its bytes, never the listing) within bounds of entries (1,048,576),
// bytes (64 MiB) and time (the runner's deadline). Past one of them the status
// names why under refused ("the uncommitted paths were not counted: git listed
// more than 64 MiB", "... did not finish the listing within 10s"), with its
// branch and times read. A listing git did not finish or ended with an error
// (out of memory) is no count: the view's error names it. A status listing that
// fails so is asked again as the two listings of the definition.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/listing_count.h"
#include "json/record.h"

namespace ravel::git {

/// Whether a directory is in a work tree, and its branch ("HEAD" when detached).
struct GitBranchInfo {
    bool is_git_repo = false;
    std::optional<std::string> branch;
    /// Why git was not run in the repository: git's own refusal of it, or
    /// the read guard's (written only when there is one).
    std::optional<std::string> refused;
};

/// The status line of a project.
struct GitStatusInfo {
    bool path_exists = false;
    bool is_git_repo = false;
    std::optional<std::string> branch;
    std::uint32_t uncommitted_changes = 0;
    std::optional<std::string> last_commit_time;
    std::optional<std::string> last_push_time;
    /// Why the record is not whole (written only when there is a reason):
    /// git's own refusal of the repository or the read guard's (nothing else
    /// is read), or, with the branch and times read, why the uncommitted
    /// paths were not counted (git's listing past the bounds).
    std::optional<std::string> refused;
};

/// The branch line; an error where a git run it needed gave no answer (git
/// did not start or did not finish), never "no repository".
std::expected<GitBranchInfo, std::string> get_git_branch_blocking(std::filesystem::path const& project);
/// The status line, git's listings read within bounds; an error where a git
/// run it needed gave no answer, never a record git did not give.
std::expected<GitStatusInfo, std::string> get_git_status_blocking(std::filesystem::path const& project,
                                                                  ListingBounds const& bounds = {});

/// Why the uncommitted paths have no count.
struct UncountedPaths {
    std::string reason;
    /// git gave no listing (it did not start, say), rather than one past
    /// the bounds.
    bool failed = false;
};
/// Distinct paths with tracked changes against HEAD (or staged without HEAD)
/// plus untracked files; why they were not counted when a listing went past
/// the bounds or was not given.
std::expected<std::uint32_t, UncountedPaths> content_changed_file_count(std::filesystem::path const& project,
                                                                        bool has_head,
                                                                        ListingBounds const& bounds = {});

}  // namespace ravel::git

namespace ravel::json {
template <>
struct RecordSpec<git::GitBranchInfo> {
    static constexpr std::string_view name = "GitBranchInfo";
    static constexpr FieldSpec fields[] = {
        required<&git::GitBranchInfo::is_git_repo>("is_git_repo"),
        optional<&git::GitBranchInfo::branch>("branch"),
        optional<&git::GitBranchInfo::refused>("refused").skip_if_none(),
    };
};
template <>
struct RecordSpec<git::GitStatusInfo> {
    static constexpr std::string_view name = "GitStatusInfo";
    static constexpr FieldSpec fields[] = {
        required<&git::GitStatusInfo::path_exists>("path_exists"),
        required<&git::GitStatusInfo::is_git_repo>("is_git_repo"),
        optional<&git::GitStatusInfo::branch>("branch"),
        required<&git::GitStatusInfo::uncommitted_changes>("uncommitted_changes"),
        optional<&git::GitStatusInfo::last_commit_time>("last_commit_time"),
        optional<&git::GitStatusInfo::last_push_time>("last_push_time"),
        optional<&git::GitStatusInfo::refused>("refused").skip_if_none(),
    };
};
}  // namespace ravel::json
