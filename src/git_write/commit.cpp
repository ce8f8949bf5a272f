#include "git_write/commit.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/checkout_index_lock.h"
#include "git/git_runner.h"
#include "git/index_snapshot.h"
#include "git/move_settlement.h"
#include "git/recovery_locks.h"
#include "git/repository_check.h"
#include "git/reviewed_head_hooks.h"
#include "git/stash_trees.h"
#include "git/users_changes.h"
#include "git/users_hand.h"
#include "git/worktree_snapshot.h"
#include "git/write_intent.h"
#include "git/write_runners.h"
#include "git_write/checkout_reads.h"
#include "git_write/interrupted_writes.h"
#include "handover/checkpoint_commit.h"
#include "handover/merge_guards.h"
#include "json/members.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

constexpr std::string_view kRootCommitIntent = "rootCommit";

// The first commit of an unborn branch: git add -A and git commit, with the
// staged tree proven equal to the snapshot and the index restored on failure.
std::expected<git::GitOpResult, GitOpError> commit_root(std::filesystem::path const& checkout,
                                                        std::string const& snapshot, std::string const& message) {
    auto original = git::read_git_text(checkout, {"write-tree"}, {.index_use = git::IndexUse::AsWritesCommand});
    if (!original || original->empty())
        return op_error(GitErrorKind::Unknown,
                        "Couldn't verify the root-commit index. Nothing was staged, committed, or merged.",
                        original ? std::string() : original.error().message());
    // The index file itself is kept to put back: its flags (skip-worktree,
    // assume-unchanged, intent-to-add) are more than its tree says.
    auto saved = git::IndexSnapshot::capture(checkout);
    if (!saved)
        return op_error(GitErrorKind::Unknown,
                        "Couldn't verify the root-commit index. Nothing was staged, committed, or merged.",
                        saved.error().raw);
    auto const read_ref = git::read_git_lookup(checkout, {"symbolic-ref", "-q", "HEAD"}, {1, {}});
    if (!read_ref) return git::refuse_unanswered(read_ref.error());
    auto const reviewed_ref = *read_ref;
    auto const branch = git::branch_of_ref(reviewed_ref);
    // The index goes back only while the branch still has no commit: after a
    // first commit of the user's own, the index is theirs.
    auto restore = [&] {
        auto const head = git::read_head_commit(checkout);
        if (!head)
            return git::GitRun{"", "its index was left as it is: " + head.error().message(), false, std::nullopt, false};
        if (*head)
            return git::GitRun{"", "the branch received a commit meanwhile; its index was left as it is", false,
                               std::nullopt, false};
        auto back = saved->restore();
        return back ? git::GitRun{"", "", true, 0, true} : git::GitRun{"", back.error(), false, std::nullopt, false};
    };
    // "add -A" and the commit are two git steps: recorded first, so a crash
    // between them does not leave every change staged without a commit.
    // The entries marked intent-to-add, which "add -A" takes in and no tree
    // holds: noted, so that an undo marks them again.
    auto const marked = git::read_intent_to_add_paths(checkout);
    if (!marked) return git::refuse_unanswered(marked.error());
    auto intent = git::WriteIntent::begin(kRootCommitIntent, checkout,
                                          {{"indexTree", *original},
                                           {"staged", snapshot},
                                           {"ref", git::intent_value(reviewed_ref)},
                                           {"intentToAdd", *marked}});
    if (!intent) return std::unexpected(std::move(intent.error()));
    auto with_restore = [&](std::string const& err) {
        auto back = restore();
        return back.success ? err : fmt::format("{}; failed to restore original index: {}", err, back.stderr_text);
    };
    auto add = git::run_git_full(checkout, {"add", "-A"});
    if (!add.success)
        return op_error(GitErrorKind::Unknown, "Couldn't stage your changes for commit. Nothing was committed or merged.",
                        with_restore(add.stderr_text));
    auto const written = git::read_git_text(checkout, {"write-tree"});
    if (!written) {
        auto back = restore();
        GitOpError e = git::unanswered(written.error());
        e.raw = fmt::format("{}; index restore: {}", e.raw, back.success ? "ok" : back.stderr_text);
        return std::unexpected(std::move(e));
    }
    std::optional<std::string> const staged = *written;
    if (staged != snapshot) {
        auto back = restore();
        return op_error(GitErrorKind::DirtyTree,
                        "The project files changed while the root commit was being staged. Nothing was committed or "
                        "merged.",
                        fmt::format("expected tree {}, found {}; index restore: {}", snapshot,
                                    optional_debug_form(staged), back.success ? "ok" : back.stderr_text));
    }
    // git commits on what HEAD names when it runs; it makes the first commit
    // only of the reviewed branch, still without one, with the staged tree
    // as proven: its hooks decide while git holds the ref locks.
    auto hooks = git::ReviewedHeadHooks::prepare(
        checkout, {reviewed_ref, std::nullopt, std::nullopt, snapshot});
    if (!hooks)
        return op_error(GitErrorKind::Unknown, "Couldn't create the commit. Nothing was merged.",
                        with_restore(hooks.error()));
    auto const [commit, verdict] = hooks->run(checkout, {"commit", "-m", message});
    // A hook still at work when git was ended leaves the accepted commit.
    auto const ended = hooks->ended_after_move(checkout, commit);
    if (verdict && verdict->kind != git::HeadVerdict::Kind::Accepted) {
        // The index goes back only while it holds what "add -A" staged here.
        std::string restored = "left as it is";
        auto const now = git::read_git_text(checkout, {"write-tree"});
        if (!now) restored = "left as it is: " + now.error().message();
        if (now && *now == snapshot) {
            auto back = restore();
            restored = back.success ? "ok" : back.stderr_text;
        }
        return op_error(GitErrorKind::StalePreview, "Couldn't create the commit. Nothing was merged.",
                        fmt::format("git's first commit on a checkout that changed after its proof was refused: {}; "
                                    "index restore: {}",
                                    verdict->detail, restored));
    }
    if (!commit.success && !ended)
        return op_error(GitErrorKind::Unknown, "Couldn't create the commit. Nothing was merged.",
                        with_restore(commit.stderr_text));
    if (!verdict) return std::unexpected(git::unjudged_head_move(commit.stderr_text));
    auto const head = std::optional<std::string>(verdict->commit);
    auto tree = git::read_object_id(checkout, verdict->commit, "tree");
    if (!tree || *tree != snapshot)
        return op_error(GitErrorKind::Unknown,
                        "The root commit was created, but its exact tree proof failed. Nothing was merged.",
                        tree ? fmt::format("expected {}, found {}", snapshot, optional_debug_form(*tree))
                             : tree.error().message());
    git::GitOpResult result;
    result.message = branch ? fmt::format("Committed on \"{}\". Nothing was merged.", *branch)
                            : "Committed on the current checkout. Nothing was merged.";
    result.new_sha = head;
    result.branch = branch;
    result.undo = git::UndoToken{"commit", branch, "", std::nullopt, false, branch, head, std::nullopt};
    result.raw = ended;
    return result;
}

}  // namespace

