// Writes of several git steps killed between two of them, as a crash of the
// application would, then brought to their before- or after-state by the
// recovery the next start runs.
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "git/write_intent.h"
#include "git_write/branch_creation.h"
#include "git_write/branch_switch.h"
#include "git_write/commit.h"
#include "git_write/git_write_fixture.h"
#include "git_write/selected_commit.h"
#include "git_write/switch_recovery.h"
#include "git_write/undo.h"
#include "support/failing_git.h"
#include "support/git_interposer.h"
#include "support/killed_write.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

using git_write::SwitchRequest;
using git_write::SwitchStrategy;

// The recovery of every kind this module records, as the start-up runs it.
git::IntentRecoveryReport recover_git_writes() {
    // The undo of a creation has its own entry apart from the creation's, since the two settle
    // differently: a creation cut short is taken back unless the checkout is already on its
    // branch, while an undo cut short is carried through.
    return git::recover_interrupted_writes({
        {"createBranch", git_write::recover_interrupted_branch_creation},
        {"switchBranch", git_write::recover_interrupted_switch},
        {"undoCreateBranch", git_write::recover_interrupted_branch_creation_undo},
        {"rootCommit", git_write::recover_interrupted_root_commit},
        {"selectedCommit", git_write::recover_interrupted_selected_commit},
    });
}

// An interposed step that kills the write right before git runs, so that
// git does not run at all.
GitInterposer::Step kill_before(std::string match) {
    // The kill is aimed at the writer, not at the script standing in for git, so the script would
    // go on to run git; the exit ends it before that.
    return {std::move(match), std::string(kKillWriter) + "; exit 0", ""};
}
// One that kills it right after git ran.
GitInterposer::Step kill_after(std::string match) { return {std::move(match), "", kKillWriter}; }

// The tests share one order: kill_at leaves exactly one record, a check shows that the kill really
// left something half done, and then recover_git_writes has to settle that one record and leave
// none.
struct InterruptedWrites : GitWriteFixture {
    static git_write::SwitchSourceProof proof_of(GitRepo const& r) {
        // A proof that can't be read fails the test through EXPECT and yields an empty proof,
        // because ASSERT can't be used in a function that returns a value.
        auto proof = git_write::switch_source_proof(r.path());
        EXPECT_TRUE(proof) << proof.error().message;
        return proof.value_or(git_write::SwitchSourceProof{});
    }

    std::string branches(GitRepo const& r) const {
        // for-each-ref sorts by name, so the expected lists can be written as plain text: main and
        // feature read as "feature\nmain" whichever was made first.
        return r.git({"for-each-ref", "--format=%(refname:short)", "refs/heads"});
    }

    // Runs write in a child killed at step; the write left its record.
    void kill_at(std::string const& name, GitInterposer::Step const& step, std::function<void()> const& write) {
        // The interposer has to stand before the child starts, and as a local it is destroyed on
        // return, before a test begins its recovery.
        GitInterposer crash(dir / "interposer" / name, {step});
        EXPECT_TRUE(killed_while_running(write));
        // The record must already be there when the git step is reached, and there must be only
        // one, so that a settled count of 1 later means this very write.
        EXPECT_EQ(write_records(), 1u);
    }
};

// One row of the table: a write, the point where it dies, and the state expected before and after
// the recovery.
struct BranchCase {
    char const* name;
    GitInterposer::Step step;
    // Works in two stages: calling it does the setup in the test's own process, uninterrupted, and
    // what it returns is run in the child that gets killed.
    std::function<std::function<void()>(GitRepo const&)> prepare;  // the write to kill
    std::string killed_branches;                                   // every local branch the kill left
    std::string want_branch;                                       // checked out after the recovery
    std::string want_branches;                                     // every local branch after the recovery
    std::string said;                                              // what the start says it did
    // Empty by default, so rows without an act of the user leave it out and the loop skips it.
    std::function<void(GitRepo const&)> user = {};                 // the user's act before the start
};

