/*
 * Drives rebase, cherry-pick and revert on real repositories, each through a preview followed by a
 * call that executes it. The execution takes the preview back and refuses it if the branch, HEAD
 * or the kind of operation no longer fits. Some tests go further and change the repository while
 * git is running, through hooks or through commands run just before a chosen git call. They then
 * check refs, reflogs and the paused state left behind, because an error by itself does not show
 * that no branch was moved.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "expert_fixture.h"
#include "git_expert/history.h"
#include "git_expert/sequencer.h"
#include "support/git_interposer.h"
#include "support/racing_user.h"

namespace ravel::git_expert {
namespace {

using test::error_of;

struct HistoryTest : test::ExpertFixture {
    // The id is read at the time of the call, so the target goes stale as soon as the branch
    // moves.
    ExpertRefTarget branch(std::string const& name) {
        return {ExpertRefKind::LocalBranch, name, repo.git({"rev-parse", name})};
    }
    /// feature with two commits on files main does not touch; main moved on.
    void feature_behind_main() {
        repo.git({"switch", "-q", "-c", "feature"});
        repo.write("f1.txt", "1\n");
        repo.commit_all("feature one");
        repo.write("f2.txt", "2\n");
        repo.commit_all("feature two");
        repo.git({"switch", "-q", "main"});
        repo.write("m.txt", "m\n");
        repo.commit_all("main moved");
        // Ends on feature because a rebase preview describes the branch that is checked out; main
        // is passed as the target.
        repo.git({"switch", "-q", "feature"});
    }
};

TEST_F(HistoryTest, ARebaseStartsOnlyFromItsFullReviewedPreview) {
    feature_behind_main();
    auto preview = preview_git_rebase(path, branch("main"), 50);
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->branch, "feature");
    ASSERT_EQ(preview->commits.size(), 2u);
    // Commits are listed oldest first, the order in which a rebase replays them.
    EXPECT_EQ(preview->commits[0].subject, "feature one");
    EXPECT_FALSE(preview->commits_truncated);
    EXPECT_EQ(preview->files.size(), 2u);
    EXPECT_FALSE(preview->protected_branch);

    // A preview cut below the branch's length never matches the full one.
    auto cut = preview_git_rebase(path, branch("main"), 0);
    // A limit of 0 still lists one commit. The branch has two, so the list is marked as truncated.
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->commits.size(), 1u);
    EXPECT_TRUE(cut->commits_truncated);
    EXPECT_EQ(error_of(start_git_rebase(path, *cut, allow())).message,
              "The rebase preview changed after it was reviewed. Refresh Git and try again.");

    // The refused call above left the repository as it was, so the full preview is still good
    // here.
    auto started = start_git_rebase(path, *preview, allow());
    ASSERT_TRUE(started) << started.error().message << " " << started.error().raw;
    EXPECT_EQ(started->message, "Rebased branch 'feature' onto 'main'.");
    EXPECT_EQ(started->branch, "feature");
    // Two commits were replayed, so the one two steps back is the tip of main.
    EXPECT_EQ(repo.git({"rev-parse", "HEAD~2"}), repo.git({"rev-parse", "main"}));
    // The same preview cannot be used twice: the rebase gave feature a new tip.
    EXPECT_EQ(error_of(start_git_rebase(path, *preview, allow())).kind, GitErrorKind::StalePreview);
}

// The files of a commit keep the names git quotes in a plain listing (and
// those a trim would change); a rename names both.
TEST_F(HistoryTest, ACommitPreviewListsNamesGitWouldQuote) {
    // Committed by itself first, so that the move in the next commit has an old name to be matched
    // with.
    repo.write("old.txt", "o\n");
    repo.commit_all("base");
    repo.git({"mv", "old.txt", "new.txt"});
    // A tab, a double quote and a non-ASCII letter are what git quotes by default; the leading and
    // trailing spaces are what trimming would lose.
    std::vector<std::string> const names = {"tab\tx.txt", "quo\"te.txt", "caf\u00e9.txt", " lead.txt", "trail.txt "};
    for (auto const& name : names) repo.write(name, "x\n");
    std::string const commit = repo.commit_all("odd names");
    auto preview = preview_commit_history_operation(path, commit, CommitHistoryOperation::Revert);
    ASSERT_TRUE(preview) << preview.error().message;
    std::map<std::string, ExpertFileSummary> by_path;
    for (auto const& f : preview->files) by_path[f.path] = f;
    // Five added files plus the rename, which counts as one entry: 5 + 1 = 6. Checked before the
    // lookups below, since operator[] would insert an entry for a missing name.
    ASSERT_EQ(by_path.size(), names.size() + 1);
    for (auto const& name : names) EXPECT_EQ(by_path[name].status, "A") << testing::PrintToString(name);
    // R100 is a rename with 100 percent similar content. The new name comes first, then the old
    // one.
    EXPECT_EQ(by_path["new.txt"], (ExpertFileSummary{"R100", "new.txt", "old.txt"}));
}

TEST_F(HistoryTest, RebasePreconditions) {
    add_origin();
    repo.git({"remote", "set-head", "origin", "main"});
    repo.git({"branch", "other"});
    // A preview of a protected branch is allowed and carries the flag; the refusal comes at the
    // start of the rebase.
    auto on_default = preview_git_rebase(path, branch("other"), 10);
    ASSERT_TRUE(on_default);
    EXPECT_TRUE(on_default->protected_branch);
    auto refused = error_of(start_git_rebase(path, *on_default, allow()));
    EXPECT_EQ(refused.kind, GitErrorKind::ProtectedBranch);
    EXPECT_EQ(refused.message, "Branch 'main' is protected. Create a separate branch before rebasing.");

    // Protection is checked again even when the preview said otherwise.
    auto unprotected = *on_default;
    unprotected.protected_branch = false;
    EXPECT_EQ(error_of(start_git_rebase(path, unprotected, allow())).kind, GitErrorKind::ProtectedBranch);

    repo.git({"switch", "-q", "--detach"});
    // Without a current branch there is nothing to rebase, so this already fails at the preview.
    auto detached = error_of(preview_git_rebase(path, branch("other"), 10));
    EXPECT_EQ(detached.kind, GitErrorKind::DetachedHead);
    EXPECT_EQ(detached.message, "Check out a local branch before rebasing.");
}

TEST_F(HistoryTest, AConflictingRebaseStopsInProgressWithItsFiles) {
    diverge();
    repo.git({"switch", "-q", "side"});
    auto preview = preview_git_rebase(path, branch("main"), 10);
    ASSERT_TRUE(preview);
    auto stopped = error_of(start_git_rebase(path, *preview, allow()));
    EXPECT_EQ(stopped.kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(stopped.message, "Git couldn't start the rebase operation. Review the current state before retrying.");
    EXPECT_EQ(stopped.files, std::vector<std::string>{"c.txt"});
    // A conflict on the reviewed branch is left paused for the user to resolve. It is not aborted,
    // unlike a rebase that ran on a branch the user switched to.
    EXPECT_EQ(sequencer_state_impl(path)->kind, GitSequencerKind::Rebase);
}

TEST_F(HistoryTest, CherryPickAppliesExactlyTheReviewedCommit) {
    repo.git({"switch", "-q", "-c", "topic"});
    repo.write("t.txt", "topic\n");
    std::string const pick = repo.commit_all("topic work");
    repo.git({"switch", "-q", "main"});

    // Eight characters of the id are enough to ask with; the preview answers with the full id, and
    // that is what gets executed.
    auto preview = preview_commit_history_operation(path, pick.substr(0, 8), CommitHistoryOperation::CherryPick);
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->commit.oid, pick);
    EXPECT_EQ(preview->files, (std::vector<ExpertFileSummary>{{"A", "t.txt", std::nullopt}}));
    EXPECT_FALSE(preview->merge_commit);
    // The preview is tied to the tip of main, where the commit will land, and not to the branch it
    // comes from.
    EXPECT_EQ(preview->expected_head_sha, head());

    auto as_revert = *preview;
    // The operation is part of what was reviewed, so a preview for a revert cannot be used to
    // start a cherry-pick even when all else matches.
    as_revert.operation = CommitHistoryOperation::Revert;
    EXPECT_EQ(error_of(execute_cherry_pick(path, as_revert, allow())).message,
              "The cherry-pick preview changed after it was reviewed. Refresh Git and try again.");

    std::string const before = head();
    auto picked = execute_cherry_pick(path, *preview, allow());
    ASSERT_TRUE(picked) << picked.error().message << " " << picked.error().raw;
    EXPECT_EQ(picked->message, "Cherry-picked commit " + pick.substr(0, 10) + " on branch 'main'.");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^"}), before);
    EXPECT_EQ(picked->new_sha, head());
    // HEAD has moved on to the picked commit, so the preview no longer describes the branch and
    // the commit is not applied twice.
    EXPECT_EQ(error_of(execute_cherry_pick(path, *preview, allow())).kind, GitErrorKind::StalePreview);
}

TEST_F(HistoryTest, AHookThatMovesTheBranchIsReported) {
    repo.git({"switch", "-q", "-c", "topic"});
    repo.write("t.txt", "topic\n");
    std::string const pick = repo.commit_all("topic work");
    repo.git({"switch", "-q", "main"});
    auto preview = preview_commit_history_operation(path, pick, CommitHistoryOperation::CherryPick);
    ASSERT_TRUE(preview);
    auto hook = path / ".git" / "hooks" / "post-commit";
    // The commit made by the hook runs the hook again. The marker file stops it at the second run,
    // which would otherwise go on without end.
    test::write_text(hook, "#!/bin/sh\n[ -f .git/hooked ] || { touch .git/hooked; git commit -q --allow-empty -m hooked; }\n");
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    auto changed = error_of(execute_cherry_pick(path, *preview, allow()));
    EXPECT_EQ(changed.kind, GitErrorKind::StalePreview);
    EXPECT_EQ(changed.message,
              "Git hooks changed the reviewed history operation. Inspect the resulting branch before continuing.");
    // The parent found is that of the hook's commit: the picked one.
    EXPECT_EQ(changed.raw, "expected parent " + preview->expected_head_sha + ", found Some(\"" +
                               repo.git({"rev-parse", "HEAD^"}) + "\")");
}

// The user switches branch in a terminal right before git starts a reviewed
// cherry-pick, revert or rebase: git acts on the branch switched to, never
// moves it (or its pause there is aborted), and the answer is stale.
TEST_F(HistoryTest, AnOperationGitRanOnTheUsersBranchNeverMovesIt) {
    enum class Op { CherryPick, Revert, Rebase };
    struct Case {
        char const* name;
        std::string to;  // the branch the user switches to
        Op op;
        std::string message;
    };
    std::string const current = "The current branch changed after it was reviewed. Refresh Git and try again.";
    std::string const source = "The rebase source branch changed after it was reviewed. Refresh Git and try again.";
    std::vector<Case> const cases = {
        {"a cherry-pick", "other", Op::CherryPick, current},
        {"a cherry-pick that conflicts there", "clash", Op::CherryPick, current},
        {"a revert", "clash", Op::Revert, current},
        {"a rebase", "other", Op::Rebase, source},
        {"a rebase that conflicts there", "clash", Op::Rebase, source},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a repository of its own, so a branch or paused state left by one cannot
        // affect the next.
        test::GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "one\n");
        r.commit_all("base");
        // other stays at the base commit, where the topic commit applies cleanly. It is also an
        // ancestor of main, so a rebase run there would fast-forward it. clash gets its own
        // version of t.txt, so picking the topic commit conflicts there.
        r.git({"branch", "other"});
        r.git({"switch", "-q", "-c", "clash"});
        r.write("t.txt", "clash\n");
        r.commit_all("clash");
        r.git({"switch", "-q", "-c", "topic", "main"});
        r.write("t.txt", "topic\n");
        std::string const pick = r.commit_all("topic work");
        r.git({"switch", "-q", "main"});
        r.write("m.txt", "main\n");
        r.commit_all("main work");
        // Both tips are noted before the operation, to be compared with afterwards.
        std::string const other = r.git({"rev-parse", "other"});
        std::string const clash = r.git({"rev-parse", "clash"});
        std::string const user = test::user_git(r.path(), "switch -q " + c.to);
        std::optional<git::GitOpResult> done;
        GitOpError e;
        if (c.op == Op::Rebase) {
            // Must precede the preview: topic is the branch under review, and the user leaves it
            // only once git is called.
            r.git({"switch", "-q", "topic"});
            ExpertRefTarget const onto{ExpertRefKind::LocalBranch, "main", r.git({"rev-parse", "main"})};
            auto preview = preview_git_rebase(r.path(), onto, 10);
            ASSERT_TRUE(preview) << preview.error().message;
            // The trigger holds the target id, so the switch happens at the rebase itself and not
            // at an earlier git call. The preview is taken before the interposer exists and so
            // sees the right branch.
            test::GitInterposer interposed(dir / "interposer" / c.name, {{"rebase " + preview->onto.oid, user, ""}});
            e = error_of(start_git_rebase(r.path(), *preview, allow()));
        } else if (c.op == Op::CherryPick) {
            auto preview = preview_commit_history_operation(r.path(), pick, CommitHistoryOperation::CherryPick);
            ASSERT_TRUE(preview) << preview.error().message;
            test::GitInterposer interposed(dir / "interposer" / c.name, {{"cherry-pick " + pick, user, ""}});
            e = error_of(execute_cherry_pick(r.path(), *preview, allow()));
        } else {
            // The first commit reverted: on clash it applies as well.
            auto const work = r.git({"rev-list", "--max-parents=0", "main"});
            // work is the root commit, the one that added a.txt. clash has not touched that file,
            // so git completes the revert there and the result has to be kept off the branch.
            auto preview = preview_commit_history_operation(r.path(), work, CommitHistoryOperation::Revert);
            ASSERT_TRUE(preview) << preview.error().message;
            test::GitInterposer interposed(dir / "interposer" / c.name, {{"revert " + work, user, ""}});
            e = error_of(execute_revert_commit(r.path(), *preview, allow()));
        }
        EXPECT_EQ(e.kind, GitErrorKind::StalePreview) << e.raw;
        EXPECT_EQ(e.message, c.message);
        // HEAD stays where the user put it; the operation does not switch back to the reviewed
        // branch.
        EXPECT_EQ(r.git({"symbolic-ref", "--short", "HEAD"}), c.to);
        EXPECT_EQ(r.git({"rev-parse", "other"}), other);
        EXPECT_EQ(r.git({"rev-parse", "clash"}), clash);
        // Neither a half-applied change nor a conflict is left in the user's files.
        EXPECT_EQ(r.git({"status", "--porcelain"}), "");
        EXPECT_FALSE(sequencer_state_impl(r.path())->in_progress);
        // Nothing of the operation ever moved the branch switched to.
        char const* const logged = c.op == Op::Rebase ? "rebase" : c.op == Op::Revert ? "revert" : "cherry-pick";
        // Equal tips would also result from a move that was later reset. The reflog keeps both
        // steps, so the absence of the operation's name there shows that the branch was not moved
        // in between.
        EXPECT_EQ(r.git({"log", "-g", "--format=%gs", "refs/heads/" + c.to}).find(logged), std::string::npos);
    }
}

// git starts the rebase on a branch the user switched to, at the reviewed
// commit too, and the user switches back before git detaches HEAD: the
// rebase git recorded is of the other branch, so its detach is refused and
// that branch never moves.
TEST_F(HistoryTest, ARebaseGitRecordedForAnotherBranchNeverMovesIt) {
    feature_behind_main();
    // twin and feature share one commit, so comparing ids cannot tell them apart. The name of the
    // branch that git recorded for the rebase is what gives the mix-up away.
    repo.git({"branch", "twin"});
    std::string const at = head();
    auto preview = preview_git_rebase(path, branch("main"), 50);
    ASSERT_TRUE(preview) << preview.error().message;
    // The rebase's first ref move (ORIG_HEAD) comes before its detach.
    test::run_once_after_ref_move(repo, dir / "switched back",
                                  test::user_git(path, "symbolic-ref HEAD refs/heads/feature"));
    GitOpError e;
    {
        // The steps run in this order: the switch to twin, git recording twin as the branch to
        // rebase, the first ref move, HEAD set back to feature, then the attempt to detach.
        // Setting HEAD with symbolic-ref leaves index and files alone, which is fine as both
        // branches hold the same commit.
        test::GitInterposer user(dir / "interposer",
                                 {{"rebase " + preview->onto.oid, test::user_git(path, "switch -q twin"), ""}});
        e = error_of(start_git_rebase(path, *preview, allow()));
    }
    // Proves that the switch back took place. Without it the test could pass without ever having
    // met the race.
    EXPECT_TRUE(std::filesystem::exists(dir / "switched back"));
    EXPECT_EQ(e.kind, GitErrorKind::StalePreview) << e.raw;
    EXPECT_EQ(e.message, "The rebase source branch changed after it was reviewed. Refresh Git and try again.");
    EXPECT_EQ(repo.git({"rev-parse", "twin"}), at);
    EXPECT_EQ(repo.git({"rev-parse", "feature"}), at);
    // The tip alone would not reveal a move that was taken back; the reflog would.
    EXPECT_EQ(repo.git({"log", "-g", "--format=%gs", "refs/heads/twin"}).find("rebase"), std::string::npos);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(sequencer_state_impl(path)->in_progress);
}

// A post-commit hook that is still at work when git's deadline ends the
// pick leaves the commit git made and its hooks accepted: that is the
// answer, with its undo, and nothing of it is taken back; the state git had
// not cleared yet is gone, so nothing stays paused.
TEST_F(HistoryTest, APickWhoseHookOutlastsTheDeadlineIsTheAnswer) {
    repo.git({"switch", "-q", "-c", "side"});
    repo.write("s.txt", "side\n");
    std::string const picked = repo.commit_all("side work");
    repo.git({"switch", "-q", "main"});
    std::string const before = head();
    auto const hook = path / ".git" / "hooks" / "post-commit";
    // By the time post-commit runs, the commit exists. The sleep keeps git from finishing and
    // clearing its own state before the deadline.
    test::write_text(hook, "#!/bin/sh\nsleep 60\n");
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);

    auto preview = preview_commit_history_operation(path, picked, CommitHistoryOperation::CherryPick);
    ASSERT_TRUE(preview) << preview.error().message;
    auto const started = std::chrono::steady_clock::now();
    auto result = execute_cherry_pick(path, *preview, allow());
    // Well below the 60 s of the hook, so the call cannot have waited for it to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    ASSERT_TRUE(result) << result.error().message << "\n" << result.error().raw;
    EXPECT_EQ(result->new_sha, head());
    // Exactly one commit was added on top of the old tip.
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^"}), before);
    EXPECT_EQ(repo.git({"show", "HEAD:s.txt"}), "side");
    ASSERT_TRUE(result->undo);
    EXPECT_TRUE(result->undo->undoable);
    EXPECT_EQ(result->undo->expected_sha, head());
    ASSERT_TRUE(result->raw);
    // The success still says that git was cut off, in the raw text, so the caller can tell it from
    // a normal finish.
    EXPECT_NE(result->raw->find("timed out"), std::string::npos) << *result->raw;
    // This file is how git marks a cherry-pick in progress. Left behind, it would make the
    // finished pick look paused.
    EXPECT_FALSE(std::filesystem::exists(path / ".git" / "CHERRY_PICK_HEAD"));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

TEST_F(HistoryTest, MergeCommitsAreRefused) {
    repo.git({"switch", "-q", "-c", "topic"});
    repo.write("t.txt", "topic\n");
    repo.commit_all("topic work");
    repo.git({"switch", "-q", "main"});
    repo.write("m.txt", "m\n");
    repo.commit_all("main work");
    // Both sides have a commit of their own, so the result has two parents, and a pick could not
    // know which of them to compare with.
    repo.git({"merge", "-q", "--no-ff", "-m", "merge topic", "topic"});
    std::string const merge = head();
    // Takes main back to its first parent, so the merge is no longer part of the branch and can be
    // offered as a commit to pick.
    repo.git({"reset", "-q", "--hard", "HEAD~1"});

    auto preview = preview_commit_history_operation(path, merge, CommitHistoryOperation::CherryPick);
    ASSERT_TRUE(preview);
    // As with a protected branch, the preview succeeds and raises a flag; the execution is what
    // refuses.
    EXPECT_TRUE(preview->merge_commit);
    auto refused = error_of(execute_cherry_pick(path, *preview, allow()));
    EXPECT_EQ(refused.message,
              "Merge commits require an explicit mainline parent and cannot be changed from this action.");
    EXPECT_EQ(head(), repo.git({"rev-parse", "main"}));
}

TEST_F(HistoryTest, ARevertUndoesExactlyTheReviewedCommitWithoutSigning) {
    // Changes one line, so the revert has a single, known effect: the middle line goes back to
    // "two".
    repo.write("a.txt", "one\nTWO\nthree\n");
    std::string const target = repo.commit_all("shout two");
    // A later commit in another file, so the target is not the tip and the revert has to apply
    // beneath newer work without a conflict.
    repo.write("b.txt", "b\n");
    std::string const before = repo.commit_all("unrelated");
    // Signing is switched on with a program that always fails, so a revert that tried to sign
    // could not make its commit.
    repo.git({"config", "commit.gpgsign", "true"});
    repo.git({"config", "gpg.program", "false"});  // any attempt to sign fails

    auto preview = preview_commit_history_operation(path, target, CommitHistoryOperation::Revert);
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->operation, CommitHistoryOperation::Revert);
    EXPECT_EQ(preview->files, (std::vector<ExpertFileSummary>{{"M", "a.txt", std::nullopt}}));

    auto as_pick = *preview;
    // The mirror of the check in the cherry-pick test: each execution accepts previews of its own
    // kind.
    as_pick.operation = CommitHistoryOperation::CherryPick;
    EXPECT_EQ(error_of(execute_revert_commit(path, as_pick, allow())).message,
              "The revert preview changed after it was reviewed. Refresh Git and try again.");
    auto edited = *preview;
    edited.files.clear();  // shown to the user only, never compared again
    auto reverted = execute_revert_commit(path, edited, allow());
    ASSERT_TRUE(reverted) << reverted.error().message << " " << reverted.error().raw;
    EXPECT_EQ(reverted->message, "Reverted commit " + target.substr(0, 10) + " on branch 'main'.");
    EXPECT_EQ(reverted->new_sha, head());
    EXPECT_EQ(reverted->branch, "main");
    ASSERT_TRUE(reverted->undo);
    git::UndoToken expected_undo;
    expected_undo.op = "commit";
    // Undoing leads back to the tip before the revert. The expected branch and id are those after
    // it, which ties the token to the state the revert left.
    expected_undo.prev_sha = before;
    expected_undo.prev_branch = "main";
    expected_undo.expected_branch = "main";
    expected_undo.expected_sha = head();
    expected_undo.undoable = true;
    EXPECT_EQ(*reverted->undo, expected_undo);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^"}), before);
    // The file ends in a newline, but the repo.git helper returns its output without it.
    EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}), "one\ntwo\nthree");
    // git prints N for a commit without a signature.
    EXPECT_EQ(repo.git({"show", "-s", "--format=%G?", "HEAD"}), "N");
}

TEST_F(HistoryTest, AConflictingRevertStaysInProgressWithItsFiles) {
    repo.write("a.txt", "one\nTWO\nthree\n");
    std::string const target = repo.commit_all("shout two");
    // Edits the same line again. The revert wants to turn TWO into two but finds Two!, which git
    // cannot settle by itself.
    repo.write("a.txt", "one\nTwo!\nthree\n");
    repo.commit_all("exclaim two");
    auto preview = preview_commit_history_operation(path, target, CommitHistoryOperation::Revert);
    ASSERT_TRUE(preview);
    auto e = error_of(execute_revert_commit(path, *preview, allow()));
    EXPECT_EQ(e.kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(e.message, "Git couldn't apply the revert operation. Review the current state before retrying.");
    EXPECT_EQ(e.files, std::vector<std::string>{"a.txt"});
    auto state = sequencer_state_impl(path);
    // Asserted and not merely expected, because the lines below read through state and its proof.
    ASSERT_TRUE(state && state->in_progress);
    EXPECT_EQ(state->kind, GitSequencerKind::Revert);
    // The paused state names the commit being reverted, so it can be matched with the one
    // reviewed.
    EXPECT_EQ(state->proof->target_oid, target);
}

}  // namespace
}  // namespace ravel::git_expert
