#include "git_write/switch_recovery.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fs.h"
#include "git/branch_references.h"
#include "git/filtered_form.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/index_flags.h"
#include "git/move_settlement.h"
#include "git/output_text.h"
#include "git/recovery_locks.h"
#include "git/users_hand.h"
#include "git/worktree_snapshot.h"
#include "git_write/branch_switch.h"
#include "git_write/interrupted_writes.h"
#include "json/members.h"

namespace ravel::git_write {

namespace {

// A read of an interrupted switch's recovery: git's answer, or why it gave
// none as the recovery's error (the record stays for a later start).
template <class T>
std::expected<T, std::string> answered(git::GitRead<T> read) {
    if (!read) return std::unexpected(read.error().message());
    return std::move(*read);
}

// Whether tree is what an interrupted "commit" preparation staged of the
// reviewed files: the staged tree it recorded, or, where it recorded none (a
// record cut short before that step, or of an earlier version), the reviewed
// tree itself or git's form of it under the repository's filters.
std::expected<bool, std::string> staged_reviewed_files(std::filesystem::path const& checkout, Json const& details,
                                                       std::optional<std::string> const& tree) {
    if (!tree) return false;
    if (auto staged = json::text_member(details, "stagedTree")) return *tree == *staged;
    auto const working_tree = json::text_member(details, "workingTree");
    if (!working_tree) return false;
    auto form = git::is_git_form_of(checkout, *working_tree, *tree);
    if (!form) return std::unexpected(fmt::format("the staged tree of an interrupted switch commit: {}", form.error()));
    return *form;
}

// The switch commit of an interrupted "commit" preparation: the recorded one,
// or a commit on HEAD made from the reviewed files onto the previous HEAD with
// the recorded message (the record was not rewritten in time).
std::expected<std::optional<std::string>, std::string> interrupted_switch_commit(std::filesystem::path const& checkout,
                                                                                 Json const& details) {
    if (auto recorded = json::text_member(details, "switchCommit")) return recorded;
    auto const head = answered(git::read_head_commit(checkout));
    if (!head) return std::unexpected(head.error());
    auto const prev_head = json::text_member(details, "prevHead");
    auto const working_tree = json::text_member(details, "workingTree");
    auto const message = json::text_member(details, "message");
    std::optional<std::string> const none;
    if (!*head || !prev_head || !working_tree || !message || **head == *prev_head) return none;
    auto const first = answered(git::read_object_id(checkout, **head + "^1", "commit"));
    if (!first) return std::unexpected(first.error());
    if (*first != *prev_head) return none;
    auto const second = answered(git::read_object_id(checkout, **head + "^2", "commit"));
    if (!second) return std::unexpected(second.error());
    if (*second) return none;
    auto const body = answered(git::read_git_text(checkout, {"log", "-1", "--format=%B", **head}));
    if (!body) return std::unexpected(body.error());
    if (*body != *message) return none;
    auto const tree = answered(git::read_object_id(checkout, **head, "tree"));
    if (!tree) return std::unexpected(tree.error());
    auto const staged = staged_reviewed_files(checkout, details, *tree);
    if (!staged) return std::unexpected(staged.error());
    if (!*staged) return none;
    return *head;
}

// A count the record holds, if it holds one.
std::optional<std::size_t> recorded_count(Json const& details, char const* key) {
    auto const found = details.find(key);
    if (found == details.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::size_t>();
}

// The entries of a reflog added since the record counted it (none where it
// did not count it, or the reflog is shorter now).
std::vector<ReflogEntry> added_since(std::vector<ReflogEntry> const& log, std::optional<std::size_t> counted) {
    if (!counted || log.size() <= *counted) return {};
    return {log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - *counted)};
}

// The stashes of the user's among those added to the stash list since the
// record, for the log: every one but the switch's own.
std::vector<std::string> users_stashes(std::vector<ReflogEntry> const& added, std::optional<std::string> const& own) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < added.size(); ++i)
        if (added[i].commit != own)
            found.push_back(fmt::format("a stash the switch did not make (stash@{{{}}}: {})", i, added[i].subject));
    return found;
}

