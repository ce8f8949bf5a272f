// The user's changes to the paths a journalled write touches, judged path by
// path from the locked index and the working files against the write's two
// trees: the part of the one rule of the user's hand (git/users_hand.h) that
// reads the checkout's files.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "git/checkout_index_lock.h"
#include "git/index_flags.h"

namespace ravel::git {

/// The side of a write the index and the files are brought to: the tree it
/// goes from, or the tree it goes to.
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

/// The intent-to-add entries (`git add -N`) a write's record says each of
/// its sides holds, which no tree holds: such an entry on a path the write
/// touches is the write's own, never a change of the user's.
struct IntentsOfSides {
    std::vector<std::string> from;  ///< marked before the write, taken in by it (a commit's "add -A")
    std::vector<std::string> to;    ///< marked on the side the write goes to (an undo of such a commit)
};

/// A path of a move that the user changed in a way git's refusing read would
/// refuse to carry over, or would lose: its index entry or its file matches
/// neither side (edited, staged in part or whole, marked intent-to-add, its
/// mode changed, a link in its place, written where only one side has a
/// file, out of the index where both sides have it), a folder stands in its
/// place, a flag (assume-unchanged, skip-worktree) hides an edit of its file
/// from git, it was renamed (its entry gone, and a new path of the index
/// holds what a side held there), or its entry holds a side's version under
/// a flag of the index's own the user gave it (assume-unchanged, or
/// skip-worktree over a file that stands: a sparse checkout's own marks
/// stand where it keeps no file) or took from it since the write began
/// (where its record noted the flags), which no tree holds.
struct UserChange {
    std::string path;
    std::string how;                ///< "edited", "staged", "renamed to b.txt", ... for the log
    std::optional<MoveSide> entry;  ///< the side the path's index entry stands on; none: neither
    /// The side the change was made on: the one whose version the user's
    /// differs from least, line by line (the old one, From, where only one
    /// side has the path); none where it stands on both or cannot be told.
    std::optional<MoveSide> side;
    /// Only a flag given or taken on an entry that holds a side's version:
    /// it decides no side (git's own read runs over such an entry whose file
    /// is unchanged), and the entry keeps its flags on whichever side it is
    /// carried to.
    bool travels = false;
};

/// The user's changes to the paths of a move, as judge_users_changes finds them.
struct UsersChanges {
    std::vector<UserChange> changes;

    /// The side a move cut short ends on for them: none without a change; To
    /// where every change but those that travel was made on To; else From,
    /// where it started.
    std::optional<MoveSide> side() const;
    /// Every change travels with its entry (UserChange::travels).
    bool marks_only() const;
    /// "a.txt (edited), b.txt (staged) and 2 more", for a log.
    std::string named() const;
};

/// Where the user's changes to the paths a move from `from` to `to` concerns
/// stand, path by path: the one judgement every recovery of a journalled
/// write makes of the files. With sides, the side each change was made on is
/// told (git compares the versions); without, none is. An intent-to-add
/// entry of a path the move does not concern is no change. The caller holds
/// `lock`.
/// An intent-to-add entry intents names is the write's own, no change; with
/// the flags the record noted, a flag set or cleared since the write began
/// is one (users_flag_changes in git/move_paths.h).
std::expected<UsersChanges, std::string> judge_users_changes(CheckoutIndexLock const& lock, std::string const& from,
                                                             std::string const& to, bool sides,
                                                             IntentsOfSides const& intents = {},
                                                             FlagsBefore const& flags = {});

/// What a write that moves the index alone left the files at: nothing of its
/// own (Unread: such a write never writes them, and they are the user's
/// whatever they hold), or `to`'s version, as a commit of the files as they
/// stood leaves them while the index it follows still holds `from` (AtTo).
enum class CarriedFiles { Unread, AtTo };

/// The user's changes to the index entries alone of the paths a write that
/// moves the index alone touches (a commit's index following its branch, or
/// put back): each entry that holds neither side's version (staged, marked
/// intent-to-add, out of the index, renamed, in conflict), and each that
/// holds one under a flag the user gave it (which travels). With the files
/// AtTo, each entry that holds `from`'s version whose file the user changed
/// since: back at `from`'s version ("restored to its earlier version"), or
/// at neither side's ("edited", "replaced by a link", ...). Each change
/// stands on To, the side the index is carried to around it (carry_index).
/// The caller holds `lock`.
std::expected<UsersChanges, std::string> judge_users_index_changes(CheckoutIndexLock const& lock,
                                                                   std::string const& from, std::string const& to,
                                                                   IntentsOfSides const& intents = {},
                                                                   CarriedFiles files = CarriedFiles::Unread);

/// The tree of `from` with `to`'s entry (or none, where `to` has no such
/// path) at each of the paths given that the two trees differ in: a move
/// narrowed to those paths. Written by git from a private index beside the
/// one the caller's `lock` holds; the index is not looked at.
std::expected<std::string, std::string> tree_moved_at(CheckoutIndexLock const& lock, std::string const& from,
                                                      std::string const& to, std::vector<std::string> const& paths);

}  // namespace ravel::git
