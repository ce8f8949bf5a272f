#include "handover/checkpoint_commit.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/result.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/checkout_index_lock.h"
#include "git/commit_signing.h"
#include "git/filtered_form.h"
#include "git/git_read.h"
#include "git/head_lock.h"
#include "git/move_settlement.h"
#include "git/recovery_locks.h"
#include "git/repository_check.h"
#include "git/reviewed_head_hooks.h"
#include "git/users_hand.h"
#include "git/worktree_snapshot.h"
#include "git/write_intent.h"
#include "git/write_runners.h"
#include "handover/checkout_readers.h"
#include "handover/commit_reflog.h"
#include "handover/merge_guards.h"
#include "json/members.h"

namespace ravel::handover {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

// The snapshot the checkpoint commits and every proof compared with it: the
// files as git add takes them, through the repository's own filters.
std::optional<std::string> commit_snapshot(std::filesystem::path const& checkout) {
    return git::snapshot_working_tree(checkout, git::ConfiguredPrograms::AsGit);
}

// The snapshot a review took and is proven by: the files' bytes as they are,
// none of the repository's programs run.
std::optional<std::string> reviewed_snapshot(std::filesystem::path const& checkout) {
    return git::snapshot_working_tree(checkout, git::ConfiguredPrograms::Never);
}

std::optional<std::string> lower(std::optional<std::string> v) {
    if (v) v = to_lower_ascii(*v);
    return v;
}

// A value read, as a raw text shows an optional one: Some("...").
std::string some(std::string const& value) { return optional_debug_form(std::optional<std::string>(value)); }

// A snapshot that could not be taken says nothing of the files: the write
// stops there, never as though they had changed.
std::unexpected<GitOpError> snapshot_failed() {
    return op_error(GitErrorKind::Unknown,
                    "Couldn't take a snapshot of the source files. Nothing was committed or merged.",
                    "the working-tree snapshot failed");
}

// The same where git could not tell whether files are git's form of the
// reviewed ones (git::is_git_form_of's error).
std::unexpected<GitOpError> form_unproven(std::string why) {
    return op_error(GitErrorKind::Unknown,
                    "Couldn't compare the source files with the reviewed ones. Nothing was committed or merged.",
                    std::move(why));
}

// The index's tree, read by git: from the index itself, where git keeps the
// tree it computed as the commit would (the write's own look), or, while this
// write holds git's index lock (which git's own write-tree refuses), from a
// private copy of it; the refusal where it could not be read.
std::expected<std::string, GitOpError> index_tree_of(std::filesystem::path const& checkout,
                                                     git::CheckoutIndexLock const* held) {
    if (!held) {
        auto tree = git::read_git_text(checkout, {"write-tree"}, {.index_use = git::IndexUse::AsWritesCommand});
        if (!tree) return git::refuse_unanswered(tree.error());
        return to_lower_ascii(*tree);
    }
    auto tree = git::locked_index_tree(*held);
    if (!tree)
        return op_error(GitErrorKind::Unknown,
                        "Couldn't verify the index before committing. Nothing was committed or merged.", tree.error());
    return *tree;
}

// The branch, HEAD, index and working tree are still what the caller proved.
std::expected<void, GitOpError> prove_unchanged(std::filesystem::path const& checkout, CheckpointExpectation const& e,
                                                bool with_worktree, git::CheckoutIndexLock const* held = nullptr) {
    auto branch = git::read_checked_out_branch(checkout);
    if (!branch) return git::refuse_unanswered(branch.error());
    if (*branch != e.branch)
        return op_error(GitErrorKind::BranchMismatch,
                        fmt::format("The checkout is no longer on \"{}\". Nothing was committed or merged.", e.branch),
                        fmt::format("expected branch {}, found {}", e.branch, optional_debug_form(*branch)));
    if (auto merging = ensure_no_merge_in_progress(checkout); !merging) return std::unexpected(merging.error());
    auto head = read_revision(checkout, "HEAD");
    if (!head) return git::refuse_unanswered(head.error());
    if (*head != e.parent)
        return op_error(GitErrorKind::StalePreview,
                        fmt::format("Branch \"{}\" moved before the checkpoint. Nothing was committed or merged.",
                                    e.branch),
                        fmt::format("expected HEAD {}, found {}", e.parent, optional_debug_form(*head)));
    auto index = index_tree_of(checkout, held);
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index != e.index_tree)
        return op_error(GitErrorKind::DirtyTree,
                        "The staged changes moved before the checkpoint. Nothing was committed or merged.",
                        fmt::format("expected index {}, found {}", e.index_tree, some(*index)));
    if (!with_worktree) return {};
    auto tree = commit_snapshot(checkout);
    if (!tree) return snapshot_failed();
    if (tree != e.worktree_tree)
        return op_error(GitErrorKind::DirtyTree,
                        "The source files changed before the checkpoint. Nothing was committed or merged.",
                        fmt::format("expected worktree {}, found {}", e.worktree_tree, optional_debug_form(tree)));
    if (!e.reviewed_tree) return {};
    // The files are still the ones reviewed, by the review's own kind of look.
    auto reviewed = lower(reviewed_snapshot(checkout));
    if (!reviewed) return snapshot_failed();
    auto const stand = git::is_git_form_of(checkout, *e.reviewed_tree, *reviewed);
    if (!stand) return form_unproven(stand.error());
    if (!*stand)
        return op_error(GitErrorKind::DirtyTree,
                        "The source files changed before the checkpoint. Nothing was committed or merged.",
                        fmt::format("expected reviewed worktree {}, found {}", *e.reviewed_tree,
                                    optional_debug_form(reviewed)));
    return {};
}


