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
// refuse or lose (handover::judge_users_changes), or whose undo git's own
// read refuses, is the user's: it stays paused whole, as git leaves it, and
// its record is settled. A
// checkout the user moved on is left as it is, and the log says so; but
// one the user moved on over a merge the recovery had already undone loses
// the merge state the undoing left, so MERGE_HEAD never stands over an index
// without the merge's changes.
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