std::expected<git::RecoveryOutcome, std::string> recover_interrupted_root_commit(git::PendingIntent const& intent) {
    std::filesystem::path const& checkout = intent.repository;
    auto const original = json::text_member(intent.details, "indexTree");
    auto const staged = json::text_member(intent.details, "staged");
    if (!original || !staged) return std::unexpected(std::string("the record names no index"));
    if (auto early = git::early_recovery_outcome(checkout)) return *early;
    git::WriteMade const made{fmt::format("the first commit in {}", path_text(checkout)), *original, *staged, {}};
    auto const told = [&](git::RecoveryLine line, bool warn) {
        line.write = made.write;
        git::log_recovery("[git]", line, warn);
    };
    // Committed: whole. Not committed, the index goes back from what "add
    // -A" staged to the index the user had, but for what the user's hand
    // did since. A read git gave no answer for keeps the record for a later
    // start.
    auto const head = git::read_head_commit(checkout);
    if (!head) return std::unexpected(head.error().message());
    auto const ref = json::text_member(intent.details, "ref");
    std::optional<std::string> named;
    std::optional<std::string> tip;
    if (ref) {
        auto const now = git::read_git_lookup(checkout, {"symbolic-ref", "-q", "HEAD"}, {1, {}});
        if (!now) return std::unexpected(now.error().message());
        named = *now;
        auto const at = git::read_object_id(checkout, *ref, "commit");
        if (!at) return std::unexpected(at.error().message());
        tip = *at;
    }
    // HEAD elsewhere than on the branch: the line says where each stands.
    bool const elsewhere = ref && named != *ref;
    if (*head) {
        std::string const since = elsewhere && !tip
                                      ? git::head_on_made_since(*ref, std::nullopt, **head)
                                      : fmt::format("the branch has its first commit since ({})", tip.value_or(**head));
        told({{}, "was cut short", since, "it is left as it stands, and so are the index and the files"}, elsewhere);
        return git::RecoveryOutcome::Settled;
    }
    // A switch of the user's to another branch since makes the index theirs.
    if (elsewhere) {
        told({{}, tip ? "was cut short" : "was cut short before its commit",
              fmt::format("{}the checkout has left {} since (HEAD {})",
                          tip ? fmt::format("{} has its first commit since ({}), and ", *ref, *tip) : std::string(),
                          *ref, named.value_or("detached")),
              "what it staged is left in the index as the user has it"},
             true);
        return git::RecoveryOutcome::Settled;
    }
    if (*original == *staged) {
        told({{}, "was cut short before its commit", {}, "it had staged nothing, so nothing of it is left to settle"},
             false);
        return git::RecoveryOutcome::Settled;
    }
    auto taken = git::take_recovery_locks(checkout);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return git::RecoveryOutcome::Later;
    auto& locks = **taken;
    auto const settled = [&](std::string problem = {}) -> std::expected<git::RecoveryOutcome, std::string> {
        if (auto let_go = locks.release(); !let_go) problem += (problem.empty() ? "" : "; ") + let_go.error();
        if (!problem.empty()) return std::unexpected(std::move(problem));
        return git::RecoveryOutcome::Settled;
    };
    // The entries marked intent-to-add that "add -A" took in, as the record
    // lists them: marked again where the index goes back.
    git::IntentsOfSides const intents{{}, git::intent_texts(intent.details, "intentToAdd")};
    // A change of the user's since on a path "add -A" staged (its entry or
    // its file) makes the staging the user's: it stays whole, as plain git
    // leaves it.
    auto hand = git::judge_users_hand(locks.index, *staged, *original, false, intents);
    if (!hand) return settled(hand.error());
    if (git::verdict_of(*hand, git::Verdict::Undo) == git::Verdict::Leave) {
        told({{}, "was cut short before its commit",
              fmt::format("the user has changed what it staged since: {}", hand->named()),
              "what it staged is left in the index with everything the user did, as git leaves it: `git commit` "
              "makes the commit"},
             true);
        return settled();
    }
    // The index goes back as git's two-tree read carries it: the entries the
    // earlier tree holds keep their flags, every entry of a path "add -A" did
    // not stage (a new file staged, one marked intent-to-add) stays, and the
    // files it took in from their intent-to-add marks are marked again.
    auto const unborn = [&]() -> std::optional<std::string> {
        auto const now = git::read_head_commit(checkout);
        if (!now) return now.error().message();
        if (*now) return std::string("the branch received a commit during the recovery");
        return std::nullopt;
    };
    auto carried = git::carry_index(locks.index, *staged, *original, unborn, intents);
    if (!carried) return settled(fmt::format("couldn't restore the index: {}", carried.error().detail));
    told({{}, "was cut short before its commit", {},
          "it is taken back: the index holds what it held before, with every entry of the user's since"},
         false);
    return settled();
}