std::string checkpoint_ref(std::string const& branch) { return "refs/heads/" + branch; }

// Sets the checkout's index to tree as git does when it moves the index to
// a commit of that tree (git reset --mixed, git add -A then git commit): a
// one-way merge that keeps every entry whose content the tree holds as it is,
// with its flags (skip-worktree, assume-unchanged, a sparse checkout's
// entries and folders) and stat data, and keeps the skip-worktree bit of an
// entry whose content it changes. A plain "read-tree <tree>" would drop every
// flag. The working files are not looked at ("-i"): the index follows the
// commit, whatever the files hold.
git::GitRun set_index_to_tree(std::filesystem::path const& checkout, std::string const& tree) {
    return git::run_git_full(checkout, {"read-tree", "-m", "-i", tree});
}

// Makes the checkpoint's commit object from the tree onto the parent, signed
// where the configuration signs git's own commits.
git::GitRun create_checkpoint_object(std::filesystem::path const& checkout, std::string const& tree,
                                     std::string const& parent, std::string const& message) {
    auto signing = git::commit_signing_options(checkout);
    if (!signing) return git::GitRun{"", signing.error(), false, std::nullopt, false};
    std::vector<std::string> args{"commit-tree"};
    args.insert(args.end(), signing->begin(), signing->end());
    args.insert(args.end(), {tree, "-p", parent, "-m", message});
    if (signing->empty()) return git::run_git_full(checkout, args);
    // The signing program may wait for its agent as long as a commit's hooks may run.
    auto const deadline = std::chrono::duration_cast<std::chrono::seconds>(git::kHookDeadline).count();
    return git::run_git_full_with_timeout(checkout, args, static_cast<std::uint64_t>(deadline));
}

git::GitRead<std::optional<std::string>> checkpoint_branch_tip(std::filesystem::path const& checkout,
                                                               std::string const& branch) {
    return read_revision(checkout, checkpoint_ref(branch));
}

// What a move git refused (or a rollback git could not make) is answered
// by: the branch no longer at old_sha, or, while it still points there, a
// lock of git's own; where the branch could not be read, that run.
GitOpError refused_move(std::filesystem::path const& checkout, std::string const& branch, std::string const& old_sha,
                        std::string const& git_error) {
    auto tip = checkpoint_branch_tip(checkout, branch);
    if (!tip) {
        auto refusal = git::unanswered(tip.error());
        refusal.raw = fmt::format("{}; {}", git_error, refusal.raw);
        return refusal;
    }
    if (*tip != old_sha)
        return GitOpError::make(
            GitErrorKind::StalePreview,
            fmt::format("Branch \"{}\" moved before the checkpoint. Nothing was committed or merged.", branch),
            fmt::format("{}; expected {}, found {}", git_error, old_sha, optional_debug_form(*tip)));
    return GitOpError::make(GitErrorKind::Unknown, std::string(git::kCheckoutBusyMessage), git_error);
}

// Moves the branch from old_sha to new_sha with one compare-and-swap
// `git update-ref`: git takes and drops its own ref lock, and refuses when the
// branch no longer points at old_sha. The checkout's HEAD lock must not be
// held, since git locks HEAD too when it updates the branch HEAD names.
std::expected<void, GitOpError> move_checkpoint_branch(std::filesystem::path const& checkout, std::string const& branch,
                                                       std::string const& old_sha, std::string const& new_sha) {
    auto moved = git::run_git_full(checkout, {"update-ref", checkpoint_ref(branch), new_sha, old_sha});
    if (moved.success) return {};
    return std::unexpected(refused_move(checkout, branch, old_sha, moved.stderr_text));
}

// Moves HEAD from the parent to the checkpoint commit as git commit moves it:
// one compare-and-swap of HEAD through every branch it reaches (a branch kept
// as an alias of another moves with it), each writing git commit's reflog
// entry. git's ref transaction is judged while git holds the ref locks: it
// moves HEAD only while HEAD still reaches the reviewed branch at the
// parent, to a commit of the reviewed tree and parent. The checkout's HEAD
// lock must not be held (git takes it). Where the judging hooks cannot run,
// the ref HEAD named itself under the lock (`head_ref`: the branch, or the
// first symbolic ref on the way to it) is moved by its own compare-and-swap
// of the branch's commit, which writes the same reflog entries.
std::expected<void, GitOpError> move_head_to_checkpoint(std::filesystem::path const& checkout,
                                                        CheckpointExpectation const& e, std::string const& commit,
                                                        std::string const& head_ref, bool& moved_unknown) {
    std::string const reflog = commit_reflog_message(e.message);
    auto hooks = git::ReviewedHeadHooks::prepare(
        checkout, {checkpoint_ref(e.branch), e.parent, e.worktree_tree, std::nullopt, std::vector{e.parent}});
    if (!hooks) return op_error(GitErrorKind::Unknown, std::string(git::kCheckoutBusyMessage), hooks.error());
    if (!hooks->judging()) {
        auto moved = git::run_git_full(checkout, {"update-ref", "-m", reflog, head_ref, commit, e.parent});
        if (moved.success) return {};
        return std::unexpected(refused_move(checkout, e.branch, e.parent, moved.stderr_text));
    }
    auto const [moved, verdict] = hooks->run(checkout, {"update-ref", "-m", reflog, "HEAD", commit, e.parent});
    // A hook still at work when git was ended leaves the accepted move.
    auto const ended = hooks->ended_after_move(checkout, moved);
    if (verdict && verdict->kind != git::HeadVerdict::Kind::Accepted)
        return op_error(GitErrorKind::StalePreview,
                        fmt::format("Branch \"{}\" moved before the checkpoint. Nothing was committed or merged.",
                                    e.branch),
                        fmt::format("git's move of HEAD to the checkpoint was refused: {}; {}", verdict->detail,
                                    moved.stderr_text));
    if (!moved.success && !ended) return std::unexpected(refused_move(checkout, e.branch, e.parent, moved.stderr_text));
    if (verdict) return {};
    // No verdict: the move is proven by the branch and what HEAD names. A
    // read git gave no answer to leaves it unknown whether HEAD moved, so
    // the journal stays for the next start to settle.
    auto const tip = checkpoint_branch_tip(checkout, e.branch);
    auto const named = tip ? git::read_checked_out_branch(checkout) : git::GitRead<std::optional<std::string>>();
    if (!tip || !named) {
        moved_unknown = true;
        return std::unexpected(git::unjudged_head_move(
            fmt::format("{}; {}", moved.stderr_text, (!tip ? tip.error() : named.error()).message())));
    }
    if (!(*tip == commit && *named == e.branch)) return std::unexpected(git::unjudged_head_move(moved.stderr_text));
    return {};
}