// What the undo of a preparation did: how it ended, what of the user's it
// kept, and whether the user's hand stood in the way.
struct Undone {
    std::string ended;
    std::string kept = {};
    bool users = false;
    bool later = false;  ///< another git holds the checkout: the record waits for a later pass
};
using UndoOutcome = std::expected<Undone, std::string>;

Undone left_whole(std::string ended, git::UsersHand const& hand) {
    return Undone{std::move(ended), git::kept_as_the_user_has_them(hand), true};
}

// The index of an interrupted "commit" preparation goes back from what its
// "add -A" staged to the index the user had (git's two-tree read of the
// index: every entry of a path it did not stage stays), and, where the
// commit stands, HEAD after it, compare-and-swap from the commit, noted in
// HEAD's reflog as git's reset notes it. Only where nothing of the user's
// stands on the paths it staged or committed (an entry or a file matching
// neither side, a stash the switch did not make): else the commit, or the
// staging, is kept whole as plain git keeps it.
UndoOutcome undo_switch_commit(std::filesystem::path const& checkout, Json const& details) {
    auto const prev_head = json::text_member(details, "prevHead");
    auto const index_tree = json::text_member(details, "indexTree");
    auto const working_tree = json::text_member(details, "workingTree");
    if (!prev_head || !index_tree || !working_tree)
        return Undone{"its record holds too little to undo its commit, so the checkout is left as it is", {}, true};
    auto const head = answered(git::read_head_commit(checkout));
    if (!head) return std::unexpected(head.error());
    auto const commit = interrupted_switch_commit(checkout, details);
    if (!commit) return std::unexpected(commit.error());
    bool const committed = *commit && *head == **commit;
    if (!committed && *head != *prev_head)
        return Undone{fmt::format("HEAD has moved on since (to {}), so it is left where the user moved it",
                                  head->value_or("none")),
                      {}, true};
    auto const stashes = reflog_of(checkout, "refs/stash");
    if (!stashes) return std::unexpected(stashes.error());

    auto taken = git::take_recovery_locks(checkout);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return Undone{.later = true};
    auto& locks = **taken;
    auto const let_go = [&](UndoOutcome outcome) -> UndoOutcome {
        if (auto released = locks.release(); !released) return std::unexpected(released.error());
        return outcome;
    };
    // What "add -A" staged: the recorded tree, else the index's own where it
    // is git's form of the reviewed files (a record cut short before it
    // noted the tree).
    std::string staged;
    if (committed) {
        auto const tree = answered(git::read_object_id(checkout, **commit, "tree"));
        if (!tree) return let_go(std::unexpected(tree.error()));
        staged = tree->value_or("");
    } else if (auto const recorded = json::text_member(details, "stagedTree")) {
        staged = *recorded;
    } else {
        auto const index = git::locked_index_tree(locks.index);
        if (!index) return let_go(std::unexpected(index.error()));
        if (*index == *index_tree) return let_go(Undone{"it had staged nothing, so nothing of it is left to undo"});
        auto const reviewed = staged_reviewed_files(checkout, details, *index);
        if (!reviewed) return let_go(std::unexpected(reviewed.error()));
        if (!*reviewed)
            return let_go(Undone{"the index holds neither what it had nor what it staged, so it is left as the user "
                                 "has it",
                                 {}, true});
        staged = *index;
    }
    // The entries marked intent-to-add that "add -A" took in, as the record
    // lists them: marked again where the index goes back.
    git::IntentsOfSides const intents{{}, git::intent_texts(details, "intentToAdd")};
    auto hand = git::judge_users_hand(locks.index, staged, *index_tree, false, intents);
    if (!hand) return let_go(std::unexpected(hand.error()));
    std::vector<ReflogEntry> const added = added_since(*stashes, recorded_count(details, "stashEntries"));
    for (auto& act : users_stashes(added, std::nullopt)) hand->acts.push_back(std::move(act));
    if (git::verdict_of(*hand, git::Verdict::Undo) == git::Verdict::Leave)
        return let_go(left_whole(committed ? fmt::format("its commit {} is kept whole, with the index as it committed it, "
                                                         "as plain git keeps it",
                                                         **commit)
                                           : std::string("what it staged is kept in the index with everything the "
                                                         "user did, as plain git leaves it"),
                                 *hand));
    std::optional<git::GitNoAnswer> unanswered;
    auto const holds = [&]() -> std::optional<std::string> {
        auto const now = git::read_head_commit(checkout);
        if (!now) {
            unanswered = now.error();
            return now.error().message();
        }
        if (*now == (committed ? **commit : *prev_head)) return std::nullopt;
        return std::string("HEAD moved during the recovery");
    };
    auto carried = git::carry_index(locks.index, staged, *index_tree, holds, intents);
    if (!carried && carried.error().stop == git::TreeReadError::Stop::Refused)
        return let_go(left_whole(fmt::format("git's read refused to put the index back ({}), so it is left as it "
                                             "stands{}",
                                             carried.error().detail,
                                             committed ? fmt::format(", with its commit {}", **commit) : std::string()),
                                 *hand));
    if (!carried) return let_go(std::unexpected(fmt::format("couldn't put the index back: {}", carried.error().detail)));
    if (!committed) return let_go(Undone{"it is taken back: the index holds what it held before its commit"});
    // HEAD goes back with git's own update, its lock given up for it and the
    // index lock kept.
    if (auto released = locks.head.release(); !released)
        return std::unexpected(fmt::format("{} ({})", released.error().message, released.error().raw));
    auto moved = git::run_git_full(checkout, {"update-ref", "-m", "reset: moving to " + *prev_head, "HEAD", *prev_head,
                                              **commit});
    if (auto released = locks.index.release(); !released) return std::unexpected(released.error());
    if (!moved.success)
        return std::unexpected(fmt::format("couldn't move HEAD back from {} to {}: {}", **commit, *prev_head,
                                           moved.stderr_text));
    return Undone{fmt::format("it is taken back: HEAD is back at {} from its commit {}, and the index holds what it held "
                              "before",
                              *prev_head, **commit)};
}