std::expected<git::GitOpResult, GitOpError> git_commit_blocking(std::filesystem::path const& checkout,
                                                                std::string const& raw_message) {
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    // A commit of this checkout that a crash cut short is finished before
    // anything is compared, so a repeated commit finds nothing new.
    handover::settle_interrupted_checkpoints(checkout);
    if (auto merging = handover::ensure_no_merge_in_progress(checkout); !merging)
        return std::unexpected(merging.error());
    std::string const message(trim(raw_message));
    if (message.empty()) return op_error(GitErrorKind::InvalidName, "Add a short note about what you changed.");
    auto dirty = uncommitted_files(checkout);
    if (!dirty) return std::unexpected(dirty.error());
    if (dirty->empty()) return op_error(GitErrorKind::NothingToCommit, "There's nothing new to commit.");
    auto read_parent = git::read_head_commit(checkout);
    if (!read_parent) return git::refuse_unanswered(read_parent.error());
    auto const& parent = *read_parent;
    std::string baseline;
    if (parent) {
        baseline = *parent;
    } else {
        auto empty = git::empty_tree_sha(checkout);
        if (!empty) return std::unexpected(empty.error());
        baseline = *empty;
    }
    // The index's tree, kept in the index as the commit would keep it
    // (the write's own look): the snapshots below start from it, so they
    // compute only the trees of what changed.
    std::optional<std::string> index;
    if (parent) {
        auto written = git::read_git_text(checkout, {"write-tree"}, {.index_use = git::IndexUse::AsWritesCommand});
        if (!written || written->empty())
            return op_error(GitErrorKind::Unknown,
                            "Couldn't verify the index before committing. Nothing was committed or merged.",
                            written ? std::string() : written.error().message());
        index = std::move(*written);
    }
    // What "git add -A" would stage, the repository's filters run as git add
    // runs them: the commit's tree, compared again under the HEAD lock.
    auto snapshot = git::snapshot_working_tree_with_add_args(checkout, {"add", "-A"}, git::ConfiguredPrograms::AsGit);
    if (!snapshot)
        return op_error(GitErrorKind::Unknown,
                        "Couldn't verify the commit for conflict markers. Nothing was staged or committed.",
                        "isolated working-tree snapshot failed");
    auto markers = handover::conflict_marker_files_between(checkout, baseline, *snapshot);
    if (!markers) return std::unexpected(markers.error());
    if (!markers->empty()) {
        GitOpError e = GitOpError::make(GitErrorKind::MergeConflict,
                                        "The commit still contains newly added conflict markers. Resolve them before "
                                        "committing.",
                                        "isolated working-tree diff found leftover conflict markers");
        e.files = std::move(*markers);
        return std::unexpected(std::move(e));
    }
    if (!parent) {
        git::recover_interrupted_intents(kRootCommitIntent, checkout, recover_interrupted_root_commit);
        return commit_root(checkout, *snapshot, message);
    }
    auto read_branch = git::read_checked_out_branch(checkout);
    if (!read_branch) return git::refuse_unanswered(read_branch.error());
    auto const& branch = *read_branch;
    if (!branch)
        return op_error(GitErrorKind::DetachedHead, "Switch to a branch before committing. Nothing was committed or merged.");
    auto result = handover::commit_handover_checkpoint_inner(
        checkout, handover::CheckpointExpectation{*branch, *parent, *index, *snapshot, message, true});
    if (!result) return result;
    result->message = fmt::format("Committed on \"{}\". Nothing was merged.", *branch);
    return result;
}

}  // namespace ravel::git_write
