// The one rule of the user's hand, which every recovery of a journalled git
// write decides by. A write cut short knows what it made from what its record
// says (its two sides, and what it noted of its own making once it made it:
// a stash's commit, a commit, a file with its identity), never from a match
// of trees or bytes the user's own git can make again. What the user's hand
// has done since is every path the write touches whose index entry (an
// intent-to-add one included) or file matches neither side, and every act
// the kind finds of the user's over the cut: a stash the write did not make,
// a commit or a switch, a setting, a ref or a worktree used since. Where
// nothing of the user's stands in the way, the write is finished or undone
// as its kind decides; where the user's hand stands, the write ends whole on
// the side the user's work stands on: nothing the user did is reverted,
// removed, re-applied or restaged, and nothing is left half (the ref on one
// side, the index or the files on the other). Every recovery logs one line
// of what it did, built here.
//
// The paths are judged one by one as git compares them (users_changes.h over
// move_paths.h); the acts a kind finds include a merge of the user's in
// progress (users_merge_act), a reset and an amend. The line a recovery logs
// (RecoveryLine) names the paths as the merge's recovery names them.
//
// Where a commit a write made stands since (find_made_commit) is read from the
// branch and from the branch's and HEAD's reflogs, each entry with the value it
// moved the ref from and when, read from git's reflog file once "git reflog
// exists" says git keeps one; so a commit the user's reset or amend moved the
// branch off is still the write's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/checkout_index_lock.h"
#include "git/git_read.h"
#include "git/users_changes.h"

namespace ravel::git {

/// What a write's record says it made: the write in words, its two sides
/// as recorded, and what it noted of its own making.
struct WriteMade {
    std::string write;              ///< "the checkpoint commit of main in /x", for the log
    std::string before;             ///< the tree (or commit) it goes from; empty: none recorded
    std::string after;              ///< the tree (or commit) it goes to; empty: none recorded
    std::vector<std::string> made;  ///< what it noted it made ("stash 1a2b3c4"), for the log
};

/// What the user's hand has done since the cut: the paths the write touches
/// that the user changed, and every other act of the user's the kind finds,
/// each in words ("a stash the switch did not make (stash@{0})").
struct UsersHand {
    UsersChanges changes;
    std::vector<std::string> acts;

    /// Nothing of the user's stands in the way.
    bool empty() const { return changes.changes.empty() && acts.empty(); }
    /// The paths as UsersChanges::named() names them, then the acts.
    std::string named() const;
};

/// The user's changes to the paths a write from `before` to `after` touches
/// (judge_users_changes; with sides, the side each was made on; an
/// intent-to-add entry the record lists for a side is none; with the flags
/// the record noted when the write began, a flag set or cleared since is
/// one), as a hand with no other act yet. The caller holds `lock`.
std::expected<UsersHand, std::string> judge_users_hand(CheckoutIndexLock const& lock, std::string const& before,
                                                       std::string const& after, bool sides = false,
                                                       IntentsOfSides const& intents = {},
                                                       FlagsBefore const& flags = {});

/// How a recovery ends a write cut short.
enum class Verdict {
    Finish,  ///< brought to its after-state
    Undo,    ///< taken back to its before-state
    Leave,   ///< left whole where it stands: the side the user's work stands on
};

/// The one rule: `unhindered` (the finish or undo the kind decides from its
/// record) where nothing of the user's stands in the way. Where the user's
/// hand stands: where the kind carries the index and the files wholly to a
/// side keeping what the user did (`carried`: settle_move_files) and the
/// hand is only changed paths, the side they were made on (To: Finish; else
/// Undo); else Leave.
Verdict verdict_of(UsersHand const& hand, Verdict unhindered, bool carried = false);

/// The words of a merge of the user's in progress over the cut (a MERGE_HEAD
/// the write did not make), for UsersHand::acts: "a merge of the user's in
/// progress (MERGE_HEAD 1a2b...)".
std::string users_merge_act(std::string_view merge_head);

/// Where a commit a write made (its record names it) stands since the cut,
/// whatever the user's git did to the branch since: still on the branch
/// (its tip or below it), moved off it by a later move that the branch's or
/// HEAD's reflog records (a reset, an amend, a commit or a merge of the
/// user's: a commit the write made is the write's whoever moved the branch
/// off it; or, where a reflog pruned since keeps no trace of that move, by
/// a reset, merge or rebase whose ORIG_HEAD names the commit), or never
/// published (the branch does not hold it and nothing names it: the write
/// was cut short before its branch moved).
struct MadeCommit {
    enum class Where { OnBranch, MovedOff, Unpublished };
    Where where = Where::Unpublished;
    std::string tip;       ///< the branch's tip now; empty where the branch is gone
    std::string moved_by;  ///< MovedOff: the reflog's words of the move off it ("reset: moving to HEAD~1"), if any
    /// Unpublished is proven only by a reflog that holds every move of the
    /// ref since the write began: an entry from before it that put the ref
    /// where the write found it, each later entry going on from where the
    /// one before it left the ref, the newest where the ref is now. With no
    /// reflog kept
    /// (core.logAllRefUpdates off), or only ones emptied, expired or pruned
    /// since, a commit the user's reset moved the branch off again cannot be
    /// told from one never published, and this is false.
    bool told = true;
    /// told, reflog by reflog: the branch's holds every move of the branch
    /// since the write began, HEAD's every move of HEAD (an Unpublished
    /// commit is named by neither). Both together prove that neither the
    /// branch nor HEAD stood on the commit since (never_stood_on).
    bool branch_told = false;
    bool head_told = false;
    /// Whether git keeps the branch's reflog or HEAD's at all.
    bool kept = true;
    /// git no longer has the commit (pruned since, say).
    bool gone = false;