// What the journal of a checkpoint commit records: the branch moves from
// parent to commit and the index from index_tree to tree; a rollback moves
// both back.
Json checkpoint_details(CheckpointExpectation const& e, std::string const& commit, std::string_view step,
                        std::vector<std::string> const& intents) {
    return Json{{"branch", e.branch},      {"parent", e.parent},        {"commit", commit},
                {"tree", e.worktree_tree}, {"indexTree", e.index_tree}, {"step", step},
                {"intentToAdd", intents}};
}

constexpr std::string_view kCheckpointMoving = "moving";
constexpr std::string_view kCheckpointRollingBack = "rollingBack";

// What a checkpoint's recovery says where the branch is at the parent and
// HEAD is not on the commit: the index and the files are the user's either
// way, and the line says only what git's reflogs tell of the branch. One
// that names the commit tells the branch stood on it and was taken back
// since (its words); one that holds every move since the write began tells
// it never moved; else neither can be told. Whether the user's hand stood
// in the way rides along.
git::GitRead<std::pair<git::RecoveryLine, bool>> line_at_parent(std::filesystem::path const& checkout,
                                                               std::string const& branch, std::string const& parent,
                                                               std::string const& commit, std::int64_t began_ms) {
    std::string const ref = checkpoint_ref(branch);
    auto const found = git::find_made_commit(checkout, branch, parent, commit, began_ms);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->where == git::MadeCommit::Where::MovedOff)
        return std::pair{git::RecoveryLine{{}, "was cut short", found->since(ref),
                                           "it is left where the user moved it, and so are the index and the files"},
                         true};
    if (!found->told)
        return std::pair{git::RecoveryLine{{}, "was cut short",
                                           fmt::format("{} is at the commit's parent {}, and whether it ever "
                                                       "moved to the commit cannot be told: {}",
                                                       ref, parent, found->untold(branch)),
                                           "nothing of it is left to settle: the index and the files are left as they "
                                           "are"},
                         false};
    return std::pair{
        git::RecoveryLine{{}, "was cut short before the branch moved", {}, "nothing of it is left to settle"}, false};
}

}  // namespace