// Undoes an interrupted "stash" preparation: the switch's own stash, known by
// its recorded id or by the message it was pushed with under this record
// among the stashes added since, is applied back to the checkout and kept,
// as a failed switch does, only where the push is known to have cleaned the
// files (the stash recorded once pushed, or the push's own reset in HEAD's
// reflog since the record) and the checkout holds exactly what the push left
// (its trees, and no flag the user gave an entry of a path the stash holds or
// took from it since the record noted them); the entries applied back keep
// the flags the user left them. A stash the switch did not make, or anything
// of the user's since, keeps it in the stash list and applies nothing.
UndoOutcome undo_switch_stash(std::filesystem::path const& checkout, git::PendingIntent const& intent) {
    Json const& details = intent.details;
    auto const prev_head = json::text_member(details, "prevHead");
    auto const index_tree = json::text_member(details, "indexTree");
    auto const working_tree = json::text_member(details, "workingTree");
    if (!prev_head || !index_tree || !working_tree)
        return Undone{"its record holds too little to undo its stash, so the checkout is left as it is", {}, true};
    auto const stashes = reflog_of(checkout, "refs/stash");
    if (!stashes) return std::unexpected(stashes.error());
    auto const recorded = json::text_member(details, "stash");
    std::vector<ReflogEntry> added = added_since(*stashes, recorded_count(details, "stashEntries"));
    if (!recorded_count(details, "stashEntries") && recorded) {
        // A record of an earlier version: what stands above its stash.
        auto const own = std::ranges::find(*stashes, *recorded, &ReflogEntry::commit);
        added.assign(stashes->begin(), own == stashes->end() ? stashes->begin() : own + 1);
    }
    std::optional<std::string> own = recorded;
    if (!own) {
        std::string const message = ": " + switch_stash_message(intent.id);
        auto const made = std::ranges::find_if(added, [&](ReflogEntry const& e) { return e.subject.ends_with(message); });
        if (made != added.end()) own = made->commit;
    }
    git::UsersHand hand;
    hand.acts = users_stashes(added, own);
    if (!own) {
        if (!hand.empty()) return left_whole("it had made no stash, so nothing of it is left to undo", hand);
        return Undone{"it had made no stash, so nothing of it is left to undo"};
    }
    std::string const back_with = fmt::format("`git stash apply --index {}` brings the files back", *own);
    if (!hand.empty())
        return left_whole(fmt::format("its stash {} is kept in the stash list and nothing is applied: {}", *own, back_with),
                          hand);
    bool pushed_clean = recorded.has_value();
    if (!pushed_clean) {
        auto const heads = reflog_of(checkout, "HEAD");
        if (!heads) return std::unexpected(heads.error());
        for (auto const& e : added_since(*heads, recorded_count(details, "headEntries")))
            pushed_clean |= e.commit == *prev_head && e.subject == "reset: moving to HEAD";
    }
    if (!pushed_clean)
        return Undone{fmt::format("its push was cut short before it was known to have cleaned the files, so its stash {} "
                                  "is kept in the stash list and nothing is applied: {}",
                                  *own, back_with),
                      {}, true};
    auto now = switch_source_proof(checkout);
    if (!now) {
        // A checkout with no commit or a conflicted index is git's answer.
        if (now.error().kind != git::GitErrorKind::Unknown)
            return Undone{fmt::format("its stash {} is kept in the stash list and nothing is applied, as the checkout "
                                      "cannot take it ({}): {}",
                                      *own, now.error().message, back_with),
                          {}, true};
        return std::unexpected(fmt::format("{} {}", now.error().message, now.error().raw));
    }
    if (now->head_sha != *prev_head)
        return Undone{fmt::format("HEAD has moved on since (to {}), so its stash {} is kept in the stash list and "
                                  "nothing is applied: {}",
                                  now->head_sha, *own, back_with),
                      {}, true};
    if (now->index_tree_sha == *index_tree && now->working_tree_sha == *working_tree)
        return Undone{fmt::format("the files are back as they were reviewed, and its stash {} is kept in the stash list",
                                  *own)};
    auto const head_tree = answered(git::read_object_id(checkout, *prev_head, "tree"));
    if (!head_tree) return std::unexpected(head_tree.error());
    if (now->index_tree_sha != *head_tree || now->working_tree_sha != *head_tree)
        return Undone{fmt::format("the user has changed the checkout since its push cleaned it, so its stash {} is kept "
                                  "in the stash list and nothing is applied: {}",
                                  *own, back_with),
                      {}, true};
    // The paths the stash holds changes of may carry a flag the user gave
    // their entries since the push (assume-unchanged, skip-worktree), or
    // have lost one the record noted before it (a skip-worktree mark, which
    // git's push keeps), which no tree shows: judged by the rule under the
    // checkout's locks.
    auto taken = git::take_recovery_locks(checkout);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return Undone{.later = true};
    auto const noted = git::recorded_flags(details);
    git::UsersHand seen;
    std::vector<git::TreeSpan> stashed;
    for (auto const* tree : {&*working_tree, &*index_tree}) {
        if (!*head_tree || *tree == **head_tree) continue;
        stashed.push_back({**head_tree, *tree});
        auto judged = git::judge_users_hand((*taken)->index, **head_tree, *tree, false, {}, noted);
        if (!judged) {
            (void)(*taken)->release();
            return std::unexpected(judged.error());
        }
        for (auto& change : judged->changes.changes)
            if (std::ranges::find(seen.changes.changes, change.path, &git::UserChange::path) == seen.changes.changes.end())
                seen.changes.changes.push_back(std::move(change));
    }
    // The flags the entries carry as the user left them, which git's apply
    // drops from the entries it writes: marked again after it.
    auto const flagged = seen.empty() ? git::locked_flagged_entries((*taken)->index, stashed)
                                      : std::vector<git::FlaggedEntry>();
    if (auto released = (*taken)->release(); !released) return std::unexpected(released.error());
    if (!flagged) return std::unexpected(flagged.error());
    if (!seen.empty())
        return left_whole(fmt::format("its stash {} is kept in the stash list and nothing is applied: {}", *own, back_with),
                          seen);
    auto applied = git::run_git_full(checkout, {"stash", "apply", "--index", *own});
    if (!applied.success)
        return Undone{fmt::format("git refused to apply its stash {} back ({}), so it is kept in the stash list: {}",
                                  *own, applied.stderr_text, back_with),
                      {}, true};
    if (auto marked = git::mark_flags_again(checkout, *flagged); !marked)
        return Undone{fmt::format("it is taken back: its stash {} is applied back, as a failed switch applies it, and "
                                  "kept in the stash list, but {}",
                                  *own, marked.error()),
                      {}, true};
    return Undone{fmt::format("it is taken back: its stash {} is applied back, as a failed switch applies it, and kept "
                              "in the stash list{}",
                              *own, flagged->empty() ? "" : ", its entries keeping the flags the user left them")};
}

}  // namespace