TEST_F(InterruptedWrites, BranchWritesCutShortEndWholeOrUndone) {
    // Making the branch and switching to it are separate git steps, which gives the kill a point
    // between them.
    git_write::CreateBranchRequest const create_and_switch{"feature", std::nullopt, true, std::nullopt, std::nullopt};
    // In the first two rows the write and the kill are the same; only the branch checked out when
    // the recovery runs differs. On main, feature is removed; on feature, it is kept, since
    // removing it would take away the branch the user now works on.
    BranchCase const cases[] = {
        {"creation killed before its switch", kill_before("switch feature"),
         [&](GitRepo const& r) {
             return [&r, create_and_switch] { (void)git_write::create_branch(r.path(), create_and_switch); };
         },
         "feature\nmain", "main", "main", "it is taken back: the branch feature it made is removed"},
        {"creation killed before its switch, the user switched onto the branch", kill_before("switch feature"),
         [&](GitRepo const& r) {
             return [&r, create_and_switch] { (void)git_write::create_branch(r.path(), create_and_switch); };
         },
         "feature\nmain", "feature", "feature\nmain", "the checkout is on feature, so the creation is whole",
         [](GitRepo const& r) { r.git({"switch", "-q", "feature"}); }},
        {"creation killed after its switch", kill_after("switch feature"),
         [&](GitRepo const& r) {
             // Here git's switch has gone through, so the checkout is already on feature and the
             // recovery has nothing to take back.
             return [&r, create_and_switch] { (void)git_write::create_branch(r.path(), create_and_switch); };
         },
         "feature\nmain", "feature", "feature\nmain", "the checkout is on feature, so the creation is whole"},
        {"undo of a creation killed before the branch went", kill_before("update-ref -d refs/heads/feature"),
         [&](GitRepo const& r) {
             // The creation runs whole here, because its undo token is the input of the write to
             // be killed.
             auto created = git_write::create_branch(r.path(), create_and_switch);
             EXPECT_TRUE(created && created->undo);
             git::UndoToken const token = created ? *created->undo : git::UndoToken{};
             // The token is captured by value: it is a local of the setup, gone by the time the
             // returned write runs. The repository can be held by reference, as it lives for the
             // whole loop pass.
             return [&r, token] { (void)git_write::undo_git_op(r.path(), token); };
         },
         "feature\nmain", "main", "main", "it is finished: the branch feature is removed"},
        {"switch to a remote branch killed before its switch", kill_before("switch topic"),
         [&](GitRepo const& r) {
             // The remote's address only has to exist in the configuration. Its branch is written
             // with update-ref below instead of being fetched.
             r.git({"remote", "add", "origin", (dir / "nowhere.git").string()});
             r.git({"switch", "-q", "-c", "topic"});
             r.write("t.txt", "topic\n");
             r.commit_all("topic");
             r.git({"update-ref", "refs/remotes/origin/topic", "topic"});
             r.git({"switch", "-q", "main"});
             // The local topic served only to get a commit for origin/topic. It must be gone
             // before the switch, so that the topic found after the kill is the one the switch
             // made.
             r.git({"branch", "-q", "-D", "topic"});
             auto p = git_write::switch_branch_preview(r.path(), "origin/topic", true);
             EXPECT_TRUE(p) << p.error().message;
             // The hashes are those the preview has just read, so the preview comes after the last
             // change made to the repository.
             SwitchRequest const request{"origin/topic",          true, p->target_sha, p->source_head_sha,
                                         p->source_index_tree_sha, p->source_working_tree_sha};
             return [&r, request] { (void)git_write::switch_branch(r.path(), request); };
         },
         "main\ntopic", "main", "main", "its tracking branch topic is removed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "one\n");
        r.commit_all("first");
        auto write = c.prepare(r);
        kill_at(c.name, c.step, write);
        // Without this check, a kill that came before the branch was made could pass for a
        // recovery that removed it.
        EXPECT_EQ(branches(r), c.killed_branches);
        if (c.user) c.user(r);
        // Captures from Information upwards, so that what the recovery says is found even when it
        // is logged below a warning. It has to be in place before the recovery runs.
        WarningCapture const log(WarningCapture::From::Information);
        auto report = recover_git_writes();
        EXPECT_EQ(report.settled, 1u) << report.describe();
        EXPECT_NE(log.text().find(c.said), std::string::npos) << log.text();
        EXPECT_EQ(r.git({"symbolic-ref", "--short", "HEAD"}), c.want_branch);
        EXPECT_EQ(branches(r), c.want_branches);
        EXPECT_EQ(write_records(), 0u);
    }
}

// Killed after the strategy stashed or committed the user's files, before
// the switch: the files come back as they were reviewed, on the previous
// branch; a stash stays listed, as after a failed switch.
TEST_F(InterruptedWrites, SwitchPreparationsCutShortBringTheReviewedFilesBack) {
    struct Case {
        char const* name;
        SwitchStrategy strategy;
        GitInterposer::Step step;
        // Whether a stash is listed after the recovery, as 0 or 1.
        std::size_t stashes;
    };
    // Both kills come after the preparation succeeded, so the user's changes sit in a stash or in
    // a commit and no longer in the files or index as they were.
    Case const cases[] = {
        {"stash made", SwitchStrategy::Stash, kill_after("stash push"), 1},
        {"switch commit made", SwitchStrategy::Commit, kill_after("commit -m"), 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "one\n");
        r.write("b.txt", "two\n");
        r.commit_all("first");
        r.git({"branch", "other"});
        // Three kinds of change are set up: a.txt staged, b.txt changed but not staged, new.txt
        // untracked. Each has to come back as its own kind, so files with the right text but the
        // wrong index would not do.
        r.write("a.txt", "staged\n");
        r.git({"add", "a.txt"});
        r.write("b.txt", "unstaged\n");
        r.write("new.txt", "untracked\n");
        auto const reviewed = proof_of(r);
        auto p = git_write::switch_branch_preview(r.path(), "other", false);
        ASSERT_TRUE(p) << p.error().message;
        SwitchRequest const request{"other",   false, p->target_sha, p->source_head_sha, p->source_index_tree_sha,
                                    p->source_working_tree_sha, c.strategy, std::string("wip")};
        kill_at(c.name, c.step, [&] { (void)git_write::switch_branch(r.path(), request); });
        // If the kill had changed nothing, the equality after the recovery would hold without any
        // recovery, so the test stops here.
        ASSERT_NE(proof_of(r), reviewed);
        auto report = recover_git_writes();
        EXPECT_EQ(report.settled, 1u) << report.describe();
        EXPECT_EQ(r.git({"symbolic-ref", "--short", "HEAD"}), "main");
        EXPECT_EQ(proof_of(r), reviewed);
        auto const listed = r.git({"stash", "list"});
        // Tells only whether any stash is listed; the list itself is printed when that is wrong.
        EXPECT_EQ(listed.empty() ? 0u : 1u, c.stashes) << listed;
        EXPECT_EQ(write_records(), 0u);
    }
}

// Killed between staging and committing, a commit leaves the index as the
// user had it: a first commit's "add -A", a selected commit's marks on new
// files.
TEST_F(InterruptedWrites, CommitsCutShortBeforeCommittingLeaveTheIndexAsItWas) {
    struct Case {
        char const* name;
        // Selects both the starting repository, with or without a commit, and which of the two
        // commit functions is killed.
        bool first_commit;
        GitInterposer::Step step;
        char const* said;  // what the start says it did
    };
    Case const cases[] = {
        {"first commit", true, kill_before("commit -m"), "it is taken back: the index holds what it held before"},
        {"selected commit with a new file", false, kill_before("commit --only"),
         "it is taken back: the new files it had marked (new.txt) are untracked again"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "cases" / c.name);
        if (!c.first_commit) {
            r.write("a.txt", "one\n");
            r.commit_all("first");
        }
        r.write("staged.txt", "staged\n");
        r.git({"add", "staged.txt"});
        r.write("new.txt", "new\n");
        auto const status = r.git({"status", "--porcelain"});
        kill_at(c.name, c.step, [&] {
            if (c.first_commit)
                (void)git_write::git_commit_blocking(r.path(), "first");
            else
                (void)git_write::git_commit_selected_blocking_reviewed(r.path(), {"add new", {"new.txt"}});
        });
        // Shows that the write had already touched the index when it died.
        ASSERT_NE(r.git({"status", "--porcelain"}), status);
        WarningCapture const log(WarningCapture::From::Information);
        auto report = recover_git_writes();
        EXPECT_EQ(report.settled, 1u) << report.describe();
        EXPECT_NE(log.text().find(c.said), std::string::npos) << log.text();
        EXPECT_EQ(r.git({"status", "--porcelain"}), status);
        EXPECT_EQ(write_records(), 0u);
    }
}

// A recovery whose look at the checkout gives no answer decides nothing: the
// record stays, and the next pass brings the checkout back as it was.
TEST_F(InterruptedWrites, ARecoveryWhoseReadGaveNoAnswerKeepsItsRecord) {
    struct Case {
        char const* name;
        std::function<void(GitRepo const&)> arrange;
        GitInterposer::Step step;
        std::function<void(GitRepo const&)> write;
        // Part of the git command line that is made to fail during the first recovery. In the last
        // row this is the deletion of the branch rather than a read.
        char const* unanswered;  // the recovery's read that gives no answer
    };
    // The changed file gives the stash strategy something to stash.
    auto const arrange_switch = [](GitRepo const& r) {
        r.git({"branch", "other"});
        r.write("a.txt", "changed\n");
    };
    auto const switch_by_stash = [](GitRepo const& r) {
        auto p = git_write::switch_branch_preview(r.path(), "other", false);
        // The preview runs in the child too. If it fails, no switch is started and the
        // expectations in kill_at report it.
        if (!p) return;
        (void)git_write::switch_branch(r.path(), {"other", false, p->target_sha, p->source_head_sha,
                                                  p->source_index_tree_sha, p->source_working_tree_sha,
                                                  SwitchStrategy::Stash});
    };
    // A recovery that needs several reads gets a row for each: the stash is tried once with
    // refs/stash unread and once with HEAD's reflog unread, as either alone must be enough to hold
    // it back.
    Case const cases[] = {
        {"the stash of a switch, the newest stash unread", arrange_switch, kill_after("stash push"), switch_by_stash,
         "rev-parse --verify --quiet refs/stash"},
        {"the stash of a switch, the reflog of HEAD unread", arrange_switch, kill_after("stash push"), switch_by_stash,
         "--format=%H%x1f%gs HEAD"},
        {"the staging of a first commit, its index entries unread",
         [](GitRepo const& r) {
             // The loop gives each repository a commit. Deleting the ref behind HEAD leaves the
             // branch unborn with a.txt still in the index, so the next commit is a first one
             // again.
             r.git({"update-ref", "-d", "HEAD"});
             r.write("new.txt", "new\n");
         },
         kill_before("commit -m"), [](GitRepo const& r) { (void)git_write::git_commit_blocking(r.path(), "first"); },
         "ls-files -s -v -z"},
        {"the marks of a selected commit, HEAD unread", [](GitRepo const& r) { r.write("new.txt", "new\n"); },
         kill_before("commit --only"),
         [](GitRepo const& r) {
             (void)git_write::git_commit_selected_blocking_reviewed(r.path(), {"add new", {"new.txt"}});
         },
         "rev-parse --verify --quiet HEAD"},
        {"the branch of a creation, its checkouts unread", [](GitRepo const&) {}, kill_before("switch feature"),
         [](GitRepo const& r) {
             (void)git_write::create_branch(r.path(), {"feature", std::nullopt, true, std::nullopt, std::nullopt});
         },
         "worktree list"},
        {"the branch of a creation, its deletion cut short", [](GitRepo const&) {}, kill_before("switch feature"),
         [](GitRepo const& r) {
             (void)git_write::create_branch(r.path(), {"feature", std::nullopt, true, std::nullopt, std::nullopt});
         },
         "update-ref -d"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "unanswered" / c.name);
        r.write("a.txt", "one\n");
        r.commit_all("first");
        c.arrange(r);
        auto const status = [&] {
            // The branches are part of the state because a killed creation changes no file: git
            // status alone would look the same before and after it.
            return r.git({"status", "--porcelain", "--untracked-files=all"}) + "\nbranches:\n" + branches(r);
        };
        auto const before = status();
        kill_at(c.name, c.step, [&] { c.write(r); });
        ASSERT_NE(status(), before);
        auto const killed = status();
        {
            // The failing git lives only in this block, so the second recovery runs after it is
            // gone.
            FailingGit failing(dir / "fake" / c.name);
            failing.fail(c.unanswered, GitFailure::Killed);
            auto kept = recover_git_writes();
            // A count of one shows that the chosen command was really reached and was not tried
            // again in the same pass.
            EXPECT_EQ(failing.failures(), 1);
            EXPECT_EQ(kept.failed, 1u) << kept.describe();
            EXPECT_EQ(write_records(), 1u);
        }
        EXPECT_EQ(status(), killed) << "nothing was undone on a read git gave no answer for";
        // The same record, now with git answering, must lead to the full recovery: the earlier
        // pass may not have spoiled anything it needs.
        auto settled = recover_git_writes();
        EXPECT_EQ(settled.settled, 1u) << settled.describe();
        EXPECT_EQ(write_records(), 0u);
        EXPECT_EQ(status(), before);
    }
}

}  // namespace
}  // namespace ravel::test
