// The exact fast-forward of a checked-out branch (hook-free detach, one
// compare-and-swap of the ref naming both commits, hook-free reattach), and
// the apply of a verified staged integration head to the project's branch,
// which moves in its checkout without the checkout ever leaving it.
//
// The fast-forward puts the checkout back on the branch only from exactly the
// commit it was detached at, proven under its HEAD lock in the step that
// writes HEAD (handover::attach_detached_head), so a commit or switch the
// user made there meanwhile stays and the answer says so; after the ref moved
// there are only warnings. Its recovery (recorded as "fleetFastForward")
// decides by the one rule of the user's hand (git/users_hand.h): a
// fast-forward whose branch moved is ended wholly on the side the user's
// changes since were made on. Under the HEAD lock and git's index lock the
// index and the files of the paths it changes go to that side
// (git/move_settlement.h; the new head where the user changed none of them; a
// flag the user gave an entry, or took from it since the record noted the
// flags before the detach, decides no side, and the entry keeps what the user
// left it), the branch goes back to the old head by compare-and-swap where
// that is the old side, HEAD moves to the new head by compare-and-swap where
// it is the new, and only then is the branch named again, so no tree is read
// over what the user staged; a start cut short there is finished by the next.
//
// The staged head apply never leaves the branch (HEAD proven to name the
// branch at the attested head under the checkout's HEAD lock, one
// compare-and-swap, the files following by git's refusing two-tree read,
// journalled as "branchMove"), so a switch or an edit of the user's meanwhile
// is kept and the branch goes back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "fleet/fleet_checks.h"
#include "git/write_intent.h"
#include "json/record.h"

namespace ravel::fleet {

/// A fast-forward that moved (or did not need to move) the ref: a warning
/// tells what went wrong after the ref update; confirmed says the ref was
/// read back at the new commit.
struct FastForwardSuccess {
    std::optional<std::string> warning;
    bool confirmed = false;
};

/// Moves branch (checked out in checkout, on old and clean) from old to its
/// descendant new. Fails only before the ref update. Recorded before the
/// detach ("fleetFastForward").
FleetResult<FastForwardSuccess> exact_branch_fast_forward(std::filesystem::path const& checkout,
                                                          std::string const& branch, std::string const& old_head,
                                                          std::string const& new_head);

/// The recovery of a fast-forward that a crash cut short: a checkout left
/// detached at the old head gets its branch back, at the old head where the
/// branch never moved or was taken back there (which no record tells
/// apart); where it moved, the index and the files are brought
/// wholly to the side the user's changes since were made on (the new head
/// where there are none), the branch back at the old head where that is the
/// old side. A commit or a switch of the user's over the cut, or a branch
/// moved elsewhere, leaves everything where the user put it. Each end is
/// logged.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_fast_forward(git::PendingIntent const& intent);

/// The reply of the staged head apply.
struct FleetApplyResult {
    std::string previous_head;
    std::string new_head;
    std::string target_branch;
    bool target_ref_confirmed = false;
    std::optional<std::string> checkout_warning;
};

/// The arguments of the staged head apply, as the front end attested them.
struct FleetApplyRequest {
    std::string project_path;
    std::string staged_branch;
    std::string staged_head;
    std::string staged_worktree_path;
    std::string expected_branch;
    std::string expected_head;
};

/// Moves the project's branch to the staged head when the staging workspace
/// is still exactly as attested and the project has not moved: proven under
/// the checkout's HEAD lock, by compare-and-swap, the files following by
/// git's refusing read (handover/branch_move). Takes the repository write
/// mutex; the caller holds the worktree lifecycle lock.
FleetResult<FleetApplyResult> fleet_apply_staged_head_inner(FleetApplyRequest const& request);

}  // namespace ravel::fleet

namespace ravel::json {
template <>
struct RecordSpec<fleet::FleetApplyResult> {
    using R = fleet::FleetApplyResult;
    static constexpr std::string_view name = "FleetApplyResult";
    static constexpr FieldSpec fields[] = {
        required<&R::previous_head>("previousHead"),
        required<&R::new_head>("newHead"),
        required<&R::target_branch>("targetBranch"),
        required<&R::target_ref_confirmed>("targetRefConfirmed"),
        optional<&R::checkout_warning>("checkoutWarning").skip_if_none(),
    };
};
}  // namespace ravel::json
