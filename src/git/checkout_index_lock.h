// git's own index.lock of a checkout, held by the application with its
// owner record (git/owned_lock.h), and what its holder reads and writes of
// the index: no git command of the user's that changes the checkout's branch
// or its index (a switch, a checkout, a commit, a reset, a merge, an add:
// each takes that lock first) lands while it stands. git's reads run on a
// private copy of the index beside it (git/index_copy.h), whose result
// replaces the index whole while the lock is held, the way git commits a
// lock file of its own: the index holds what it held or the result, never a
// part.
//
// A write that sets the checkout's index to a tree does it as git does when it
// moves the index to a commit: a one-way merge (read_one_tree) that keeps each
// entry the tree holds unchanged as it is, with its skip-worktree,
// assume-unchanged and sparse-folder flags, never a plain "read-tree <tree>",
// which drops them all. Where it puts back an index it saved, it writes the
// saved file (put_index_back here, IndexSnapshot::restore in index_snapshot.h).
#pragma once

#include <time.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "git/git_operation.h"
#include "git/git_read.h"
#include "git/owned_lock.h"

namespace ravel::git {

/// git's index.lock of a checkout, held with this process's owner record:
/// git commands that write the index refuse while it stands, as with any
/// concurrent git.
class CheckoutIndexLock {
public:
    /// Takes the lock; an error whose message is kCheckoutBusyMessage while
    /// another git (or another owner) holds it.
    static std::expected<CheckoutIndexLock, GitOpError> acquire(std::filesystem::path const& checkout);

    CheckoutIndexLock(CheckoutIndexLock&& other) noexcept = default;
    CheckoutIndexLock& operator=(CheckoutIndexLock&&) = delete;
    ~CheckoutIndexLock() = default;

    /// The checkout's index file and its top folder.
    std::filesystem::path const& index_path() const { return index_; }
    std::filesystem::path const& top() const { return top_; }

    /// Removes exactly this lock; the error describes a lock that stayed.
    std::expected<void, std::string> release();

private:
    CheckoutIndexLock(std::filesystem::path top, std::filesystem::path index, OwnedLock lock)
        : top_(std::move(top)), index_(std::move(index)), lock_(std::move(lock)) {}

    std::filesystem::path top_;
    std::filesystem::path index_;
    OwnedLock lock_;
};

/// A proof made right before the index is placed: a description of what
/// moved, or none while the checkout still holds what the write expects.
using CheckoutMovedProof = std::function<std::optional<std::string>()>;

/// Why a read of trees into the index did not end with its index in place.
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

/// How an index a write makes takes the index's place: made under a name of
/// the caller's beside the index (none: a temporary one), which no sweep of
/// stranded temporaries takes, so the name's presence tells a later start
/// that it was never placed; and `told` its bytes right before the rename
/// (an error stops the write there, the index as it was).
struct IndexPlacing {
    std::string name;
    std::function<std::expected<void, std::string>(std::string const& bytes)> told;
};

/// Reads the index whose lock the caller holds.
std::expected<LockedIndex, std::string> read_locked_index(CheckoutIndexLock const& lock);

/// The tree of the index whose lock the caller holds (git's own write-tree
/// refuses while the lock stands): written by git from a private copy of it.
/// An intent-to-add entry is not in it, as git's commit leaves it out.
std::expected<std::string, std::string> locked_index_tree(CheckoutIndexLock const& lock);

/// The paths of the locked index's intent-to-add entries (`git add -N`).
std::expected<std::vector<std::string>, std::string> locked_intent_to_add_paths(CheckoutIndexLock const& lock);

/// The same of a checkout's index read without its lock, as a write notes
/// them in its record before its "add -A" takes them in.
GitRead<std::vector<std::string>> read_intent_to_add_paths(std::filesystem::path const& checkout);

/// Sets the index to tree as git does when it moves the index to a commit of
/// that tree (`read-tree -m -i tree`: a one-way merge that keeps every entry
/// the tree holds unchanged as it is, with its flags and stat data; the
/// working files are not looked at; an entry of a path the tree lacks goes,
/// an intent-to-add entry among them), on a private copy of the index placed
/// once `moved` finds nothing. The caller holds the checkout's HEAD lock and
/// `lock`.
std::expected<void, TreeReadError> read_one_tree(CheckoutIndexLock const& lock, std::string const& tree,
                                                 CheckoutMovedProof const& moved);

/// Carries the index from tree `from` to tree `to` as git's two-tree read
/// does without the working files (`read-tree -m -i from to`): each entry of
/// a path the trees differ in that holds from's takes to's, every other
/// entry stays as it is, an intent-to-add entry or a new file staged of a
/// path neither tree holds included; a path whose entry holds neither side
/// is Refused, with nothing changed. On a private copy of the index placed
/// once `moved` finds nothing; the caller holds the HEAD lock and `lock`.
std::expected<void, TreeReadError> read_index_across(CheckoutIndexLock const& lock, std::string const& from,
                                                     std::string const& to, CheckoutMovedProof const& moved);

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

/// Removes the private indexes (and git's locks beside them) that a killed
/// write left in the index's folder, where their maker is gone.
void sweep_stranded_private_indexes(std::filesystem::path const& index_path);

/// The same for the checkout's index, found as git finds it; for a recovery
/// that settles without taking the checkout's locks.
void sweep_stranded_private_indexes_of(std::filesystem::path const& checkout);

}  // namespace ravel::git
