// The settlement that ends a journalled write cut short wholly on one side:
// the index and the files of the paths the write's two trees differ in
// brought, by git's refusing two-tree read on a private copy of the locked
// index, to the side the user's changes were made on (or the side asked
// for), never over a file that matches neither side and never dropping an
// entry of the user's own.
// Around git's read, the user's intent-to-add entries are marked again as git
// add -N marks them, and the flags the user gave an entry it carries or puts
// back are set again (git's read drops assume-unchanged from an entry it
// updates). The index alone is carried the same way (carry_index); an entry the
// write adds below a folder the user renamed whole since ("git mv in in2": the
// entries the index holds under the same names below the new folder, the added
// file gone with them) follows the folder.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "git/checkout_index_lock.h"
#include "git/users_changes.h"

namespace ravel::git {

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
/// side, the file stays as the user has it), an entry that matches neither
/// (the user's own, an intent-to-add one included) is kept, as is every
/// entry of a path the move does not concern, and every entry keeps the
/// flags the user left it (assume-unchanged, skip-worktree), which decide
/// no side; with the flags the write's record noted when it began, a flag
/// the user set or cleared since is one of the user's changes. A read git
/// refuses is Refused, with nothing changed. The caller holds the checkout's
/// HEAD lock and `lock`, with the ref at `to`; a ref the side needs
/// elsewhere is the caller's to move after.
std::expected<SettledMove, TreeReadError> settle_move_files(CheckoutIndexLock const& lock, std::string const& from,
                                                            std::string const& to, std::optional<MoveSide> side,
                                                            CheckoutMovedProof const& moved,
                                                            IndexPlacing const& placing = {},
                                                            FlagsBefore const& flags = {});

/// Carries the index alone from `from` to `to` as git's two-tree read of the
/// index does (`read-tree -m -i from to`), over the paths the two trees
/// differ in: each entry that holds from's version takes to's (with the
/// flags the user gave it), one the user renamed (git mv) that holds from's
/// takes to's at its new path, as does one `to` adds below a folder the user
/// renamed whole (renamed_paths' write_added), an entry of the user's own
/// (judge_users_index_changes: staged, marked intent-to-add, out of the
/// index) is kept as the user has it, and so is every entry of a path the
/// trees do not differ in (a new file staged, an intent-to-add entry). The
/// files are never written. Where the write left them at `to`'s version
/// (`files` AtTo: a commit of the files as they stood), an entry at from's
/// whose file the user took back to from's version since (`git checkout
/// HEAD~1 -- a.txt`, an editor's undo) keeps from's, as the user's staged
/// restore would hold it, and one whose file the user changed otherwise
/// takes to's while the file stays as the user has it; both are named among
/// the user's changes. Else the files are not looked at. On a
/// private copy of the index placed once `moved` finds nothing; an index
/// git's read refuses (one with unmerged entries) is Refused with nothing
/// changed. The user's changes it kept. An intent-to-add entry the record
/// lists for `from` is the write's own and takes to's entry; one it lists
/// for `to` is marked again (as git add -N marks it) where its file stands
/// and to's read left the path without an entry. The caller holds the HEAD
/// lock and `lock`.
std::expected<UsersChanges, TreeReadError> carry_index(CheckoutIndexLock const& lock, std::string const& from,
                                                       std::string const& to, CheckoutMovedProof const& moved,
                                                       IntentsOfSides const& intents = {},
                                                       CarriedFiles files = CarriedFiles::Unread);

}  // namespace ravel::git
