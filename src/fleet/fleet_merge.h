// The guarded merge of one worker's branch into the fleet's integration
// workspace: every identity proven against the attested commits, the merge
// computed in a disposable staging checkout that is removed again, its two
// parents re-verified, then the integration branch fast-forwarded exactly.
#pragma once

#include <optional>
#include <string>

#include "fleet/fleet_checks.h"
#include "json/record.h"

namespace ravel::fleet {

/// The arguments of one worker merge, as the front end attested them.
struct FleetMergeRequest {
    std::string project_path;
    std::string integration_worktree_path;
    std::string source;
    std::string expected_source_head;
    std::string worker_worktree_path;
    std::string expected_branch;
    std::string expected_head;
};

/// The reply: the integration head before and after, the merged worker
/// commit, and the fast-forward's warning when it had one.
struct FleetMergeResult {
    std::string previous_head;
    std::string new_head;
    std::string source_head;
    std::optional<std::string> checkout_warning;
};

/// The merge commit's message with its three trailers.
std::string fleet_merge_message(std::string const& source, std::string const& source_head,
                                std::string const& integration_branch, std::string const& integration_head);

/// The whole merge; the caller holds the worktree lifecycle lock. Takes the
/// repository write mutex for the final re-check and fast-forward only.
FleetResult<FleetMergeResult> fleet_merge_branch_guarded_inner(FleetMergeRequest const& request);

}  // namespace ravel::fleet

namespace ravel::json {
template <>
struct RecordSpec<fleet::FleetMergeResult> {
    using R = fleet::FleetMergeResult;
    static constexpr std::string_view name = "FleetMergeResult";
    static constexpr FieldSpec fields[] = {
        required<&R::previous_head>("previousHead"),
        required<&R::new_head>("newHead"),
        required<&R::source_head>("sourceHead"),
        optional<&R::checkout_warning>("checkoutWarning").skip_if_none(),
    };
};
}  // namespace ravel::json