std::expected<git::RecoveryOutcome, std::string> recover_checkpoint_commit(git::PendingIntent const& intent) {
    auto field = [&](char const* key) { return json::text_member(intent.details, key); };
    auto branch = field("branch"), parent = field("parent"), commit = field("commit"), tree = field("tree"),
         index_tree = field("indexTree"), step = field("step");
    if (!branch || !parent || !commit || !tree || !index_tree || !step)
        return std::unexpected(std::string("the record of the checkpoint commit is incomplete"));
    auto const& checkout = intent.repository;
    if (auto outside = git::recovery_outside_work_tree(checkout)) return *outside;
    git::WriteMade const made{fmt::format("the checkpoint commit {} of {} in {}", *commit, checkpoint_ref(*branch),
                                          path_text(checkout)),
                              *index_tree, *tree, {fmt::format("commit {}", *commit)}};
    bool const rolling_back = *step == kCheckpointRollingBack;
    std::string const cut = rolling_back ? "was cut short while it was rolled back" : "was cut short";
    auto const told = [&](git::RecoveryLine line, bool warn) {
        line.write = made.write;
        if (line.cut.empty()) line.cut = cut;
        git::log_recovery("[handover]", line, warn);
    };

    // A read git gave no answer to judges nothing: the record waits.
    auto const waits = [&](git::GitNoAnswer const& none) { return git::recovery_waits(checkout, none); };
    // A rollback cut short finishes moving the branch back.
    auto const before = checkpoint_branch_tip(checkout, *branch);
    if (!before) return waits(before.error());
    if (rolling_back && *before == *commit) {
        auto back = git::run_git_full(checkout, {"update-ref", checkpoint_ref(*branch), *parent, *commit});
        if (!back.success) {
            auto const now = checkpoint_branch_tip(checkout, *branch);
            if (!now) return waits(now.error());
            if (*now == *commit)
                return std::unexpected(
                    fmt::format("couldn't move {} back to {}: {}", checkpoint_ref(*branch), *parent, back.stderr_text));
        }
    }
    // The index follows the branch: from the tree it held to the tree the
    // finished write (or its rollback) leaves. Where HEAD stands on the
    // commit under another name (detached, or a branch the user made there),
    // the commit is the checkout's, and the index follows it wherever the
    // branch stands: moved on, gone, or back at the parent. Else a branch
    // at the parent, or moved on since, leaves the index alone.
    auto const read_tip = checkpoint_branch_tip(checkout, *branch);
    if (!read_tip) return waits(read_tip.error());
    auto const& tip = *read_tip;
    std::string const ref = checkpoint_ref(*branch);
    auto const stands = git::head_stands_on_made(checkout, ref, *commit);
    if (!stands) return waits(stands.error());
    bool const on_commit = *stands;
    bool const forward = on_commit || !rolling_back;
    std::string from, to;
    if (forward && (on_commit || tip == *commit)) {
        from = *index_tree;
        to = *tree;
    } else if (rolling_back && tip == *parent) {
        from = *tree;
        to = *index_tree;
    } else if (tip == *parent) {
        // The git that moves the branch may still be at work.
        auto const moving = git::git_moving_branch(checkout, *branch);
        if (!moving) return waits(moving.error());
        if (*moving) return git::RecoveryOutcome::Later;
        auto const line = line_at_parent(checkout, *branch, *parent, *commit, intent.created_ms);
        if (!line) return waits(line.error());
        told(line->first, line->second);
        return git::RecoveryOutcome::Settled;
    } else {
        told({{}, {},
              tip ? fmt::format("{} has moved on since (to {})", ref, *tip) : fmt::format("{} is gone since", ref),
              "it is left where the user moved it, and so are the index and the files"},
             true);
        return git::RecoveryOutcome::Settled;
    }
    // The entries marked intent-to-add before the commit, which it takes in:
    // the write's own on its way to the commit, and marked again where it is
    // rolled back.
    git::IntentsOfSides intents;
    (forward ? intents.from : intents.to) = git::intent_texts(intent.details, "intentToAdd");
    // Where HEAD stands on the commit, the branch is left where it stands (a
    // rollback has moved it back itself).
    std::string since, left_there;
    if (on_commit) {
        since = git::head_on_made_since(ref, rolling_back ? std::optional(*commit) : tip, *commit, *parent);
        if (tip == *commit) left_there = fmt::format(", and {} is left there", ref);
        else if (rolling_back) left_there = fmt::format(", and {} is back at {}", ref, tip.value_or("nothing"));
        else if (tip) left_there = fmt::format(", and {} is left where the user moved it", ref);
    }
    std::string const side = on_commit      ? fmt::format("at {}, where HEAD is{}", *commit, left_there)
                             : rolling_back ? fmt::format("taken back to {}", *parent)
                                            : fmt::format("finished at {}", *commit);
    if (from == to) {
        told({{}, {}, since, fmt::format("it is {}: the commit holds the index's tree, so the index had nothing to follow", side)},
             on_commit);
        return git::RecoveryOutcome::Settled;
    }

    // Under the HEAD lock and git's index lock (one the cut-short write left
    // is recovered by taking it), nothing of git's changes the checkout.
    auto taken = git::take_recovery_locks(checkout);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return git::RecoveryOutcome::Later;
    auto* const index_lock = &(*taken)->index;
    auto const finish = [&](git::RecoveryOutcome outcome) -> std::expected<git::RecoveryOutcome, std::string> {
        if (auto released = (*taken)->release(); !released) return std::unexpected(released.error());
        return outcome;
    };
    auto const finish_waiting = [&](git::GitNoAnswer const& none) { return finish(waits(none)); };
    // The index belongs to the checkout's commit: the branch's, while the
    // checkout holds the branch; the write's, while HEAD stands on it under
    // another name.
    auto const at_side = [&]() -> git::GitRead<bool> {
        if (on_commit) return git::head_stands_on_made(checkout, ref, *commit);
        return read_checkout_at(checkout, *branch, tip.value_or(""));
    };
    auto const on_branch = at_side();
    if (!on_branch) return finish_waiting(on_branch.error());
    if (!*on_branch && on_commit) {
        told({{}, {}, fmt::format("HEAD has left {} since", *commit),
              "the index and the files are left as the user has them"},
             true);
        return finish(git::RecoveryOutcome::Settled);
    }
    if (!*on_branch) {
        told({{}, {}, fmt::format("the checkout has left {} since", ref),
              fmt::format("{} is left at {}, and the index and the files are left as the user has them", ref,
                          tip.value_or(""))},
             true);
        return finish(git::RecoveryOutcome::Settled);
    }
    std::optional<git::GitNoAnswer> unanswered;
    auto const holds = [&]() -> std::optional<std::string> {
        auto const still = at_side();
        if (!still) {
            unanswered = still.error();
            return still.error().message();
        }
        if (*still) return std::nullopt;
        return std::string(on_commit ? "HEAD left the commit during the recovery"
                                     : "the checkout left the branch during the recovery");
    };
    // The index is carried across as git's two-tree read carries it: an
    // entry of the user's own (staged, marked intent-to-add, out of the
    // index) stays as the user has it, and so does every entry of a path the
    // commit does not touch (a new file staged, an intent-to-add one); the
    // files are the user's whatever they hold. The commit took the files as
    // they stood, so on its way forward a file back at the version the index
    // holds is the user's restore, whose entry stays with it.
    auto carried = git::carry_index(*index_lock, from, to, holds, intents,
                                    forward ? git::CarriedFiles::AtTo : git::CarriedFiles::Unread);
    if (!carried && carried.error().stop == git::TreeReadError::Stop::Refused) {
        // An index being resolved was changed since: it is the user's.
        if (on_commit)
            told({{}, {}, since + ", and the index holds conflicts of the user's",
                  "the index and the files are left as the user has them"},
                 true);
        else
            told({{}, {}, "the index holds conflicts of the user's since",
                  fmt::format("{} is left at {}, and the index and the files are left as the user has them", ref,
                              tip.value_or(""))},
                 true);
        return finish(git::RecoveryOutcome::Settled);
    }
    if (!carried) {
        if (unanswered) return finish_waiting(*unanswered);
        auto outcome = finish(git::RecoveryOutcome::Settled);
        return std::unexpected(fmt::format("couldn't set the index of {} to {}: {}", path_text(checkout), to,
                                           carried.error().detail) +
                               (outcome ? std::string() : "; " + outcome.error()));
    }
    git::UsersHand const hand{std::move(*carried), {}};
    std::string const follows = on_commit ? fmt::format("the index is brought to {}, where HEAD is{}", *commit, left_there)
                                          : fmt::format("it is {}, and the index follows it", side);
    told({{}, {}, since, follows, git::kept_as_the_user_has_them(hand)}, on_commit || !hand.empty());
    return finish(git::RecoveryOutcome::Settled);
}

