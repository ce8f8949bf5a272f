// Whether a merge is in progress with its unmerged paths, and how the current
// branch stands against its upstream. The first read that gave no answer is the
// view's error, and no later field stands in for a run that gave none.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace ravel::git {

/// A merge in progress and its unmerged paths.
struct ConflictState {
    bool in_progress = false;
    std::string kind = "none";  ///< "merge" or "none"
    std::vector<std::string> conflicted_files;
    /// Why git was not run in the repository: git's own refusal of it, or
    /// the read guard's (written only when there is one).
    std::optional<std::string> refused;
};

/// The current branch against its upstream, and whether any remote exists.
struct UpstreamStatus {
    bool has_upstream = false;
    std::optional<std::string> upstream_name;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    bool remote_exists = false;
    /// Why git was not run in the repository: git's own refusal of it, or
    /// the read guard's (written only when there is one).
    std::optional<std::string> refused;
};

/// Each an error naming a git run that gave no answer (it could not start,
/// was ended, ran past its deadline or failed with words that answer
/// nothing), or whose answer is not what was asked (ahead and behind counts
/// that do not read as two numbers), never "no merge", "no remote", "no
/// upstream" or a count of 0. Outside a repository (or in a folder that is
/// not there) the negative record.
std::expected<ConflictState, std::string> get_conflict_state(std::filesystem::path const& project);
std::expected<UpstreamStatus, std::string> get_upstream_status(std::filesystem::path const& project);

}  // namespace ravel::git

namespace ravel::json {
template <>
struct RecordSpec<git::ConflictState> {
    static constexpr std::string_view name = "ConflictState";
    static constexpr FieldSpec fields[] = {
        required<&git::ConflictState::in_progress>("inProgress"),
        required<&git::ConflictState::kind>("kind"),
        required<&git::ConflictState::conflicted_files>("conflictedFiles"),
        optional<&git::ConflictState::refused>("refused").skip_if_none(),
    };
};
template <>
struct RecordSpec<git::UpstreamStatus> {
    static constexpr std::string_view name = "UpstreamStatus";
    static constexpr FieldSpec fields[] = {
        required<&git::UpstreamStatus::has_upstream>("hasUpstream"),
        optional<&git::UpstreamStatus::upstream_name>("upstreamName"),
        required<&git::UpstreamStatus::ahead>("ahead"),
        required<&git::UpstreamStatus::behind>("behind"),
        required<&git::UpstreamStatus::remote_exists>("remoteExists"),
        optional<&git::UpstreamStatus::refused>("refused").skip_if_none(),
    };
};
}  // namespace ravel::json
