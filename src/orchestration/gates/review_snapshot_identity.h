// What stands at a review snapshot's path: the mark the application leaves in
// git's administrative folder of each snapshot it makes, and the proof that
// what stands there is still that snapshot as it was made. A checkout git
// makes again at the same path (the same commit, detached) has a new
// administrative folder without the mark, so it is never taken for the
// snapshot. Untracked files count whatever status.showUntrackedFiles says.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orchestration/gates/review_snapshots.h"

namespace ravel::orchestration {

/// The mark's name in the snapshot's administrative folder
/// (".git/worktrees/<name>"); it holds the snapshot's name (its session id).
inline constexpr std::string_view kReviewSnapshotMarkName = "ravelthorn-review-snapshot";

/// Leaves the mark in the administrative folder of the snapshot git has just
/// made at cleanup.snapshot_path.
std::expected<void, std::string> mark_review_snapshot(ReviewSnapshotCleanup const& cleanup);

/// What stands at the snapshot's path where it is anything but the snapshot
/// the review made, as it was made: registered in the project as the
/// worktree at that path, carrying the mark, its HEAD detached at
/// cleanup.commit, nothing changed, staged or untracked in it (ignored files
/// aside, as "git worktree remove" leaves them aside). The text names what
/// stands there; none where it is the snapshot. Why not where git gave no
/// answer. With SnapshotChanges::AsMade, what git shows changed in it is
/// taken for its own making (a snapshot this call's caller made a moment ago,
/// which an end-of-line rule or a filter shows changed from the start).
enum class SnapshotChanges { Judged, AsMade };
std::expected<std::optional<std::string>, std::string> foreign_review_snapshot(
    ReviewSnapshotCleanup const& cleanup, SnapshotChanges changes = SnapshotChanges::Judged);

}  // namespace ravel::orchestration
