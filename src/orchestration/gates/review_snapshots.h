// Review snapshots: a private reviewer reads an immutable detached worktree
// of the reviewed commit, created for one review session in a directory of
// the current user (mode 0700, never a link) under the temporary directory,
// and removed by whoever ends the review, also after a restart.
//
// The root is opened without following a link and compared with its path by
// device and inode. Every look at a snapshot is a guarded git read, and one
// git gave no answer for is an error. A snapshot is removed only while it is
// the one the review made (review_snapshot_identity.h); anything else at its
// path is left as it stands and named ("Review snapshot … is a checkout of
// branch mine; it is left as it stands"), so its review stays reserved, and
// so is a snapshot of an earlier version, made without the mark. A snapshot
// git shows changed as soon as it is made (a hook, an end-of-line rule or a
// filter of the repository's) is no clean copy: it is refused and goes again
// at once, as made, so nothing of it stays for a later start. A removal
// drops only the snapshot's own worktree registration, never a
// repository-wide prune, and is an error where git gave no answer for the
// registry. The snapshot's path is recorded with the review's reservation
// before it is made, so a later start removes it where it was made, whatever
// it judges of the temporary folder; a snapshot of the review standing
// elsewhere is named, never taken for removed.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ravel {
class AppState;
class Database;
}  // namespace ravel

namespace ravel::orchestration {

/// The snapshot root's name inside the temporary directory.
inline constexpr std::string_view kReviewSnapshotRootName = "ravelthorn-orchestration-reviews";

/// What removing one snapshot needs.
struct ReviewSnapshotCleanup {
    std::string project_path;   ///< the repository the snapshot is registered in
    std::string snapshot_path;  ///< root / lower-case hyphenated session id
    std::string commit;         ///< the commit the review recorded for it (its source), where HEAD stands detached
};

/// The temporary directory the snapshots are kept in: the application's
/// temporaries folder (core/temp_folder), else the system temporary folder.
std::filesystem::path review_temporary_directory();
/// Creates the root when needed, proves it private and returns its
/// canonical path.
std::expected<std::filesystem::path, std::string> canonical_review_snapshot_root(std::filesystem::path const& temp_dir);
/// The open handle and the path still name the same private directory.
std::expected<void, std::string> verify_private_review_snapshot_root(std::filesystem::path const& root, int fd);
/// Proves the target a well-formed snapshot path under the root; whether it
/// exists as a real directory.
std::expected<bool, std::string> validate_review_snapshot_target_in(std::filesystem::path const& target,
                                                                    std::filesystem::path const& temp_dir);
/// The snapshot path of a review session ("Review session id must be a valid
/// UUID").
std::expected<std::string, std::string> review_snapshot_path(std::string_view session_id);
std::expected<std::string, std::string> review_snapshot_path_in(std::string_view session_id,
                                                                std::filesystem::path const& temp_dir);
/// Creates the detached snapshot of the commit, marks it as the review's
/// (review_snapshot_identity) and proves it clean at it.
std::expected<void, std::string> create_review_snapshot(ReviewSnapshotCleanup const& cleanup,
                                                        std::string const& commit);
std::expected<void, std::string> create_review_snapshot_in(ReviewSnapshotCleanup const& cleanup,
                                                           std::string const& commit,
                                                           std::filesystem::path const& temp_dir);
/// Removes the snapshot when present, and only its own worktree registration
/// (cleanup_review_snapshot: in the temporary directory its path names).
/// Whatever else stands at the path (a checkout of the user's made there
/// again, a branch, changes or untracked files in the snapshot) fails the
/// removal, named, and is left as it stands. A snapshot of the same review
/// that git has registered at another place and that stands there fails
/// the removal, named; one whose folder is gone loses its registration too.
std::expected<void, std::string> cleanup_review_snapshot(ReviewSnapshotCleanup const& cleanup);
std::expected<void, std::string> cleanup_review_snapshot_in(ReviewSnapshotCleanup const& cleanup,
                                                            std::filesystem::path const& temp_dir);
/// The removal record of a review known only by its durable rows.
std::expected<ReviewSnapshotCleanup, std::string> recovered_review_snapshot_cleanup(Database& db,
                                                                                   std::string const& run_id,
                                                                                   std::string const& session_id);

/// A removal operation (cleanup_review_snapshot, or a test's stand-in).
using ReviewSnapshotCleanupOperation = std::function<std::expected<void, std::string>(ReviewSnapshotCleanup const&)>;
/// Rebuilds the record of a recovered review (the commit and the snapshot
/// path its reservation recorded; for one reserved before paths were
/// recorded, where git has the snapshot registered, else where this start
/// would make it) and runs the removal on it; a snapshot that still stands
/// afterwards fails it.
std::expected<void, std::string> cleanup_recovered_review_snapshot_with(AppState& state, std::string const& run_id,
                                                                       std::string const& session_id,
                                                                       ReviewSnapshotCleanupOperation const& cleanup);

}  // namespace ravel::orchestration
