// The guarded handover merge: the reviewed source tip merged into the base
// branch by a merge built in the object database, a compare-and-swap ref move
// and a synchronised base checkout, proven before and after under the
// checkout's HEAD lock and git's index lock, which the merge keeps from its
// first proof until the base checkout holds the merge.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"
#include "json/record.h"

namespace ravel::handover {

/// The reply of a merge that stands.
struct MergeHandoverResult {
    std::string branch;
    std::string source_tip;
    std::string previous_base_head;
    std::string post_merge_head;
};

std::expected<MergeHandoverResult, git::GitOpError> merge_handover_guarded_inner(
    std::filesystem::path const& project, std::string const& source_branch, std::string const& source_tip,
    std::string const& expected_base_branch, std::string const& expected_base_head);

}  // namespace ravel::handover

namespace ravel::json {
template <>
struct RecordSpec<handover::MergeHandoverResult> {
    using R = handover::MergeHandoverResult;
    static constexpr std::string_view name = "MergeHandoverResult";
    static constexpr FieldSpec fields[] = {
        required<&R::branch>("branch"),
        required<&R::source_tip>("sourceTip"),
        required<&R::previous_base_head>("previousBaseHead"),
        required<&R::post_merge_head>("postMergeHead"),
    };
};
}  // namespace ravel::json
