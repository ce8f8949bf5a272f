// The merge git makes in the checkout, when a crash cut it short. The merge
// is recorded before git runs (the reviewed commits and what the checkout
// held), and git merges in the checkout in steps the user can see: the index
// and files become the merge's, then its hooks run, then the branch moves to
// the merge commit. A start that finds the record, once the gone instance's
// git runs have ended, brings the checkout back to the reviewed state where
// no merge commit was made (the index and files path by path, a file moved
// only where its index entry is, as git merge --abort moves it, a file or an
// entry the user changed since kept as the user has it, and the merge state
// git left), leaves a merge git paused as the call itself leaves it, and
// leaves git's finished merge, dropping only what git drops after it. What
// git had written by its last hook point of the merge is known from the
// notes the hook program wrote there (merge_state_notes.h): a merge state
// file no longer as noted is the user's, and a merge whose state the user
// changed so (their own merge --quit, stash, reset or merge) is left as the
// user has it; without notes (git stopped before its first hook point) the
// merge state is judged by what it names. Notes that cannot be read whole or
// are not the application's own, and notes missing where git had written
// MERGE_HEAD, MERGE_MSG or MERGE_MODE (which it writes only once it has
// passed a hook point), tell nothing: the merge is left as git left it. A
// merge whose paths the user changed since in a way git's abort would
// refuse or lose (git::judge_users_changes), or whose undo git's own
// read refuses, is the user's: it stays paused whole, as git leaves it, and
// its record is settled. A
// checkout the user moved on is left as it is, and the log says so; but
// one the user moved on over a merge the recovery had already undone loses
// the merge state the undoing left, so MERGE_HEAD never stands over an index
// without the merge's changes.
//
// A start settles a record a crash left once the killed instance's git runs
// have ended and before any command runs; so does the next merge of the
// checkout.
//
// The user's changes that make the merge theirs are judged by the one rule of
// the user's hand (git/users_hand.h), the judgement the branch move's
// recovery makes too: every path the merge changed must have its index entry
// and its file still as the merge left them or already the reviewed commit's.
// An entry the user already took to the reviewed side (`git restore
// --staged`, `git rm --cached`) keeps its file as an unstaged change or an
// untracked file, as git's abort keeps it, and a new file of the user's that
// the merge never touched stays, with its entry. A file edited, staged in
// part or whole, its mode changed, a link or a folder in its place, written
// where the merge removed one, renamed, out of the index, or edited while
// assume-unchanged or skip-worktree hides it makes the merge the user's; the
// log names the paths and how to go on ("… was cut short before its commit,
// and the user has changed what it merged since: a.txt (edited); the merge is
// left paused as git leaves it, with everything the user did: `git commit`
// concludes the merge, `git merge --abort` undoes it").
//
// Where the index's trailing checksum is still the one noted at git's last
// hook point, the whole index is git's merge's: an entry a hook staged goes
// too, with its file where that is still as staged. An index the user wrote
// since (a `git add`, git's own refresh) with git's merge state as noted is
// still git's merge's: it is undone path by path from the merge's tree, the
// user's entries and files kept. The merge state files go only where this
// merge wrote them (MERGE_MSG, MERGE_MODE, AUTO_MERGE, MERGE_HEAD last), and
// HEAD's reflog notes "reset: moving to HEAD". A merge whose state the user
// changed (their `merge --quit`, `stash` and `stash pop`, `reset --merge` and
// `merge --squash`, `merge --abort`, a merge of their own) is logged with
// what changed ("… was cut short, and its merge state has been changed since
// git wrote it (MERGE_HEAD was removed, …); the checkout is left as it is:
// …"); notes that tell nothing are logged as "… what git had written by then
// cannot be told (…)" or "… the notes of what git had written by then are
// missing (…)".
//
// The settling notes name the tree narrowed by git::tree_moved_at (the
// reviewed commit itself where no entry moves); where a recovery goes on over
// entries the user took back meanwhile, it notes the narrower settlement
// again first. The index it places is made beside the index as
// ".index.<record id>.settling", which no sweep of stranded temporaries
// takes, so its name still there means it was never placed. Once it was
// placed, whatever the index and the files hold is the user's doing ("… was
// cut short once its undoing had placed the index; what the index and the
// files hold since is the user's, so only the merge state the undoing had
// left, still exactly as it found it, is removed (…)"). Whether the index and
// the files are back from its tree is git::judge_move_stand's to say. A
// MERGE_HEAD the user's git wrote anew since the settlement noted it (told by
// the file's identity, not by its bytes, which the same merge made again
// writes byte for byte) is the user's own merge, left whole with its merge
// state. A checkout left as the user left it is logged "… was cut short while
// it was undone, and the user has acted on it since (…); the checkout is left
// as the user left it: …". Over the user's commit, cherry-pick or revert,
// done or stopped at a conflict, the user's commits, CHERRY_PICK_HEAD,
// REVERT_HEAD, the sequencer's state, MERGE_MSG and AUTO_MERGE as that
// command wrote them, and its conflicts stay ("… was cut short while it was
// undone, and the checkout has moved on since; the index and the files hold
// nothing of the merge, so the merge state the undoing had left, still
// exactly as it found it, is removed (MERGE_HEAD, MERGE_MODE), and the rest
// is left as it is: …").
//
// Judging and finishing a settlement need no object git may prune. Where its
// tree can no longer be read (a `git gc --prune=now` once the index no longer
// held it), the index and the files are judged against the reviewed commit
// over the paths the merged commit differs from it in; with every entry there
// the reviewed commit's and no file the merged commit's the settlement
// finishes, noted again from the reviewed commit; anything else, or neither
// commit readable, is left as it stands ("… the tree it was undone from, …,
// can no longer be read, and …: the recovery cannot tell what of the merge is
// left, so the checkout is left as it is: …"). The recovery removes its
// record, then the notes; notes whose record is gone are removed by the next
// merge or recovery.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/write_intent.h"
#include "json/json.h"