std::string switch_stash_message(std::string_view record_id) {
    return fmt::format("Ravelthorn branch switch {}", record_id);
}

std::expected<std::vector<ReflogEntry>, std::string> reflog_of(std::filesystem::path const& checkout,
                                                               std::string const& ref) {
    auto const exists = git::read_git_lookup(checkout, {"rev-parse", "--verify", "--quiet", ref}, {1, {}});
    if (!exists) return std::unexpected(exists.error().message());
    if (!*exists) return std::vector<ReflogEntry>();
    auto const out = git::read_git_output(checkout, {"log", "-g", "-z", "--format=%H%x1f%gs", ref});
    if (!out) return std::unexpected(out.error().message());
    std::vector<ReflogEntry> entries;
    for (auto const record : git::split_nul(*out)) {
        auto const separator = record.find('\x1f');
        if (separator == std::string_view::npos) continue;
        entries.push_back(
            ReflogEntry{std::string(record.substr(0, separator)), std::string(record.substr(separator + 1))});
    }
    return entries;
}

std::expected<git::RecoveryOutcome, std::string> recover_interrupted_switch(git::PendingIntent const& intent) {
    std::filesystem::path const& checkout = intent.repository;
    Json const& details = intent.details;
    auto const target = json::text_member(details, "target");
    auto const target_sha = json::text_member(details, "targetSha");
    if (!target || !target_sha) return std::unexpected(std::string("the record names no target branch"));
    if (auto early = git::early_recovery_outcome(checkout)) return *early;
    auto const prev_branch = json::text_member(details, "prevBranch");
    std::string const what = fmt::format("the switch from {} to {} in {}", prev_branch.value_or("a detached HEAD"),
                                         *target, path_text(checkout));
    auto const told = [&](std::string cut, std::string since, std::string ended, std::string kept, bool warn) {
        git::log_recovery("[git]", {what, std::move(cut), std::move(since), std::move(ended), std::move(kept)}, warn);
        return git::RecoveryOutcome::Settled;
    };
    // Switched: the switch is whole. Still on the previous branch: what the
    // switch wrote before it is undone, newest first, as a failed switch
    // undoes it, by the rule of the user's hand. Anywhere else, the user has
    // moved on.
    auto const branch = answered(git::read_checked_out_branch(checkout));
    if (!branch) return std::unexpected(branch.error());
    if (*branch == target) return told("was cut short once it had switched", {}, fmt::format("it is whole on {}", *target), {}, false);
    if (*branch != prev_branch)
        return told("was cut short", fmt::format("the checkout is on {} since", branch->value_or("a detached HEAD")),
                    "what it made before it switched is left as it is", {}, true);
    std::vector<std::string> ended;
    std::vector<std::string> kept;
    bool users = false;
    // A read git gave no answer for leaves the record for a later start,
    // which takes each step up again from what it finds.
    auto const strategy = json::text_member(details, "strategy");
    UndoOutcome undone = Undone{};
    if (strategy == "commit") undone = undo_switch_commit(checkout, details);
    if (strategy == "stash") undone = undo_switch_stash(checkout, intent);
    if (!undone) return std::unexpected(undone.error());
    if (undone->later) return git::RecoveryOutcome::Later;
    if (!undone->ended.empty()) ended.push_back(undone->ended);
    if (!undone->kept.empty()) kept.push_back(undone->kept);
    users |= undone->users;
    if (git::intent_flag(details, "tracking")) {
        auto const left = remove_branch_left_behind(checkout, *target, *target_sha);
        if (!left) return std::unexpected(left.error());
        if (*left) {
            ended.push_back(fmt::format("its tracking branch {} is kept: {}", *target, **left));
            users = true;
        } else {
            ended.push_back(fmt::format("its tracking branch {} is removed", *target));
        }
    }
    if (ended.empty()) ended.emplace_back("it had made nothing before it switched, so nothing of it is left to undo");
    return told("was cut short before it switched", {}, fmt::format("{}", fmt::join(ended, "; ")),
                fmt::format("{}", fmt::join(kept, "; ")), users);
}

}  // namespace ravel::git_write