    /// For a RecoveryLine's since: "the user's git moved main off it since
    /// (reset: moving to HEAD~1), to 1a2b..."; empty unless MovedOff.
    std::string since(std::string_view branch) const;
    /// Why publication cannot be told, where it cannot: "neither main's
    /// reflog nor HEAD's is kept", or "neither main's reflog nor HEAD's
    /// holds every move since the write began".
    std::string untold(std::string_view branch) const;
    /// Whether neither the branch nor HEAD stood on the commit since the
    /// write began, as both reflogs tell.
    bool never_stood_on() const { return where == Where::Unpublished && branch_told && head_told; }
    /// Where one reflog tells and the other cannot: "HEAD's reflog does not
    /// hold every move since the write began, so whether HEAD stood on it
    /// cannot be told" (or the branch's, naming it); empty otherwise.
    std::string half_told(std::string_view branch) const;
};

/// Where commit, made by a write that began at began_ms (its record's time,
/// milliseconds since the epoch) with the branch at before, stands since:
/// from the branch, the branch's reflog and HEAD's (whose entries name the
/// commit as the value they moved the ref to or from). HEAD's reflog tells
/// for a write that moved the branch HEAD named. Why git gave no answer
/// where a read gave none.
GitRead<MadeCommit> find_made_commit(std::filesystem::path const& checkout, std::string const& branch,
                                     std::string const& before, std::string const& commit, std::int64_t began_ms);

/// The line a recovery logs of what it did:
/// "{write} {cut}[, and {since}]; {ended}[; {kept}]", as in "the move of
/// refs/heads/main from a to b in /x was cut short while its files followed;
/// it is finished at b, the side the user's changes were made on; the user's
/// changes are kept as the user has them: a.txt (edited)". `ended` says the
/// side it ended on or what it finished (never "settled" alone); `kept` what
/// it kept of the user's.
struct RecoveryLine {
    std::string write;  ///< the write, as WriteMade::write names it
    std::string cut;    ///< where it was cut short: "was cut short while its files followed"
    std::string since;  ///< what stands since, if told apart from kept: "HEAD stands at b under another name since"
    std::string ended;  ///< "it is finished at b", "it is taken back to a", "it is left as it stands"
    std::string kept;   ///< what of the user's it kept: kept_as_the_user_has_them(hand), or the kind's words

    std::string text() const;
};

/// "the user's changes are kept as the user has them: a.txt (edited), a
/// stash of the user's (stash@{0})", or nothing where the hand is empty.
std::string kept_as_the_user_has_them(UsersHand const& hand);

/// Logs line.text() under the module's tag ("[git]"): as information where
/// nothing of the user's stood in the way, else as a warning.
void log_recovery(std::string_view tag, RecoveryLine const& line, bool users_hand);

/// Whether HEAD stands on the commit a write moved a branch to without
/// naming that branch: detached there, or under a name the user gave it
/// since (`git checkout --detach`, `git switch -c`), whatever became of the
/// branch since (still there, moved on, gone, back at the commit the write
/// moved it from), which every recovery asks before it concludes from the
/// branch's tip that the write never moved it. The write's commit is then
/// the checkout's: the index and the files follow it as they would under
/// the branch's own name, where HEAD is, and the branch is left where it
/// stands. `branch_ref` is the ref the write moved ("refs/heads/main"); none
/// where it moved a detached HEAD itself.
GitRead<bool> head_stands_on_made(std::filesystem::path const& checkout, std::optional<std::string> const& branch_ref,
                                  std::string const& made);

/// Its words for a RecoveryLine's since, beside where the branch stands now
/// (`tip`; none: gone): "HEAD stands at 1a2b under another name since" while
/// the branch is still at the commit, else that with ", with refs/heads/main
/// gone", ", with refs/heads/main back at 5e6f" (where it is at `before`,
/// the commit the write moved it from) or ", with refs/heads/main moved on
/// to 3c4d".
std::string head_on_made_since(std::string_view branch_ref, std::optional<std::string> const& tip,
                               std::string_view made, std::optional<std::string> const& before = std::nullopt);

}  // namespace ravel::git
