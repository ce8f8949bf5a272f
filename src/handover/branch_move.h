// The move of the branch a checkout holds, from the commit a write reviewed
// to another, proven in the step that moves it: under the checkout's HEAD
// lock, git's index lock is taken first and kept to the end, so no git of the
// user's switches the checkout or writes its index meanwhile; only then is
// HEAD proven to name the branch at the reviewed commit (and, where asked,
// the index proven to hold that commit's tree: a switch, commit or reset of
// the user's that wrote the index before the lock and waits to move HEAD is
// refused, never carried along); one compare-and-swap `git update-ref` of the
// ref HEAD names itself moves the branch, so git writes the reflog of HEAD
// and of every symbolic ref on the way to it (git locks HEAD itself for
// that); under the HEAD lock again, the
// checkout still holds the branch, or, when the files follow, HEAD is at the
// new commit (under the branch's name, or another a switch of the user's
// that only rewrote HEAD gave it meanwhile), and git's refusing two-tree read (`read-tree -m -u`) brings the index and the working files
// along on a private copy of the index, refusing where the user changed what
// it would replace, and its result replaces the index whole
// (git/checkout_index_lock). When a proof after the move fails, the files
// and then the branch are moved back, the branch by compare-and-swap, so a
// commit the user made on top stays where it is. While the files are still
// to follow, the move is journalled, and a crash in between ends wholly
// before or after at the next start.
// Beside it, the attach of a checkout left detached back to its branch,
// proven the same way.
//
// The caller's own proof runs first under both locks, and what it writes
// beside the move (the merge's ORIG_HEAD) comes right before the ref moves.
// The journal record ("branchMove") carries the flags of the index's own that
// the entries of the paths it touches carry, read under the index lock before
// the ref moves, so a flag the user set or cleared since is told from one
// git's own read dropped. The start-up, and the next move of the checkout,
// judge the index and the files path by path against both commits by the one
// rule of the user's hand (git::judge_users_changes, git/users_changes.h: a
// changed file stands on the side whose version it differs from least, line
// by line), so no entry of a path the user changed is set to a side the
// user's file does not stand on; where git's read refuses the new side, they
// go back to the old one with the branch. A file matching neither side is
// never overwritten: one where only the side left behind has the path (a file
// the move added that the user changed since) is kept out of git's read,
// which would refuse to leave it there, and a file missing where both sides
// have one stands against neither (git's two-tree read writes it, as where a
// read was cut short between removing a file and writing it anew). An entry
// the user staged is kept. The log says where it moved the branch back or
// left it moved on.
//
// The undo of a commit, merge or pull, the merge of a branch with no
// conflict, and the fleet's apply of a staged head to the project's branch
// move a branch this way; the attach (HEAD written to name the branch whole,
// through a sibling renamed over it, before the lock goes) serves the fleet's
// fast-forward.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "git/checkout_index_lock.h"
#include "git/git_operation.h"
#include "git/write_intent.h"

