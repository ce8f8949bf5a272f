// The index and the working files of a branch move. The move holds git's own
// index.lock of the checkout from before its ref moves until the new index is
// in place, so no git command of the user's that changes the checkout's
// branch or its index (a switch, a checkout, a commit, a reset, a merge: each
// takes that lock first) can land in between. git's refusing two-tree read
// (`read-tree -m -u`) runs on a private copy of the index beside it, writing
// the working files as git writes them, and its result replaces the index
// while the lock is held, the way git commits a lock file of its own: so the
// index holds the old tree or the new one, never a part. A move a crash cut
// short is judged path by path from the index and the files and brought
// wholly to one side, by git's refusing read again, never over a file that
// matches neither side.
#pragma once

#include <time.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git/git_operation.h"
#include "git/owned_lock.h"
#include "handover/head_lock.h"

namespace ravel::handover {

/// git's index.lock of a checkout, held with this process's owner record
/// (git/owned_lock.h): git commands that write the index refuse while it
/// stands, as with any concurrent git.
class CheckoutIndexLock {
public:
    /// Takes the lock; an error whose message is kCheckoutBusyMessage while
    /// another git (or another owner) holds it.
    static std::expected<CheckoutIndexLock, git::GitOpError> acquire(std::filesystem::path const& checkout);

    CheckoutIndexLock(CheckoutIndexLock&& other) noexcept = default;
    CheckoutIndexLock& operator=(CheckoutIndexLock&&) = delete;
    ~CheckoutIndexLock() = default;

    /// The checkout's index file and its top folder.
    std::filesystem::path const& index_path() const { return index_; }
    std::filesystem::path const& top() const { return top_; }

    /// Removes exactly this lock; the error describes a lock that stayed.
    std::expected<void, std::string> release();

private:
    CheckoutIndexLock(std::filesystem::path top, std::filesystem::path index, git::OwnedLock lock)
        : top_(std::move(top)), index_(std::move(index)), lock_(std::move(lock)) {}

    std::filesystem::path top_;
    std::filesystem::path index_;
    git::OwnedLock lock_;
};

/// A proof made right before the index is placed: a description of what
/// moved, or none while the checkout still holds what the move expects.
using CheckoutMovedProof = std::function<std::optional<std::string>()>;

/// Why the two-tree read did not end with its index in place.
struct TreeReadError {
    enum class Stop {
        Refused,  ///< git refused the read (a file the user changed, an untracked file in its way)
        Moved,    ///< the proof before placing the index failed
        Failed,   ///< the copy, git or the placing failed otherwise
    };
    Stop stop = Stop::Failed;
    std::string detail;
};

/// The index as the holder of its lock reads it: its bytes (none: there is
/// no index file) and its access and modification times (git tells a file
/// changed in the second the index was written by the index file's own time,
/// so an index put back keeps them).
struct LockedIndex {
    std::optional<std::string> bytes;
    timespec times[2] = {};
};

/// Reads the index whose lock the caller holds.
std::expected<LockedIndex, std::string> read_locked_index(CheckoutIndexLock const& lock);

/// The tree of the index whose lock the caller holds (git's own write-tree
/// refuses while the lock stands): written by git from a private copy of it.
std::expected<std::string, std::string> locked_index_tree(CheckoutIndexLock const& lock);

/// Sets the index to tree as git does when it moves the index to a commit of
/// that tree (`read-tree -m -i tree`: a one-way merge that keeps every entry
/// the tree holds unchanged as it is, with its flags and stat data; the
/// working files are not looked at), on a private copy of the index placed
/// once `moved` finds nothing. The caller holds the checkout's HEAD lock and
/// `lock`.
std::expected<void, TreeReadError> read_one_tree(CheckoutIndexLock const& lock, std::string const& tree,
                                                 CheckoutMovedProof const& moved);

/// Puts saved back as the index (its bytes and times), while the index holds
/// what expected holds; the caller holds `lock`.
std::expected<void, std::string> put_index_back(CheckoutIndexLock const& lock, LockedIndex const& saved,
                                                LockedIndex const& expected);

/// Brings the index and the files from `from` to `to` as git's
/// `read-tree -m -u from to` does (the stat data refreshed first, so a file
/// only touched is not taken for a changed one), on a private copy of the
/// index, and places the result as the index once `moved` finds nothing.
/// The caller holds the checkout's HEAD lock and `lock`. After an error the
/// files may be partly written; the index is as it was.
std::expected<void, TreeReadError> read_two_trees(CheckoutIndexLock const& lock, std::string const& from,
                                                  std::string const& to, CheckoutMovedProof const& moved);

/// The side of a move the index and the files are brought to.
enum class MoveSide { From, To };

/// Where the index entries and the files of a move stand, over the paths the
/// two trees differ in, judged as settle_move_files judges them: each path is
/// named under the one side its entry (or its file) matches; an entry or a
/// file that matches neither (the user's own) or both is named under none.
struct MoveStand {
    std::vector<std::string> index_from, index_to;
    std::vector<std::string> files_from, files_to;
    std::size_t paths = 0;  ///< the paths the two trees differ in
};

/// How the index and the files of a move from `from` to `to` stand now. The
/// caller holds `lock`.
std::expected<MoveStand, std::string> judge_move_stand(CheckoutIndexLock const& lock, std::string const& from,
                                                       std::string const& to);

/// A path of a move that the user changed in a way git's refusing read would
/// refuse to carry over, or would lose: its index entry or its file matches
/// neither side (edited, staged in part or whole, its mode changed, a link
/// in its place, written where only one side has a file, out of the index
/// where both sides have it), a folder stands in its place, a flag
/// (assume-unchanged, skip-worktree) hides an edit of its file from git, or
/// it was renamed (its entry gone, and a new path of the index holds what a
/// side held there).
struct UserChange {
    std::string path;
    std::string how;                ///< "edited", "staged", "renamed to b.txt", ... for the log
    std::optional<MoveSide> entry;  ///< the side the path's index entry stands on; none: neither
    /// The side the change was made on: the one whose version the user's
    /// differs from least, line by line (the old one, From, where only one
    /// side has the path); none where it stands on both or cannot be told.
    std::optional<MoveSide> side;
};

/// The user's changes to the paths of a move, as judge_users_changes finds them.
struct UsersChanges {
    std::vector<UserChange> changes;