void settle_interrupted_checkpoints(std::filesystem::path const& checkout) {
    git::recover_interrupted_intents(kCheckpointCommitIntent, checkout, recover_checkpoint_commit);
}

std::expected<git::GitOpResult, GitOpError> commit_handover_checkpoint_inner(std::filesystem::path const& checkout,
                                                                            CheckpointExpectation const& e) {
    // The working tree is proven under the lock below; a snapshot here would
    // only repeat the one the caller just took.
    if (!e.caller_proved)
        if (auto ok = prove_unchanged(checkout, e, false); !ok) return std::unexpected(ok.error());
    auto markers = e.caller_proved ? std::expected<std::vector<std::string>, GitOpError>{}
                                   : conflict_marker_files_between(checkout, e.parent, e.worktree_tree);
    if (!markers) return std::unexpected(markers.error());
    if (!markers->empty()) {
        GitOpError err = GitOpError::make(GitErrorKind::MergeConflict,
                                          "The checkpoint still contains newly added conflict markers. Nothing was "
                                          "committed or merged.",
                                          "isolated working-tree diff found leftover conflict markers");
        err.files = std::move(*markers);
        return std::unexpected(std::move(err));
    }
    auto created = create_checkpoint_object(checkout, e.worktree_tree, e.parent, e.message);
    if (!created.success || created.stdout_text.empty())
        return op_error(GitErrorKind::Unknown, "Couldn't create the checkpoint commit. Nothing was committed or merged.",
                        created.stderr_text);
    std::string const commit = to_lower_ascii(created.stdout_text);

    // git's index lock is taken under the HEAD lock and kept until the index
    // follows the commit: every git command that switches the checkout or
    // writes its index takes it first, so none lands while HEAD is given up
    // for git's own ref update. Declared before the journal, so the journal
    // settles while the lock still stands.
    std::optional<git::CheckoutIndexLock> index_lock;
    // The index as it was proven, read right after the lock was taken, so
    // that a rollback puts back exactly that file (flags, intent-to-add
    // entries, stat data and its own time included).
    std::optional<git::LockedIndex> proven_index;
    std::vector<std::string> intents;
    std::optional<git::WriteIntent> journal;
    // The ref HEAD names itself, read once the branch is proven.
    std::string head_ref = checkpoint_ref(e.branch);
    auto release_index = [&] {
        if (!index_lock) return;
        if (auto released = index_lock->release(); !released)
            spdlog::warn("[handover] the checkpoint commit in {}: its index lock: {}", path_text(checkout),
                         released.error());
        index_lock.reset();
    };
    {
        auto lock = git::HeadLock::acquire(checkout);
        if (!lock) return std::unexpected(lock.error());
        auto refusal = [&]() -> std::optional<GitOpError> {
            auto taken = git::CheckoutIndexLock::acquire(checkout);
            if (!taken) return taken.error();
            index_lock.emplace(std::move(*taken));
            git::sweep_stranded_private_indexes(index_lock->index_path());
            auto const unverified = [](std::string const& why) {
                return GitOpError::make(GitErrorKind::Unknown,
                                        "Couldn't verify the index before committing. Nothing was committed or merged.",
                                        why);
            };
            auto read = git::read_locked_index(*index_lock);
            if (!read) return unverified(read.error());
            proven_index = std::move(*read);
            // The entries marked intent-to-add the commit takes in, which no
            // tree holds: noted, so a recovery tells them from the user's.
            auto marked = git::locked_intent_to_add_paths(*index_lock);
            if (!marked) return unverified(marked.error());
            intents = std::move(*marked);
            if (auto ok = prove_unchanged(checkout, e, true, &*index_lock); !ok) return ok.error();
            head_ref = git::ref_moving_branch(checkout, e.branch);
            // From the branch move on, the journal says what the index must follow.
            auto begun = git::WriteIntent::begin_at(kCheckpointCommitIntent, index_lock->top(),
                                                    checkpoint_details(e, commit, kCheckpointMoving, intents));
            if (!begun) return begun.error();
            journal.emplace(std::move(*begun));
            return std::nullopt;
        }();
        if (refusal) {
            journal.reset();
            release_index();
            (void)lock->release();
            return std::unexpected(std::move(*refusal));
        }
        // Released for the branch move: git locks HEAD itself then.
        if (auto released = lock->release(); !released) {
            journal.reset();
            release_index();
            return std::unexpected(released.error());
        }
    }
    bool moved_unknown = false;
    if (auto moved = move_head_to_checkpoint(checkout, e, commit, head_ref, moved_unknown); !moved) {
        // Whether HEAD moved could not be read: the next start settles the
        // index as the branch then shows.
        if (moved_unknown) journal->keep();
        journal.reset();
        release_index();
        return std::unexpected(moved.error());
    }

    // Moves the branch back and, when the index was already brought along,
    // the index with it; journalled the same way. git's index lock is kept
    // until both are back, so nothing of the user's git lands in between. A
    // rollback that cannot finish leaves its record for the next start; a
    // branch the user moved on since (a commit on top of the checkpoint) is
    // left where it is, and the answer says the checkout could not be fully
    // restored.
    struct RolledBack {
        bool restored = false;
        GitOpError error;
    };
    auto roll_back = [&](std::string const& why, bool index_moved) -> RolledBack {
        (void)journal->advance(checkpoint_details(e, commit, kCheckpointRollingBack, intents));
        auto ref_back = move_checkpoint_branch(checkout, e.branch, commit, e.parent);
        bool index_back = !index_moved;
        std::string index_note;
        if (ref_back && index_moved) {
            if (auto relock = git::HeadLock::acquire(checkout)) {
                auto const back_on = read_checkout_at(checkout, e.branch, e.parent);
                if (!back_on) index_note = "; " + back_on.error().message();
                if (back_on && *back_on) {
                    // The index this write placed goes back to the one proven.
                    auto now = git::read_locked_index(*index_lock);
                    auto back = now ? git::put_index_back(*index_lock, *proven_index, *now)
                                    : std::expected<void, std::string>(std::unexpected(now.error()));
                    index_back = back.has_value();
                    if (!back) index_note = "; " + back.error();
                }
                (void)relock->release();
            }
        }
        release_index();
        if (!ref_back || !index_back) journal->keep();
        bool const restored = ref_back && index_back;
        auto const branch_restore = ref_back ? std::string("ok") : ref_back.error().raw;
        return {restored,
                GitOpError::make(GitErrorKind::Unknown,
                                 restored ? "The reviewed commit did not pass its final checkout proof, so the source "
                                            "ref and reviewed index were restored. Nothing was merged."
                                          : "The reviewed commit did not pass its final checkout proof and could not "
                                            "be fully restored. Nothing was merged.",
                                 fmt::format("{}; checkpoint {}; branch restore: {}; index restore ok={}{}", why, commit,
                                             branch_restore, index_back, index_note))};
    };

    auto relocked = git::HeadLock::acquire(checkout);
    if (!relocked) {
        // The index cannot be brought along, so the branch goes back to it.
        auto const lock_error = relocked.error();
        auto back = roll_back(
            fmt::format("couldn't lock the checkout again: {} ({})", lock_error.message, lock_error.raw), false);
        if (!back.restored) return std::unexpected(std::move(back.error));
        return std::unexpected(
            GitOpError::make(lock_error.kind, lock_error.message, fmt::format("{}; {}", lock_error.raw, back.error.raw)));
    }
    // The index is brought along only while HEAD is at the commit (the
    // index itself is as proven: git's index lock stood all along, and the
    // placing checks its bytes again). Every git command of the user's that
    // writes the index waited for the lock; one that only rewrote HEAD at the
    // same commit meanwhile (a switch to a new branch, or to a detached HEAD,
    // from the commit) left the checkout on the commit, where the index
    // follows it as after git commit and then that command.
    // A read git gave no answer to proves nothing: the commit goes back, and
    // the answer names the run.
    auto const moved_away = [&]() -> std::optional<std::string> {
        auto moved_head = read_revision(checkout, "HEAD");
        if (!moved_head) return fmt::format("the checkout could not be read: {}", moved_head.error().message());
        if (*moved_head == commit) return std::nullopt;
        auto const named = read_head_ref(checkout);
        return fmt::format("the checkout changed during the branch move: HEAD names {}, at {}",
                           named ? optional_debug_form(*named) : named.error().message(),
                           optional_debug_form(*moved_head));
    };
    if (auto why = moved_away()) {
        (void)relocked->release();
        return std::unexpected(roll_back(*why, false).error);
    }
    auto const synced = git::read_one_tree(*index_lock, e.worktree_tree, moved_away);
    if (!synced) {
        (void)relocked->release();
        return std::unexpected(roll_back(fmt::format("couldn't bring the index along: {}", synced.error().detail),
                                         false)
                                   .error);
    }
    // The final proof; a read git gave no answer to fails it, named.
    auto const shown = [](git::GitRead<std::optional<std::string>> const& read) {
        return read ? optional_debug_form(*read) : read.error().message();
    };
    auto head = read_revision(checkout, "HEAD");
    auto head_tree = read_revision(checkout, "HEAD^{tree}");
    auto index = index_tree_of(checkout, &*index_lock);
    auto tree = commit_snapshot(checkout);
    bool const proven = head && *head == commit && head_tree && *head_tree == e.worktree_tree && index &&
                        *index == e.worktree_tree && tree == e.worktree_tree;
    if (!proven) {
        (void)relocked->release();
        return std::unexpected(
            roll_back(fmt::format("expected commit {} with tree {}; found HEAD {}, tree {}, index {}, "
                                  "worktree {}",
                                  commit, e.worktree_tree, shown(head), shown(head_tree),
                                  index ? some(*index) : index.error().raw, optional_debug_form(tree)),
                      true)
                .error);
    }
    if (auto settled = journal->settle(); !settled)
        spdlog::warn("[handover] {}: {}", settled.error().message, settled.error().raw);
    release_index();
    if (auto released = relocked->release(); !released) return std::unexpected(released.error());
    git::UndoToken token{"commit", e.branch, e.parent, std::nullopt, true, e.branch, commit, std::nullopt};
    return git::GitOpResult{fmt::format("Committed on \"{}\". Nothing was merged.", e.branch), std::move(token), commit,
                            e.branch};
}

}  // namespace ravel::handover