namespace ravel::handover {
struct MergeDestinationSnapshot;
}

namespace ravel::git_write {

/// The journal kind of a merge git makes in the checkout.
inline constexpr std::string_view kCheckoutMergeIntent = "checkoutMerge";

/// What a merge in the checkout records before git runs.
struct CheckoutMergeRecord {
    std::string branch;                     ///< the branch merged into
    std::string head;                       ///< its reviewed commit
    std::string index_tree;                 ///< the index's tree then
    std::string worktree_tree;              ///< the files' snapshot then
    std::string source;                     ///< the branch merged
    std::string source_sha;                 ///< its reviewed commit
    std::optional<std::string> auto_merge;  ///< AUTO_MERGE as an earlier merge left it
    bool git_ended = false;                 ///< git's merge had ended (the call went on to answer)
};

/// The record's details, and the record read back from them (none when a
/// field is missing).
Json checkout_merge_details(CheckoutMergeRecord const& record);
std::optional<CheckoutMergeRecord> checkout_merge_record(Json const& details);

/// What the recovery finds in the checkout, under its locks.
struct CheckoutMergeFound {
    bool on_branch = false;                 ///< HEAD names the merged-into branch
    std::optional<std::string> head;        ///< HEAD's commit
    std::vector<std::string> head_parents;  ///< its parents, in order
    std::optional<std::string> merge_head;  ///< MERGE_HEAD
    bool unmerged = false;                  ///< the index holds a conflict's stages
    bool state_changed = false;             ///< the merge state is not as git's merge left it, or its notes cannot tell
};

/// What the recovery does with what it found.
enum class CheckoutMergeVerdict {
    Restore,      ///< no merge commit was made: the checkout goes back to the reviewed state
    LeavePaused,  ///< git paused on the reviewed state as the call leaves it (conflicts, a hook's refusal)
    Finish,       ///< git made the merge commit: only the merge state git drops after it goes
    LeaveMoved,   ///< the user moved the checkout on (a commit, a switch, another merge): nothing is touched
    LeaveChanged, ///< the user changed git's merge state since, or its notes cannot tell: nothing is touched
};

/// The decision alone.
CheckoutMergeVerdict judge_checkout_merge(CheckoutMergeRecord const& record, CheckoutMergeFound const& found);

/// The snapshot the record holds, for the proof of a restored checkout.
handover::MergeDestinationSnapshot reviewed_destination(CheckoutMergeRecord const& record);

/// Settles the record of a merge in the checkout a crash cut short, under the
/// checkout's HEAD lock and git's index lock (Later while another git holds
/// either). Restoring, the recovery first notes its settlement: the tree the
/// index and files go back from (the index's own where the notes prove the
/// whole index git's, so what a hook staged goes too, as git merge --abort
/// takes it; else git's merge tree, AUTO_MERGE or the merge of the reviewed
/// commits), narrowed to the paths whose index entries are still the merge's,
/// and the merge state files it removes (with notes, only those still as
/// git's merge wrote them). Then the index and files go back to the reviewed
/// commit path by path, a file moving only where its entry does, as git
/// merge --abort moves it (a file the user changed since kept, and so is the
/// file of an entry the user took back), the merge state files go
/// (MERGE_HEAD last), and HEAD's reflog notes the reset as git merge --abort
/// does. Nothing is undone where the user changed what the merge changed
/// (but for entries already taken back): such a merge is left paused whole
/// and settled. The index the settlement places is made under a name of its
/// own and noted right before it takes the index's place, so a later start
/// knows whether it was placed: once it was, only the merge state files it
/// noted that are still as noted go. A recovery that finds its own settling
/// notes finishes that settlement, wherever it was cut short, as far as its
/// own steps explain what stands: where a merge state file it removes is gone or was written
/// since, it finishes only once the index and the files are back from its
/// tree (a file written since moved aside, "{name}.moved-aside-{ms}" or the
/// first free name counted on from it, where git's next commit does not take
/// it for the merge's); while they are still the merge's, or the index is
/// back and the files are not (the user's merge --quit, their reset), the
/// checkout is left as the user left it, and any other mix is left as it
/// stands. Where they are back and the checkout has moved on or paused on
/// another git command since, the merge state files it noted that are still
/// as noted go, and nothing else. Where its tree can no longer be read, the
/// index and the files are judged against the reviewed commit alone: at it,
/// the settlement finishes; otherwise the checkout is left, the recovery
/// saying it cannot tell. Blocking.
std::expected<git::RecoveryOutcome, std::string> recover_checkout_merge(git::PendingIntent const& intent);

}  // namespace ravel::git_write