namespace ravel::handover {

/// Whether the index and the working files follow the branch.
enum class CheckoutFollows {
    Nothing,        ///< the ref alone moves, as `git reset --soft` moves it
    IndexAndFiles,  ///< `read-tree -m -u <from> <to>`: what the user changed is never replaced
};

/// One move of a checked-out branch.
struct BranchMove {
    std::optional<std::string> branch;  ///< the branch HEAD must name; none: a detached HEAD
    std::string from;                   ///< the reviewed commit
    std::string to;
    CheckoutFollows follows = CheckoutFollows::Nothing;
    std::string reason;  ///< the branch's reflog message for the move; empty: none
    /// The index must hold exactly the tree of `from` (the write reviewed a
    /// checkout with nothing staged), proven under the locks; else the move
    /// stops with FilesChanged and nothing changed.
    bool index_at_from = false;
};

/// Why a move did not reach its after-state.
enum class BranchMoveStop {
    Refused,        ///< the caller's proof under the lock refused, or git gave no answer to a read the move
                    ///< decides from (the refusal names the run); nothing was changed
    Busy,           ///< another git operation held the checkout, or a read after the move gave no answer (the
                    ///< error names the run); nothing was changed (or it was put back)
    BranchMoved,    ///< HEAD no longer named the branch at the reviewed commit; nothing was changed
    CheckoutMoved,  ///< the checkout left the branch (where the files follow: the new commit) during the move;
                    ///< the branch was put back
    FilesChanged,   ///< the index was not the reviewed tree (nothing was changed), or git refused to bring
                    ///< the index and files along (the branch was put back)
    NotRestored,    ///< the branch moved, the rest failed, and it could not be put back
};

/// The stop and what it found: the caller's own refusal for Refused, else a
/// description in raw.
struct BranchMoveError {
    BranchMoveStop stop = BranchMoveStop::Refused;
    git::GitOpError error;
};

/// A proof the caller makes under the first HEAD lock and git's index lock
/// (the context it reviewed, in its own words), or a step it takes there.
using BranchMoveProof = std::function<std::expected<void, git::GitOpError>()>;

/// Moves the branch as described; blocking. `proof` runs first under the
/// locks, before the move's own proofs; `prepare` once every proof held,
/// right before the ref moves (what the write leaves beside the move, such
/// as ORIG_HEAD), so a refused move has changed nothing. An error of either
/// stops the move as Refused.
std::expected<void, BranchMoveError> move_checked_out_branch(std::filesystem::path const& checkout,
                                                             BranchMove const& move,
                                                             BranchMoveProof const& proof = {},
                                                             BranchMoveProof const& prepare = {});

/// Why a checkout left detached was not put back on its branch; nothing was
/// changed in every case.
enum class AttachStop {
    Busy,          ///< another git operation held the checkout, or git gave no answer to a read (named)
    HeadMoved,     ///< HEAD was no longer detached at the commit it was left at
    BranchMoved,   ///< the branch no longer held the commit the checkout is to reach
    FilesChanged,  ///< git refused to bring the index and files along
    NotWritten,    ///< HEAD could not be written (the files were put back)
};

/// The stop and what was found.
struct AttachError {
    AttachStop stop = AttachStop::HeadMoved;
    std::string detail;
};

/// Puts a checkout left detached at `at` back on branch, whose ref holds
/// `to` (at itself, or where the files move): under the checkout's HEAD lock,
/// HEAD is proven still detached at exactly `at`, git's refusing two-tree
/// read brings the index and files from at to to, and HEAD is written to
/// name the branch, the way git writes it, while the lock is held. A commit
/// the user made on the detached HEAD meanwhile is never left behind: the
/// checkout stays detached at it. A checkout already on the branch at `to` is
/// left as it is. Blocking.
std::expected<void, AttachError> attach_detached_head(std::filesystem::path const& checkout, std::string const& branch,
                                                      std::string const& at, std::string const& to);

/// The journal kind of a move whose files are still to follow.
inline constexpr std::string_view kBranchMoveIntent = "branchMove";

/// The journal's details of such a move, as recover_branch_move reads them,
/// with the flags of the index's own the entries of the paths it touches
/// carry before its first change (git/index_flags.h), read from the index
/// whose lock the caller holds.
std::expected<Json, std::string> branch_move_details(BranchMove const& move, git::CheckoutIndexLock const& index);

/// The same details once the files are being put back at `from`.
Json branch_move_back_details(Json details);

/// Settles a move a crash cut short, under the HEAD lock and git's index lock
/// (those the dead move left recovered by taking them): while the checkout
/// holds the branch at the new commit, the index and the files are judged
/// path by path and brought wholly to the side the user's changes since
/// were made on (judge_users_changes; the new commit without any, the old
/// one where they stand on both sides or the side cannot be told), the
/// branch moved back where that is the old one; while HEAD is at the new
/// commit under another name (or detached), they are brought to the new
/// commit, where HEAD stays, and so they are where the branch moved on, is
/// gone or is back at the old commit since (asked before the branch's tip
/// is taken for one that never moved); a file matching neither stays as the
/// user has it. A branch that never moved, or moved on since, is otherwise
/// left alone; a checkout that left the new commit keeps what it holds, and
/// the branch goes back. The log says which side it ended on, the paths the
/// user had changed, and what it kept; nothing of the dead move's own stays
/// beside the index.
std::expected<git::RecoveryOutcome, std::string> recover_branch_move(git::PendingIntent const& intent);

}  // namespace ravel::handover