namespace ravel::handover {

namespace {

git::GitOpResult reviewed_result(std::string message, std::string const& branch, std::string const& parent,
                                 std::string const& commit) {
    git::UndoToken token{"commit", branch, parent, std::nullopt, true, branch, commit, std::nullopt};
    return git::GitOpResult{std::move(message), std::move(token), commit, branch};
}

std::string debug_list(std::optional<std::vector<std::string>> const& items) {
    if (!items) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < items->size(); ++i) out += (i ? ", " : "") + debug_quote((*items)[i]);
    return out + "])";
}

std::expected<void, GitOpError> no_new_markers(std::filesystem::path const& checkout, std::string const& from,
                                              std::string const& to, std::string message, std::string raw) {
    auto markers = conflict_marker_files_between(checkout, from, to);
    if (!markers) return std::unexpected(markers.error());
    if (markers->empty()) return {};
    GitOpError e = GitOpError::make(GitErrorKind::MergeConflict, std::move(message), std::move(raw));
    e.files = std::move(*markers);
    return std::unexpected(std::move(e));
}

// A first attempt moved the branch to live: accepted only when live is
// exactly the reviewed commit, then the checkout is settled and proven.
std::expected<git::GitOpResult, GitOpError> reconcile_handover_checkpoint_retry(
    std::filesystem::path const& checkout, std::string const& branch, std::string const& live, std::string const& h,
    std::string const& i, std::string const& w, std::string const& message) {
    // The live commit's parents, tree and message, each as git reads it.
    auto parents_line = git::read_git_text(checkout, {"rev-list", "--parents", "-n", "1", live});
    if (!parents_line) return git::refuse_unanswered(parents_line.error());
    std::optional<std::vector<std::string>> parents;
    if (!parents_line->empty()) parents = parse_parent_list(*parents_line);
    auto read_tree = read_revision(checkout, live + "^{tree}");
    if (!read_tree) return git::refuse_unanswered(read_tree.error());
    auto const tree = *read_tree;
    auto read_body = git::read_git_text(checkout, {"show", "-s", "--format=%B", live});
    if (!read_body) return git::refuse_unanswered(read_body.error());
    std::optional<std::string> const body = std::string(trim(*read_body));
    // The commit holds the reviewed files as git stores them: the reviewed
    // tree itself, or, under the repository's filters, git's form of it.
    bool const reviewed_shape = parents && *parents == std::vector<std::string>{h} && body == message;
    auto const reviewed_form = reviewed_shape && tree ? git::is_git_form_of(checkout, w, *tree) : false;
    if (!reviewed_form) return form_unproven(reviewed_form.error());
    if (!*reviewed_form)
        return op_error(GitErrorKind::BranchMismatch,
                        "The source branch changed to a different commit after review. Regenerate the integration "
                        "checkpoint.",
                        fmt::format("live={}, parents={}, tree={}, message={}", live, debug_list(parents),
                                    optional_debug_form(tree), optional_debug_form(body)));
    std::string const committed = *tree;
    // The files as the review saw them, where git's form of them differs:
    // none while they stand, else what the review's kind of look finds.
    auto const reviewed_files_stand = [&]() -> std::expected<std::optional<std::string>, GitOpError> {
        if (committed == w) return std::nullopt;
        auto reviewed = lower(reviewed_snapshot(checkout));
        if (!reviewed) return snapshot_failed();
        auto const held = git::is_git_form_of(checkout, w, *reviewed);
        if (!held) return form_unproven(held.error());
        if (*held) return std::nullopt;
        return optional_debug_form(reviewed);
    };
    auto lock = git::HeadLock::acquire(checkout);
    if (!lock) return std::unexpected(lock.error());
    if (auto ok = ensure_handover_branch(checkout, branch); !ok) return std::unexpected(ok.error());
    if (auto ok = ensure_no_merge_in_progress(checkout); !ok) return std::unexpected(ok.error());
    auto head = strict_handover_head(checkout);
    if (!head) return std::unexpected(head.error());
    auto tip = strict_local_branch_tip(checkout, branch);
    if (!tip) return std::unexpected(tip.error());
    if (*head != live || *tip != live)
        return op_error(GitErrorKind::BranchMismatch,
                        "The source branch moved while its reviewed commit response was being recovered.",
                        fmt::format("expected {}", live));
    auto snapshot = lower(commit_snapshot(checkout));
    if (!snapshot) return snapshot_failed();
    auto const reviewed_changed =
        snapshot == committed ? TRY(reviewed_files_stand()) : std::optional<std::string>();
    if (snapshot != committed || reviewed_changed)
        return op_error(GitErrorKind::DirtyTree,
                        "The reviewed commit exists, but source files changed before its response was recovered. "
                        "Those changes were preserved.",
                        reviewed_changed ? fmt::format("expected reviewed worktree {}, found {}", w, *reviewed_changed)
                                         : fmt::format("expected worktree {}, found {}", committed,
                                                       optional_debug_form(snapshot)));
    auto const index = TRY(index_tree_of(checkout, nullptr));
    if (index != i && index != committed)
        return op_error(GitErrorKind::DirtyTree,
                        "The reviewed commit exists, but staged source changes moved before its response was "
                        "recovered. They were preserved.",
                        fmt::format("expected index {} or {}, found {}", i, committed, some(index)));
    if (auto ok = no_new_markers(checkout, h, w,
                                 "The reviewed commit contains conflict markers. The base branch was not changed.",
                                 "reconciled reviewed tree contains leftover conflict markers");
        !ok)
        return std::unexpected(ok.error());
    if (index != committed)
        if (auto synced = set_index_to_tree(checkout, committed); !synced.success)
            return op_error(GitErrorKind::Unknown,
                            "The reviewed commit exists, but its exact index could not be recovered. No merge or "
                            "cleanup should run.",
                            synced.stderr_text);
    // Once the index may have been set, a read git gave no answer to fails
    // the settle proof, named.
    auto settled_index = index_tree_of(checkout, nullptr);
    auto settled_tree = lower(commit_snapshot(checkout));
    auto settled_head = strict_handover_head(checkout);
    if (!settled_head)
        return std::unexpected(told_after_change(settled_head.error(), "No merge or cleanup should run."));
    if (*settled_head != live || !settled_index || *settled_index != committed || settled_tree != committed)
        return op_error(GitErrorKind::Unknown,
                        "The reviewed commit response could not prove a settled source checkout. No merge or cleanup "
                        "should run.",
                        fmt::format("index={}, worktree={}",
                                    settled_index ? some(*settled_index)
                                                  : settled_index.error().raw,
                                    optional_debug_form(settled_tree)));
    if (auto released = lock->release(); !released) return std::unexpected(released.error());
    return reviewed_result(fmt::format("Reviewed source commit on \"{}\" was recovered. Nothing was merged.", branch),
                           branch, h, live);
}

}  // namespace

