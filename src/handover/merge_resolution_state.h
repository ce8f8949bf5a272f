// The state of a merge of the base into a source worktree, computed afresh
// from the repository on every call: where the resolution stands (its phase),
// what is still conflicted, marked or dirty, and the tree of a staged
// resolution or source repair. Preparation, finalisation and source repair
// all decide their steps on this one answer.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_operation.h"
#include "json/record.h"

namespace ravel::handover {

/// How far a merge resolution in a source worktree has come.
enum class MergeResolutionPhase {
    Conflicts,
    ReadyToRepair,
    SourceRepaired,
    ReadyToFinalize,
    CompletedByAgent,
    AlreadyIntegrated,
    NeedsWork,
};

/// The phase as error details print it ("ReadyToFinalize").
std::string_view merge_resolution_phase_debug_name(MergeResolutionPhase phase);

/// The answer of the merge resolution query.
struct MergeResolutionState {
    MergeResolutionPhase phase = MergeResolutionPhase::NeedsWork;
    std::string source_branch;
    std::string source_head;
    std::string base_head;
    std::optional<std::string> merge_head;
    std::vector<std::string> conflicted_files;
    std::vector<std::string> marker_files;
    std::vector<std::string> dirty_files;
    std::optional<std::string> resolution_tree_sha;
};

/// Reads the state of the resolution in checkout. Blocking; writes nothing
/// but a tree object for the staged index.
std::expected<MergeResolutionState, git::GitOpError> get_merge_resolution_state_inner(
    std::filesystem::path const& checkout, std::string const& source_branch, std::string const& expected_source_head,
    std::string const& base_branch, std::string const& expected_base_head);

/// The paths whose staged (against base) or unstaged resolution still holds
/// conflict markers, sorted, once each. index_has_unmerged tells that the
/// staged check is expected to fail.
std::expected<std::vector<std::string>, git::GitOpError> working_resolution_marker_files(
    std::filesystem::path const& checkout, std::string const& base, bool index_has_unmerged);

/// The commit MERGE_HEAD names (lower case), or none without a merge.
std::expected<std::optional<std::string>, git::GitOpError> strict_merge_head(std::filesystem::path const& checkout);

}  // namespace ravel::handover

namespace ravel::json {
template <>
struct EnumSpec<handover::MergeResolutionPhase> {
    static constexpr std::string_view name = "MergeResolutionPhase";
    static constexpr std::string_view names[] = {"conflicts",        "readyToRepair",     "sourceRepaired",
                                                 "readyToFinalize",  "completedByAgent",  "alreadyIntegrated",
                                                 "needsWork"};
};
template <>
struct RecordSpec<handover::MergeResolutionState> {
    using R = handover::MergeResolutionState;
    static constexpr std::string_view name = "MergeResolutionState";
    static constexpr FieldSpec fields[] = {
        required<&R::phase>("phase"),
        required<&R::source_branch>("sourceBranch"),
        required<&R::source_head>("sourceHead"),
        required<&R::base_head>("baseHead"),
        optional<&R::merge_head>("mergeHead"),
        required<&R::conflicted_files>("conflictedFiles"),
        required<&R::marker_files>("markerFiles"),
        required<&R::dirty_files>("dirtyFiles"),
        optional<&R::resolution_tree_sha>("resolutionTreeSha"),
    };
};
}  // namespace ravel::json