    /// The side a move cut short ends on for them: none without a change; To
    /// where every change was made on To; else From, where it started.
    std::optional<MoveSide> side() const;
    /// "a.txt (edited), b.txt (staged) and 2 more", for a log.
    std::string named() const;
};

/// Where the user's changes to the paths a move from `from` to `to` concerns
/// stand, path by path: the one judgement both the recovery of a branch move
/// and that of a merge in the checkout make. With sides, the side each
/// change was made on is told (git compares the versions); without, none is.
/// The caller holds `lock`.
std::expected<UsersChanges, std::string> judge_users_changes(CheckoutIndexLock const& lock, std::string const& from,
                                                             std::string const& to, bool sides);

/// The tree of `from` with `to`'s entry (or none, where `to` has no such
/// path) at each of the paths given that the two trees differ in: a move
/// narrowed to those paths. Written by git from a private index beside the
/// one the caller's `lock` holds; the index is not looked at.
std::expected<std::string, std::string> tree_moved_at(CheckoutIndexLock const& lock, std::string const& from,
                                                      std::string const& to, std::vector<std::string> const& paths);

/// How the index a settlement makes takes the index's place: made under a
/// name of the caller's beside the index (none: a temporary one), which no
/// sweep of stranded temporaries takes, so the name's presence tells a later
/// start that it was never placed; and `told` its bytes right before the
/// rename (an error stops the settlement there, the index as it was).
struct IndexPlacing {
    std::string name;
    std::function<std::expected<void, std::string>(std::string const& bytes)> told;
};

/// What settle_move_files did: the side it brought the index and the files
/// to, and the user's changes it found (and kept as the user has them).
struct SettledMove {
    MoveSide side = MoveSide::To;
    UsersChanges changes;
};

/// Settles the index and the files of a move from `from` to `to` that may be
/// cut short, path by path over the paths the two trees differ in: which
/// side the index entry and the file each match (as git compares them), and
/// with none given, the side to settle to: the side the user's changes were
/// made on (judge_users_changes), To without any. Entries and files are
/// brought to that side by git's refusing two-tree read on a private copy of
/// the index, placed once `moved` finds nothing (and `placing` is told): a
/// file that matches neither side is never overwritten (its entry takes the
/// side, the file stays as the user has it), and an entry that matches
/// neither (the user's own) is kept. A read git refuses is Refused, with
/// nothing changed. The caller holds the checkout's HEAD lock and `lock`,
/// with the ref at `to`; a ref the side needs elsewhere is the caller's to
/// move after.
std::expected<SettledMove, TreeReadError> settle_move_files(CheckoutIndexLock const& lock, std::string const& from,
                                                            std::string const& to, std::optional<MoveSide> side,
                                                            CheckoutMovedProof const& moved,
                                                            IndexPlacing const& placing = {});

/// Removes the private indexes (and git's locks beside them) that a killed
/// move left in the index's folder, where their maker is gone.
void sweep_stranded_private_indexes(std::filesystem::path const& index_path);

/// The same for the checkout's index, found as git finds it; for a recovery
/// that settles without taking the checkout's locks.
void sweep_stranded_private_indexes_of(std::filesystem::path const& checkout);

/// The locks a start-up recovery settles a write cut short under: the
/// checkout's HEAD lock and git's index lock.
struct RecoveryLocks {
    HeadLock head;
    CheckoutIndexLock index;

    /// Removes both, the index's first; the error says which one stayed.
    std::expected<void, std::string> release();
};

/// Takes both locks (a stale one the dead write left is recovered by taking
/// it) and sweeps the private indexes it stranded; none while another git
/// holds either, when the recovery is for later; the error says why a lock
/// could not be taken.
std::expected<std::optional<RecoveryLocks>, std::string> take_recovery_locks(std::filesystem::path const& checkout);

}  // namespace ravel::handover
