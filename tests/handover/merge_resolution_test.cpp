/*
 * Drives preparing, inspecting and finalising a merge of `main` into `feature` against real git
 * repositories, where `feature` is checked out in a linked worktree. The fixture's `source_head`
 * and `base_head` stand for the reviewed commits, so a test changes what is expected by
 * reassigning them and changes what is found by running git. The usual path is prepare, resolve
 * and stage, read the state, then finalise with the tree id that was staged. Failures in the
 * middle of a call are produced by a hook after a ref move, by an interposed git command or by
 * killing a child process. The later tests take the other path, a one-parent commit that repairs
 * conflict markers already committed on the source branch.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "resolution_fixture.h"
#include "core/fs.h"
#include "handover/merge_resolution.h"
#include "handover/merge_resolution_state.h"
#include "support/git_interposer.h"
#include "support/git_scenarios.h"
#include "support/killed_instance.h"
#include "support/racing_user.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using git::GitErrorKind;
using handover::MergeResolutionPhase;
using handover::ResolutionExpectation;

// All three marker lines start at column one, as git writes them, so this text serves as an
// unresolved file whether it is left in the worktree, staged or committed.
constexpr char kMarked[] = "<<<<<<< ours\nsource\n=======\nmain\n>>>>>>> theirs\n";

// One worktree is taken through the phases in order: Conflicts, NeedsWork, ReadyToFinalize,
// CompletedByAgent. Each block starts from what the block before it left, so the steps cannot be
// reordered.
TEST_F(ResolutionRepo, AConflictIsResolvedInTheSourceWorktreeAndCommittedAsATwoParentMerge) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().message << " " << prepared.error().raw;
    EXPECT_EQ(prepared->phase, MergeResolutionPhase::Conflicts);
    EXPECT_EQ(prepared->conflicted_files, std::vector<std::string>{"c.txt"});
    EXPECT_EQ(prepared->merge_head, base_head);
    // The merge runs in the source worktree only; the branch being merged must stay where it was,
    // here and again after the commit.
    EXPECT_EQ(repo.git({"rev-parse", "main"}), base_head);

    // A second preparation leaves the merge in progress as it is.
    auto again = prepare();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, GitErrorKind::MergeConflict);
    EXPECT_TRUE(merge_head_exists());

    // Resolved in the file but not staged: still conflicted.
    source.write("c.txt", "resolved\n");
    EXPECT_EQ(state()->phase, MergeResolutionPhase::Conflicts);
    std::string const tree = resolve();
    // An untracked file is enough to hold back a fully staged resolution. The phase drops to
    // NeedsWork and names the file, and removing the file brings ReadyToFinalize back without
    // staging anything again.
    source.write("stray.txt", "x\n");
    auto stray = state();
    ASSERT_TRUE(stray);
    EXPECT_EQ(stray->phase, MergeResolutionPhase::NeedsWork);
    EXPECT_EQ(stray->dirty_files, std::vector<std::string>{"stray.txt"});
    std::filesystem::remove(source.path() / "stray.txt");
    auto ready = state();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->phase, MergeResolutionPhase::ReadyToFinalize);
    EXPECT_EQ(ready->resolution_tree_sha, tree);

    // The message is padded with spaces and a newline on purpose: the commit subject read back
    // below has to be the trimmed text.
    auto done = finalize(tree, "  Merge main into feature \n");
    ASSERT_TRUE(done) << done.error().message << " " << done.error().raw;
    EXPECT_EQ(done->phase, MergeResolutionPhase::CompletedByAgent);
    std::string const commit = source.git({"rev-parse", "feature"});
    EXPECT_EQ(done->source_head, commit);
    // `rev-list --parents` prints the commit followed by its parents in order, so this also fixes
    // the order: the reviewed source head is the first parent and the base the second.
    EXPECT_EQ(source.git({"rev-list", "--parents", "-n", "1", "feature"}),
              commit + " " + source_head + " " + base_head);
    EXPECT_EQ(source.git({"rev-parse", "feature^{tree}"}), tree);
    EXPECT_EQ(source.git({"log", "-1", "--format=%s", "feature"}), "Merge main into feature");
    EXPECT_FALSE(merge_head_exists());
    EXPECT_EQ(source.git({"status", "--porcelain"}), "");
    EXPECT_EQ(repo.git({"rev-parse", "main"}), base_head);
    // A linked worktree has its own HEAD under `.git/worktrees/<name>`. A lock file left there
    // would make later git commands that update HEAD fail.
    EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git/worktrees/source/HEAD.lock"));

    // Asked again: the state is the answer and nothing is written.
    auto repeated = finalize(tree);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->phase, MergeResolutionPhase::CompletedByAgent);
    EXPECT_EQ(source.git({"rev-parse", "feature"}), commit);
    EXPECT_EQ(merge_commits(), "1");
}

// The resolution concluded beside `git commit` on a twin (the same merge
// prepared, resolved and staged): both leave the same merge files, rerere's
// record included, and the user's next commit of an unrelated change finds
// no merge message to take, as after git's own.
TEST_F(ResolutionRepo, AConcludedResolutionLeavesWhatGitCommitLeaves) {
    // Twins make the same commits.
    ScopedEnv env;
    // A commit id covers both dates, so without fixed ones the twins would get different ids and
    // the comparisons of HEAD and of the reflogs could not hold. They have to be set before the
    // two layouts make their first commits.
    env.set("GIT_AUTHOR_DATE", "1700000000 +0000").set("GIT_COMMITTER_DATE", "1700000000 +0000");
    struct Case {
        char const* name;
        std::vector<std::string> config;  // key=value in the repository
    };
    std::vector<Case> const cases = {
        {"plain", {}},
        {"rerere on", {"rerere.enabled=true"}},
    };
    // Each case builds a fresh pair of repositories, numbered by index, so no rerere record or
    // setting is carried from one case to the next.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        ResolutionLayout plain(dir / ("plain-" + std::to_string(i)));
        ResolutionLayout ours(dir / ("ours-" + std::to_string(i)));
        for (auto const& setting : c.config) {
            // Splits at the first equals sign: "rerere.enabled=true" gives the key
            // "rerere.enabled" and the value "true".
            auto const eq = setting.find('=');
            for (auto* l : {&plain, &ours}) l->repo.git({"config", setting.substr(0, eq), setting.substr(eq + 1)});
        }
        ResolutionExpectation const expected{"feature", ours.source_head, "main", ours.base_head};
        // The plain twin is merged by git directly. The conflict makes git exit with a nonzero
        // code, which is the wanted outcome here, hence `try_git`.
        EXPECT_NE(plain.source.try_git({"merge", "--no-ff", "--no-commit", plain.base_head}).code, 0);
        ASSERT_TRUE(handover::prepare_merge_resolution_inner(ours.source.path(), expected));
        for (auto* l : {&plain, &ours}) {
            l->source.write("c.txt", "resolved\n");
            l->source.git({"add", "c.txt"});
        }
        // Compared once before concluding as well, so that a difference found afterwards can only
        // come from the way the merge was concluded.
        EXPECT_EQ(merge_files(plain.repo, plain.source), merge_files(ours.repo, ours.source));

        plain.source.git({"commit", "-q", "-m", "Merge main into feature"});
        auto done = handover::finalize_merge_resolution_inner(ours.source.path(), expected, ours.source.git({"write-tree"}),
                                                              "Merge main into feature");
        ASSERT_TRUE(done) << done.error().message << " " << done.error().raw;
        // Taken from the plain twin after its commit, this is the reference for the other one. The
        // check of MERGE_HEAD makes sure git really did conclude its merge, so that the comparison
        // is not between two merges still in progress.
        auto const left = merge_files(plain.repo, plain.source);
        EXPECT_EQ(left.at("MERGE_HEAD"), "(none)");
        EXPECT_EQ(merge_files(ours.repo, ours.source), left);
        // git commit's reflog entry "commit (merge): <subject>", in HEAD's and the branch's reflog.
        EXPECT_EQ(source_reflogs(ours.source), source_reflogs(plain.source));
        // The very commit git makes, and nothing left to commit.
        EXPECT_EQ(ours.source.git({"rev-parse", "HEAD"}), plain.source.git({"rev-parse", "HEAD"}));
        EXPECT_EQ(ours.source.git({"status", "--porcelain=v2", "--branch"}),
                  plain.source.git({"status", "--porcelain=v2", "--branch"}));

        std::vector<GitOutcome> next;
        // The order of this loop matters: `next[0]` is the outcome in the plain twin and `next[1]`
        // the one in the twin finalised by the code under test.
        for (auto* l : {&plain, &ours}) {
            l->source.write("d.txt", "unrelated\n");
            l->source.git({"add", "d.txt"});
            // With `--no-edit` and no message given, git would take a leftover MERGE_MSG as the
            // commit message. The commit failing for want of a message therefore shows that none
            // was left behind.
            next.push_back(l->source.try_git({"commit", "--no-edit"}));
        }
        EXPECT_NE(next[0].code, 0);
        EXPECT_NE(next[0].err.find("Aborting commit due to empty commit message."), std::string::npos) << next[0].err;
        EXPECT_EQ(next[1].code, next[0].code);
        EXPECT_EQ(next[1].err, next[0].err);
    }
}

// Each row breaks one precondition and the loop then puts both checkouts back, so a refusal can be
// laid to that row alone. The expectation keeps naming the original heads, which is why a new
// commit on either branch counts as a move.
TEST_F(ResolutionRepo, PreparationRefusesBeforeMergingAnything) {
    struct Case {
        char const* name;
        std::function<void()> arrange;
        GitErrorKind kind;
        std::string message;
        std::vector<std::string> files;
        // The default lets the rows about files and heads leave the branch out. Only the last row
        // replaces it, with a single space, which must be refused just like a missing name.
        std::string base_branch = "main";
    };
    std::vector<Case> const cases = {
        {"untracked file", [&] { source.write("new.txt", "n\n"); }, GitErrorKind::DirtyTree,
         "The source worktree changed before conflict resolution began.", {"new.txt"}},
        {"base moved after review", [&] { repo.git({"commit", "-q", "--allow-empty", "-m", "later"}); },
         GitErrorKind::BranchMismatch, "The base branch changed before conflict resolution began.", {}},
        {"source moved after review", [&] { source.git({"commit", "-q", "--allow-empty", "-m", "later"}); },
         GitErrorKind::BranchMismatch, "The source branch changed before conflict resolution began.", {}},
        {"empty base name", [] {}, GitErrorKind::InvalidName, "Both the source and base branch names are required.",
         {}, " "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambdas hold references to the fixture and run here, not when the table is built;
        // otherwise all the disturbances would be in place before the first case.
        c.arrange();
        auto r = handover::prepare_merge_resolution_inner(source.path(),
                                                          {"feature", source_head, c.base_branch, base_head});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().files, c.files);
        EXPECT_FALSE(merge_head_exists());
        // The hard reset takes back a commit made by the case, but leaves untracked files alone,
        // so `clean` is needed too. A surviving `new.txt` would turn the next case into a
        // DirtyTree refusal.
        source.git({"reset", "-q", "--hard", source_head});
        source.git({"clean", "-fdq"});
        repo.git({"reset", "-q", "--hard", base_head});
    }

    // A reviewed source head that itself carries markers goes to repair first.
    source.write("m.txt", kMarked);
    std::string const marked = source.commit_all("half resolved");
    // `marked` is passed as the source head, so branch and expectation agree and the refusal
    // cannot be a BranchMismatch. What is left to object to is the content of `m.txt`, which the
    // error names.
    auto r = handover::prepare_merge_resolution_inner(source.path(), {"feature", marked, "main", base_head});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(r.error().files, std::vector<std::string>{"m.txt"});
    EXPECT_FALSE(merge_head_exists());
}

// git status fails on this setting while the other reads still work: the
// checkout is then not known to be clean, so nothing is merged or reported
// as settled.
TEST_F(ResolutionRepo, AnUnreadableStatusIsNeverACleanCheckout) {
    // There really is something uncommitted, so reading a failed status as an empty list would
    // wrongly let the merge start.
    source.write("new.txt", "n\n");
    source.git({"config", "status.showUntrackedFiles", "bogus"});
    auto prepared = prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message, "Git could not read the checkout's uncommitted files. Nothing was changed.");
    EXPECT_FALSE(merge_head_exists());

    base_head = fork;  // a base the source contains: settled only when clean
    auto settled = state();
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().kind, GitErrorKind::Unknown);
}

TEST_F(ResolutionRepo, ACleanBaseIsStagedAndAContainedBaseIsNotMergedAgain) {
    // main without the conflicting change merges cleanly.
    repo.git({"reset", "-q", "--hard", fork});
    repo.write("b.txt", "main\n");
    base_head = repo.commit_all("clean base");
    auto staged = prepare();
    ASSERT_TRUE(staged) << staged.error().raw;
    EXPECT_EQ(staged->phase, MergeResolutionPhase::ReadyToFinalize);
    // A merge without conflicts also stops before the commit: the result is only staged, its tree
    // id is reported for finalising, and HEAD stays at the reviewed source head.
    EXPECT_EQ(staged->resolution_tree_sha, source.git({"write-tree"}));
    EXPECT_EQ(source.git({"rev-parse", "HEAD"}), source_head);
    // Ends the staged merge so that the second half starts from a clean checkout with no
    // MERGE_HEAD.
    source.git({"merge", "--abort"});

    // A base the source already contains.
    base_head = fork;
    // Main is moved back together with `base_head`; if the two differed, the request would be
    // refused as a base that moved instead of being answered as already integrated.
    repo.git({"reset", "-q", "--hard", fork});
    auto contained = prepare();
    ASSERT_TRUE(contained);
    EXPECT_EQ(contained->phase, MergeResolutionPhase::AlreadyIntegrated);
    EXPECT_FALSE(merge_head_exists());
    // Containing the base is not enough to be settled. With an uncommitted edit the same heads
    // give NeedsWork.
    source.write("a.txt", "edited\n");
    EXPECT_EQ(state()->phase, MergeResolutionPhase::NeedsWork);
}

// git refuses or breaks off the merge without leaving a conflict: a merge it
// left behind is aborted, and an abort that fails too is said so.
TEST_F(ResolutionRepo, AMergeThatFailsWithoutConflictsIsUndone) {
    // A base that merges cleanly is needed here, because a conflict would be an ordinary result of
    // preparing and not a failure.
    repo.git({"reset", "-q", "--hard", fork});
    repo.write("b.txt", "main\n");
    base_head = repo.commit_all("clean base");
    std::string const merge = "merge --no-ff --no-commit";
    // Runs the real merge with its output discarded, then reports failure. Git has staged
    // everything and written MERGE_HEAD by then, which is the state that has to be aborted.
    std::string const breaks_off = "\"$real\" \"$@\" >/dev/null 2>&1; echo broke >&2; exit 1";
    struct Case {
        char const* name;
        std::vector<test::GitInterposer::Step> steps;
        std::string message;
        std::string raw;
        // True only when the abort is made to fail as well; the merge is then still there and the
        // error has to carry both causes, "merge: broke; abort: nope".
        bool merge_left;
    };
    std::vector<Case> const cases = {
        {"refused", {{merge, "echo refused >&2; exit 1", ""}},
         "Git could not prepare the base merge in the source worktree. The base branch was not changed.", "refused",
         false},
        {"broken off after staging", {{merge, breaks_off, ""}},
         "Git could not prepare the base merge in the source worktree. The base branch was not changed.", "broke",
         false},
        {"abort failed too", {{merge, breaks_off, ""}, {"merge --abort", "echo nope >&2; exit 1", ""}},
         "The source merge failed and Git could not restore the worktree. The base branch was not changed.",
         "merge: broke; abort: nope", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the inner block so that the result outlives the interposer. The checks
        // and the cleanup after the block then talk to git without the scripted failures.
        std::expected<handover::MergeResolutionState, git::GitOpError> r;
        {
            test::GitInterposer interposer(dir / "interposer" / c.name, c.steps);
            r = prepare();
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, GitErrorKind::Unknown);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().raw, c.raw);
        EXPECT_EQ(merge_head_exists(), c.merge_left);
        EXPECT_EQ(source.git({"rev-parse", "HEAD"}), source_head);
        if (!c.merge_left) {
            EXPECT_EQ(source.git({"status", "--porcelain"}), "");
        }
        // In the first two cases there is no merge left to abort and git reports an error, so the
        // outcome is ignored. The third case needs it before the next use of the worktree.
        source.try_git({"merge", "--abort"});
    }
}

TEST_F(ResolutionRepo, TheStateRefusesACheckoutThatLeftTheReviewedMerge) {
    // An agent that merged the base itself and committed.
    source.try_git({"merge", "-q", "main"});
    source.write("c.txt", "agent\n");
    source.commit_all("agent merge");
    auto agent = state();
    ASSERT_TRUE(agent) << agent.error().raw;
    // The head is no longer the reviewed one, yet this is accepted because the new head contains
    // the base and the checkout is clean.
    EXPECT_EQ(agent->phase, MergeResolutionPhase::CompletedByAgent);
    EXPECT_EQ(agent->source_head, source.git({"rev-parse", "HEAD"}));
    source.git({"reset", "-q", "--hard", source_head});

    struct Case {
        char const* name;
        std::function<void()> arrange;
        GitErrorKind kind;
        std::string message;
    };
    std::vector<Case> const cases = {
        {"head moved during the merge", [&] { source.git({"update-ref", "refs/heads/feature", fork}); },
         GitErrorKind::BranchMismatch, "The source branch moved while its merge resolution was in progress."},
        {"another base merged",
         [&] {
             // Builds a second branch from `fork` in the main checkout and returns to main, so the
             // reviewed base stays in place. The prepared merge is then swapped for a merge of
             // `other`: the source head still matches and only MERGE_HEAD differs.
             repo.git({"branch", "other", fork});
             repo.git({"checkout", "-q", "other"});
             repo.write("o.txt", "o\n");
             repo.commit_all("other");
             repo.git({"checkout", "-q", "main"});
             source.git({"merge", "--abort"});
             source.try_git({"merge", "--no-commit", "--no-ff", "other"});
         },
         GitErrorKind::BranchMismatch, "A different base commit is being merged in this source worktree."},
        {"detached", [&] { source.git({"update-ref", "--no-deref", "HEAD", source_head}); },
         GitErrorKind::DetachedHead, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks out the branch before resetting, so that the reset moves `feature` and not a
        // detached HEAD. The reset then brings back the reviewed commit after the case that moved
        // the branch to `fork`.
        source.git({"checkout", "-q", "feature"});
        source.git({"reset", "-q", "--hard", source_head});
        // The disturbance must hit a merge in progress, so a successful preparation comes first in
        // each round.
        ASSERT_TRUE(prepare());
        c.arrange();
        auto r = state();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message);
        }
        source.try_git({"merge", "--abort"});
    }
}

// A refused expectation keeps nothing of what it had read: the long branch
// names (beyond the inline buffer of a string) are freed, as a leak check
// sees.
TEST_F(ResolutionRepo, AnExpectationWithAnIncompleteHeadIsRefusedByEitherFinalisation) {
    std::string const long_name(4096, 'b');
    struct Case {
        char const* what;
        // The members are, in order, source branch, source head, base branch and base head. Each
        // row shortens one head to "abc" and leaves the other complete, so the message shows which
        // one was checked.
        ResolutionExpectation expected;
        std::string message;
    } const cases[] = {
        {"short source head", {long_name, "abc", long_name, base_head},
         "The expected source HEAD is not a complete Git commit ID."},
        {"short base head", {long_name, source_head, long_name, "abc"},
         "The expected base HEAD is not a complete Git commit ID."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // `fork` is a commit id standing in the place of the tree. That does not matter here,
        // because the incomplete head is what both calls have to report.
        auto merge = handover::finalize_merge_resolution_inner(source.path(), c.expected, fork, "Merge");
        ASSERT_FALSE(merge);
        EXPECT_EQ(merge.error().kind, GitErrorKind::InvalidName);
        EXPECT_EQ(merge.error().message, c.message);
        auto repair = handover::finalize_source_repair_inner(source.path(), c.expected, fork, "Repair");
        ASSERT_FALSE(repair);
        EXPECT_EQ(repair.error().kind, GitErrorKind::InvalidName);
        EXPECT_EQ(repair.error().message, c.message);
    }
    EXPECT_EQ(source.git({"rev-parse", "feature"}), source_head);
}

TEST_F(ResolutionRepo, FinalisationRefusesAResolutionThatIsNotTheReviewedOne) {
    ASSERT_TRUE(prepare());
    std::string const tree = resolve();
    // Tried while the resolution is otherwise ready, so the message made only of whitespace is the
    // sole reason for refusing.
    auto blank = finalize(tree, " \n ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, GitErrorKind::InvalidName);
    EXPECT_EQ(blank.error().message, "A merge resolution message is required.");

    // One more staged change after review.
    source.write("c.txt", "resolved again\n");
    source.git({"add", "c.txt"});
    // `tree` is the id from before the last `git add`. The phase is still ReadyToFinalize, so it
    // is the comparison of the tree ids that refuses, and the raw text shows both of them.
    auto changed = finalize(tree);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(changed.error().raw, "phase=ReadyToFinalize, expected tree " + tree + ", found Some(\"" +
                                       source.git({"write-tree"}) + "\")");

    // A staged file that still holds markers.
    source.write("c.txt", kMarked);
    source.git({"add", "c.txt"});
    // For git the file counts as resolved once it is staged, whatever it contains. The tree id is
    // out of date here too, so the file list in the error is what shows that the markers were
    // found.
    auto marked = finalize(tree);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().files, std::vector<std::string>{"c.txt"});
    // Checked once after all three refusals: the branch is unmoved, the merge is still active and
    // no merge commit exists.
    EXPECT_EQ(source.git({"rev-parse", "feature"}), source_head);
    EXPECT_TRUE(merge_head_exists());
    EXPECT_EQ(merge_commits(), "0");
}

// The branch move goes through; what happens right after it spoils the
// result, and the branch and the merge state (every file of it, byte for
// byte, rerere's MERGE_RR with them) are put back.
TEST_F(ResolutionRepo, AFailedFinalProofRestoresTheBranchAndTheActiveMerge) {
    // With rerere on, git keeps a MERGE_RR file during a conflicted merge, which adds one more
    // file that the restore has to bring back.
    repo.git({"config", "rerere.enabled", "true"});
    struct Case {
        char const* name;
        std::string action;
        std::string message;
        // Compared as a prefix only, since the raw text may go on with further detail after the
        // part fixed here.
        std::string raw_start;
        std::optional<std::string> merge_head;  // what MERGE_HEAD holds after; none: as before
    };
    std::vector<Case> const cases = {
        {"file changed after the commit", "echo late > '" + (source.path() / "late.txt").string() + "'",
         "The merge resolution did not pass its final proof, so the source branch and active merge were restored. "
         "The base branch was not changed.",
         "final phase NeedsWork; rollback: ok; restore: ok", std::nullopt},
        {"MERGE_HEAD replaced", "echo " + fork + " > '" + (repo.path() / ".git/worktrees/source/MERGE_HEAD").string() + "'",
         "The completed merge metadata could not be cleared, so the source branch was restored. The base branch "
         "was not changed.",
         "The active merge changed before it could be finalized. (expected MERGE_HEAD " + base_head, fork + "\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "hook-ran");
        ASSERT_TRUE(prepare());
        std::string const tree = resolve();
        // The snapshot is taken after staging and before finalising, so it is exactly the state a
        // rollback has to return to.
        auto merge_state = merge_files(repo, source);
        ASSERT_NE(merge_state.at("MERGE_MSG"), "(none)");
        ASSERT_NE(merge_state.at("MERGE_RR"), "(none)");
        // The replaced MERGE_HEAD belongs to whoever wrote it. The rollback must leave that value,
        // here `fork`, and not write `base_head` over it, so the expected snapshot is adjusted.
        if (c.merge_head) merge_state["MERGE_HEAD"] = *c.merge_head;
        // Installed only after preparing and resolving, so that it is the branch move inside
        // `finalize` that sets it off.
        once_after_ref_move(c.action);
        auto r = finalize(tree);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, GitErrorKind::Unknown);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_TRUE(r.error().raw.starts_with(c.raw_start)) << r.error().raw;
        EXPECT_EQ(source.git({"rev-parse", "feature"}), source_head);
        EXPECT_EQ(merge_files(repo, source), merge_state);
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git/worktrees/source/HEAD.lock"));
        // The hook goes before the abort, so cleaning up does not run it. The extra file goes too,
        // since the next preparation refuses a checkout with untracked files.
        std::filesystem::remove(repo.path() / ".git/hooks/reference-transaction");
        std::filesystem::remove(source.path() / "late.txt");
        source.try_git({"merge", "--abort"});
    }
    // After the proof failure the resolution is there again to be finalised.
    ASSERT_TRUE(prepare());
    std::string const tree = resolve();
    ASSERT_TRUE(finalize(tree));
    // Exactly one, although two earlier attempts had already moved the branch to their commits:
    // those moves were taken back, so their commits are not on the branch.
    EXPECT_EQ(merge_commits(), "1");
}

// Another writer moves the source branch right before one of the two
// compare-and-swap moves: the move forward is refused with nothing changed,
// and a refused move back is reported without touching the other writer's
// branch or writing MERGE_HEAD over its state.
TEST_F(ResolutionRepo, ABranchMovedByAnotherWriterIsNeverOverwritten) {
    // The move to the resolution's commit writes its reflog entry; the move back does not.
    std::string const forward = "update-ref -m commit (merge): ";
    // The forward move has `-m` right after `update-ref`, so this text does not match it. The two
    // patterns therefore pick out the two moves separately.
    std::string const move = "update-ref refs/heads/feature";
    // Moves the branch to `fork`, which is neither the reviewed head nor the new commit. A
    // compare-and-swap in either direction then finds a value it did not expect.
    std::string const elsewhere = user_git(source.path(), "update-ref refs/heads/feature " + fork);
    // An untracked file that appears after the forward move makes the final proof fail, which is
    // the only way to reach the move back.
    std::string const late = "echo late > '" + (source.path() / "late.txt").string() + "'";
    struct Case {
        char const* name;
        std::vector<test::GitInterposer::Step> steps;
        GitErrorKind kind;
        std::string message;
        std::string raw_part;
    };
    // A step's first script runs ahead of the matched git command and its second one after it. In
    // the first row the branch is already at `fork` when the forward move runs. In the second,
    // `late` forces a rollback that meets `fork`. In the third the rollback succeeds, "rollback:
    // ok", and the branch leaves again before the merge metadata is restored, so the restore is
    // what gets refused.
    std::vector<Case> const cases = {
        {"moved before the commit lands", {{forward, elsewhere, ""}}, GitErrorKind::BranchMismatch,
         "The source branch moved while the verified resolution was being finalized.", ""},
        {"moved before the branch is put back", {{forward, "", late}, {move, elsewhere, ""}}, GitErrorKind::Unknown,
         "The merge resolution did not pass its final proof and could not be fully restored. The base branch was "
         "not changed.",
         "; restore: couldn't relock checkout for merge recovery: The source ref rollback failed; merge metadata "
         "was not restored. ("},
        {"moved right after the branch is put back",
         {{forward, "", late}, {move, "", elsewhere}},
         GitErrorKind::Unknown,
         "The merge resolution did not pass its final proof and could not be fully restored. The base branch was "
         "not changed.",
         "; rollback: ok; restore: checkout identity changed; merge metadata was not restored"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(prepare());
        std::string const tree = resolve();
        auto const scratch = dir / "interposer" / c.name;
        std::expected<handover::MergeResolutionState, git::GitOpError> r;
        {
            test::GitInterposer interposer(scratch, c.steps);
            r = finalize(tree);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_NE(r.error().raw.find(c.raw_part), std::string::npos) << r.error().raw;
        // Steps are numbered from zero, so for two steps this looks for "step-1". It guards
        // against a case passing although its last intervention did not take place.
        EXPECT_TRUE(std::filesystem::exists(scratch / ("step-" + std::to_string(c.steps.size() - 1))));
        // The other writer's value stands; no resolution commit is referenced.
        EXPECT_EQ(source.git({"rev-parse", "feature"}), fork);
        EXPECT_EQ(merge_commits(), "0");
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git/worktrees/source/HEAD.lock"));
        if (c.kind == GitErrorKind::BranchMismatch) {
            // Refused before anything moved: the merge and its index are as reviewed.
            EXPECT_TRUE(merge_head_exists());
            EXPECT_EQ(source.git({"write-tree"}), tree);
        }
        // Abort first, then move the branch from `fork` back to the reviewed head, then delete
        // `late.txt`. The next round's preparation refuses if the branch or the checkout differs
        // from what was reviewed.
        source.try_git({"merge", "--abort"});
        source.git({"reset", "-q", "--hard", source_head});
        source.git({"clean", "-fdq"});
    }
}

// The instance that finalises until the hook kills it right after its
// branch move. Skipped unless started by the test below.
TEST(MergeResolutionKilledInstance, FinalisesUntilKilled) {
    char const* checkout = std::getenv("RAVEL_RESOLUTION_CHILD_CHECKOUT");
    if (!checkout) GTEST_SKIP() << "started only by the killed-instance test";
    ::setenv("RAVEL_TEST_VICTIM", std::to_string(::getpid()).c_str(), 1);
    ResolutionExpectation const e{"feature", std::getenv("RAVEL_RESOLUTION_CHILD_SOURCE"), "main",
                                  std::getenv("RAVEL_RESOLUTION_CHILD_BASE")};
    (void)handover::finalize_merge_resolution_inner(checkout, e, std::getenv("RAVEL_RESOLUTION_CHILD_TREE"),
                                                    "Merge main into feature");
    // Reached only if finalising returned, which means that the kill did not happen; the child
    // then fails instead of passing quietly.
    FAIL() << "the hook did not stop this instance";
}

TEST_F(ResolutionRepo, AKillAfterTheBranchMoveIsFinishedByTheRepeatedRequestWithOneCommit) {
    ASSERT_TRUE(prepare());
    std::string const tree = resolve();
    // SIGKILL cannot be caught, so neither destructors nor a rollback run in the child. What stays
    // behind is the moved branch together with the active merge. The variable is left for the
    // hook's shell to expand, since the pid is not known yet.
    once_after_ref_move("kill -9 \"$RAVEL_TEST_VICTIM\"");
    // A fatal assertion inside the helper only returns from the helper, so this wrapper is needed
    // to stop the test as well.
    ASSERT_NO_FATAL_FAILURE(finalise_until_killed(*this, tree));

    std::string const moved = source.git({"rev-parse", "feature"});
    // Shows that the kill came after the branch move. Before it, the repeated request would be an
    // ordinary first attempt and prove nothing about recovery.
    ASSERT_NE(moved, source_head);
    EXPECT_TRUE(merge_head_exists());
    // The same request recognises the commit already on the branch, so all that remains is to
    // clear the merge state. `feature` keeps the value of `moved` and no second commit is made.
    auto finished = finalize(tree);
    ASSERT_TRUE(finished) << finished.error().message << " " << finished.error().raw;
    EXPECT_EQ(finished->phase, MergeResolutionPhase::CompletedByAgent);
    EXPECT_EQ(source.git({"rev-parse", "feature"}), moved);
    EXPECT_FALSE(merge_head_exists());
    EXPECT_EQ(merge_commits(), "1");

    // A different message is not the interrupted attempt: refused, nothing changed.
    ASSERT_TRUE(handover::restore_exact_merge_head(repo.path() / ".git/worktrees/source/MERGE_HEAD", base_head));
    auto other = finalize(tree, "another message");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, GitErrorKind::BranchMismatch);
    EXPECT_EQ(source.git({"rev-parse", "feature"}), moved);
    EXPECT_TRUE(merge_head_exists());
}

// The reviewed source head carries committed conflict markers; the repair is
// staged and committed on it.
struct SourceRepair : ResolutionRepo {
    void SetUp() override {
        ResolutionRepo::SetUp();
        source.write("m.txt", kMarked);
        // Reassigning `source_head` makes the marked commit the reviewed one. Otherwise the branch
        // would look as if it had moved since the review.
        source_head = source.commit_all("half resolved");
    }
    // Stages the corrected file and returns the tree id of the whole index, which is what a caller
    // has to approve. Equal contents give an equal id, so staging the same repair twice yields the
    // same tree.
    std::string stage_repair() const {
        source.write("m.txt", "repaired\n");
        source.git({"add", "m.txt"});
        return source.git({"write-tree"});
    }
    auto repair(std::string const& tree, std::string const& message = "Repair markers") const {
        return handover::finalize_source_repair_inner(source.path(), expected(), tree, message);
    }
};

TEST_F(SourceRepair, AStagedRepairIsCommittedOnTheReviewedHeadOnce) {
    auto marked = state();
    ASSERT_TRUE(marked) << marked.error().raw;
    // The checkout is clean and at the reviewed head, so it is the committed markers that ask for
    // work. Once the fix is staged the phase becomes ReadyToRepair and not ReadyToFinalize, as no
    // merge is active.
    EXPECT_EQ(marked->phase, MergeResolutionPhase::NeedsWork);
    std::string const tree = stage_repair();
    auto ready = state();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->phase, MergeResolutionPhase::ReadyToRepair);
    EXPECT_EQ(ready->resolution_tree_sha, tree);

    auto repaired = repair(tree);
    ASSERT_TRUE(repaired) << repaired.error().message << " " << repaired.error().raw;
    std::string const commit = source.git({"rev-parse", "feature"});
    EXPECT_EQ(repaired->source_head, commit);
    EXPECT_EQ(repaired->previous_source_head, source_head);
    // One parent only: the repair is an ordinary commit on the reviewed head, and the base has
    // still to be merged afterwards.
    EXPECT_EQ(source.git({"rev-list", "--parents", "-n", "1", "feature"}), commit + " " + source_head);
    EXPECT_EQ(source.git({"rev-parse", "feature^{tree}"}), tree);
    // `source_head` is left at the old value on purpose. The state is judged against the reviewed
    // head and recognises the new commit as its repair.
    EXPECT_EQ(state()->phase, MergeResolutionPhase::SourceRepaired);
    EXPECT_EQ(repo.git({"rev-parse", "main"}), base_head);

    // Asked again: refused, no second commit.
    auto again = repair(tree);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(again.error().raw, "phase=SourceRepaired, expected tree " + tree + ", found None");
    EXPECT_EQ(source.git({"rev-parse", "feature"}), commit);
}

// An agent's own merge of the base committed with markers: the repaired head
// contains the base, which the final proof accepts.
TEST_F(SourceRepair, ARepairOfAnAgentsOwnMergeOfTheBaseStands) {
    // Drops the commit with markers made in `SetUp`, so that the agent's merge is the only place
    // where markers occur.
    source.git({"reset", "-q", "--hard", "HEAD~1"});
    source.try_git({"merge", "-q", "main"});
    source.write("c.txt", kMarked);
    source_head = source.commit_all("agent merge with markers");
    // Staged by hand because the markers are in `c.txt` here, while `stage_repair` rewrites
    // `m.txt`.
    std::string const tree = [&] {
        source.write("c.txt", "repaired\n");
        source.git({"add", "c.txt"});
        return source.git({"write-tree"});
    }();
    // The head already contains the base, but its markers come first: it is offered for repair and
    // not reported as completed.
    ASSERT_EQ(state()->phase, MergeResolutionPhase::ReadyToRepair);
    auto repaired = repair(tree);
    ASSERT_TRUE(repaired) << repaired.error().message << " " << repaired.error().raw;
    EXPECT_EQ(source.git({"rev-parse", "feature~1"}), source_head);
    // Here the phase after the repair is CompletedByAgent and not SourceRepaired, because the
    // repaired head contains the base and no merge is left to do.
    EXPECT_EQ(state()->phase, MergeResolutionPhase::CompletedByAgent);
}

TEST_F(SourceRepair, ARepairThatIsNotTheReviewedOneOrFailsItsProofLeavesTheBranch) {
    std::string const tree = stage_repair();
    auto blank = repair(tree, "   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "A source repair message is required.");
    // Git itself would accept a unique abbreviation of 12 characters; the request must carry the
    // complete id.
    auto short_head = handover::finalize_source_repair_inner(
        source.path(), {"feature", source_head.substr(0, 12), "main", base_head}, tree, "Repair");
    ASSERT_FALSE(short_head);
    EXPECT_EQ(short_head.error().kind, GitErrorKind::InvalidName);

    source.write("m.txt", "repaired twice\n");
    source.git({"add", "m.txt"});
    // `tree` is the approved repair, while the index now holds "repaired twice". The commit would
    // contain something that was not approved, so it is refused.
    auto changed = repair(tree);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(changed.error().message, "The staged source-marker repair changed before it could be finalized.");

    // Puts the first repair's content back in the index, so the next failure comes from the hook
    // and not from a tree that differs.
    std::string const again = stage_repair();
    once_after_ref_move("echo late > '" + (source.path() / "late.txt").string() + "'");
    auto spoiled = repair(again);
    ASSERT_FALSE(spoiled);
    EXPECT_EQ(spoiled.error().message,
              "The source repair did not pass its final proof, so the source branch was restored. The staged repair "
              "remains available; the base branch was not changed.");
    EXPECT_NE(spoiled.error().raw.find("dirty=[\"late.txt\"]"), std::string::npos) << spoiled.error().raw;
    EXPECT_EQ(source.git({"rev-parse", "feature"}), source_head);
    // Only the branch is rolled back. The index still holds the repair, so it can be finalised
    // again without being staged anew.
    EXPECT_EQ(source.git({"write-tree"}), again);
}

TEST_F(SourceRepair, ABranchMovedByAnotherWriterIsNeverOverwritten) {
    // Both the forward move and the move back of a repair match this text. Where a case has two
    // steps, their order decides which move each one meets.
    std::string const move = "update-ref refs/heads/feature";
    std::string const elsewhere = user_git(source.path(), "update-ref refs/heads/feature " + fork);
    std::string const late = "echo late > '" + (source.path() / "late.txt").string() + "'";
    struct Case {
        char const* name;
        std::vector<test::GitInterposer::Step> steps;
        GitErrorKind kind;
        std::string message;
        std::string raw_part;
    };
    std::vector<Case> const cases = {
        {"moved before the repair lands", {{move, elsewhere, ""}}, GitErrorKind::BranchMismatch,
         "The source branch moved while its verified marker repair was being finalized.", ""},
        {"moved before the branch is put back", {{move, "", late}, {move, elsewhere, ""}}, GitErrorKind::Unknown,
         "The source repair commit did not pass its final proof and its branch ref could not be restored. The base "
         "branch was not changed.",
         "dirty=[\"late.txt\"]; rollback: "},
    };
    // The repair is staged anew in each round, since the hard reset at the end of the round before
    // threw it away.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const tree = stage_repair();
        auto const scratch = dir / "interposer" / c.name;
        std::expected<handover::SourceRepairResult, git::GitOpError> r;
        {
            test::GitInterposer interposer(scratch, c.steps);
            r = repair(tree);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_NE(r.error().raw.find(c.raw_part), std::string::npos) << r.error().raw;
        EXPECT_EQ(source.git({"rev-parse", "feature"}), fork);
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git/worktrees/source/HEAD.lock"));
        source.git({"reset", "-q", "--hard", source_head});
        source.git({"clean", "-fdq"});
    }
}

// The answer names the source branch as the request gave it.
TEST_F(SourceRepair, TheAnswerCarriesTheRequestsBranchAndTheNormalisedHeads) {
    std::string const tree = stage_repair();
    std::string upper = source_head;
    // The cast to `unsigned char` is needed because `std::toupper` is undefined for negative
    // values other than EOF, which a plain `char` may hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The padded branch name and the upper-case id still have to match the repository. In the
    // answer the name keeps its spaces, while the id comes back in the lower-case form git prints.
    auto repaired = handover::finalize_source_repair_inner(source.path(), {" feature ", upper, "main", base_head},
                                                           tree, "Repair markers");
    ASSERT_TRUE(repaired) << repaired.error().message << " " << repaired.error().raw;
    auto const written = json::Writer<handover::SourceRepairResult>::write(*repaired);
    // `ordered_json` keeps the keys in the order they are given, so comparing the dumped text
    // checks the order of the fields as well as their names and values.
    EXPECT_EQ(written.dump(), nlohmann::ordered_json({{"sourceBranch", " feature "},
                                                      {"sourceHead", source.git({"rev-parse", "feature"})},
                                                      {"previousSourceHead", source_head},
                                                      {"baseHead", base_head},
                                                      {"resolutionTreeSha", tree}})
                                  .dump());
}


}  // namespace
}  // namespace ravel::test