std::expected<git::GitOpResult, GitOpError> commit_reviewed_handover_checkpoint(
    std::filesystem::path const& checkout, std::string const& branch_arg, std::string const& expected_head,
    std::string const& expected_index_tree, std::string const& expected_worktree_tree, std::string const& message_arg) {
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    std::string const branch(trim(branch_arg));
    if (branch.empty()) return op_error(GitErrorKind::InvalidName, "The reviewed source branch is required.");
    if (auto ok = ensure_handover_branch(checkout, branch); !ok) return std::unexpected(ok.error());
    if (auto ok = ensure_no_merge_in_progress(checkout); !ok) return std::unexpected(ok.error());
    auto h = require_existing_git_object(checkout, "expected source HEAD", expected_head, "commit");
    if (!h) return std::unexpected(h.error());
    auto i = require_existing_git_object(checkout, "expected source index tree", expected_index_tree, "tree");
    if (!i) return std::unexpected(i.error());
    auto w = require_existing_git_object(checkout, "expected source worktree", expected_worktree_tree, "tree");
    if (!w) return std::unexpected(w.error());
    std::string const message(trim(message_arg));
    if (message.empty()) return op_error(GitErrorKind::InvalidName, "The reviewed commit message is required.");

    settle_interrupted_checkpoints(checkout);
    auto read_live = read_revision(checkout, "HEAD");
    if (!read_live) return git::refuse_unanswered(read_live.error());
    auto const& live = *read_live;
    if (!live)
        return op_error(GitErrorKind::BranchMismatch, "The source branch no longer has the reviewed parent commit.",
                        fmt::format("expected HEAD {}, found no commit", *h));
    if (*live != *h) return reconcile_handover_checkpoint_retry(checkout, branch, *live, *h, *i, *w, message);
    // What is committed is git's form of the files (as git add stores them);
    // the review saw their bytes as they are. Under the repository's filters
    // the two differ: the files are then proven by the review's own kind of
    // look, and git's form proven to be that of the reviewed tree.
    auto snapshot = lower(commit_snapshot(checkout));
    if (!snapshot) return snapshot_failed();
    std::optional<std::string> reviewed_tree;
    if (*snapshot != *w) {
        auto reviewed = lower(reviewed_snapshot(checkout));
        if (!reviewed) return snapshot_failed();
        auto const held = git::is_git_form_of(checkout, *w, *reviewed);
        auto const form = held && *held ? git::is_git_form_of(checkout, *w, *snapshot) : held;
        if (!form) return form_unproven(form.error());
        if (!*form)
            return op_error(GitErrorKind::DirtyTree,
                            "The source files changed after the handover was generated. Regenerate it before "
                            "continuing.",
                            fmt::format("expected tree {}, found {} (as git stores the files, {})", *w,
                                        optional_debug_form(reviewed), *snapshot));
        reviewed_tree = *w;
    }
    auto const index = TRY(index_tree_of(checkout, nullptr));
    if (index != *i)
        return op_error(GitErrorKind::DirtyTree,
                        "The staged source changes moved after the handover was generated. Regenerate it before "
                        "continuing.",
                        fmt::format("expected index tree {}, found {}", *i, some(index)));
    if (auto ok = no_new_markers(checkout, *h, *w,
                                 "The reviewed checkpoint still contains conflict markers. Repair it before continuing.",
                                 "reviewed handover tree contains leftover conflict markers");
        !ok)
        return std::unexpected(ok.error());
    auto committed = commit_handover_checkpoint_inner(
        checkout, CheckpointExpectation{branch, *h, *i, *snapshot, message, true, reviewed_tree});
    if (!committed) return committed;
    return reviewed_result(fmt::format("Reviewed source committed on \"{}\". Nothing was merged.", branch), branch, *h,
                           committed->new_sha.value_or(""));
}

}  // namespace ravel::handover
