/*
 * Exercises the checkpoint commit against real git repositories: the fixture records the branch,
 * parent commit, index tree and working tree snapshot, and each commit call has to find the
 * checkout still matching them. On success the branch gains one commit of the snapshot and the
 * index follows. On refusal HEAD stays where it was. The later tests cut the write short between
 * the branch move and the index update, by a real kill or by building that state by hand, then run
 * the recovery and compare branch, index and files with what should remain.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "git/owned_lock.h"
#include "git/worktree_snapshot.h"
#include "git/write_intent.h"
#include "handover/checkpoint_commit.h"
#include "handover/merge_guards.h"
#include "json/json.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/killed_instance.h"
#include "support/failing_git.h"
#include "support/racing_user.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using git::GitErrorKind;

// Base state for the tests: one commit holding a.txt as "a", with the file since rewritten to "b"
// and not staged. The index tree therefore equals the parent's tree while the snapshot tree
// differs, which lets a test tell from write-tree alone whether the index has followed a commit.
struct Checkpoint : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    handover::CheckpointExpectation expected;

    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
        repo.write("a.txt", "b\n");
        // Taken after the second write, so the two trees differ. Anything a test changes later is
        // a move away from this record, which is never refreshed by itself.
        expected = {"main", repo.git({"rev-parse", "HEAD"}), repo.git({"write-tree"}),
                    *git::snapshot_working_tree(repo.path()), "checkpoint"};
    }
};

TEST_F(Checkpoint, CommitsTheProvenSnapshot) {
    auto r = handover::commit_handover_checkpoint_inner(repo.path(), expected);
    ASSERT_TRUE(r) << r.error().message << " " << r.error().raw;
    // The commit's tree has to be the snapshot taken in SetUp, and its parent the recorded HEAD.
    // The empty status then shows that the index was brought along too, since an index left at the
    // old tree would list a.txt.
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^{tree}"}), expected.worktree_tree);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD~1"}), expected.parent);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git" / "HEAD.lock"));
}

TEST_F(Checkpoint, AnythingThatMovedRefusesAndWritesNothing) {
    struct Case {
        char const* name;
        std::function<void()> arrange;
        GitErrorKind kind;
    };
    // The cases build on each other, as nothing is reset between them. In the second, a.txt still
    // holds "c", yet StalePreview is expected rather than DirtyTree; in the third, files, HEAD and
    // branch all differ, and BranchMismatch is the one reported. Reordering the rows changes what
    // each of them proves.
    std::vector<Case> cases = {
        {"files changed", [&] { repo.write("a.txt", "c\n"); }, GitErrorKind::DirtyTree},
        {"branch moved", [&] { repo.git({"commit", "-q", "--allow-empty", "-m", "x"}); }, GitErrorKind::StalePreview},
        {"other branch", [&] { repo.git({"switch", "-q", "-c", "other"}); }, GitErrorKind::BranchMismatch},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Read after arrange, because the "branch moved" case makes a commit of its own; the
        // comparison below is only about what the refused call did.
        auto head = repo.git({"rev-parse", "HEAD"});
        auto r = handover::commit_handover_checkpoint_inner(repo.path(), expected);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_NE(r.error().message.find("Nothing was committed or merged."), std::string::npos);
        EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git" / "HEAD.lock"));
    }
}

}  // namespace
}  // namespace ravel::test

namespace ravel::test {
namespace {

// Git prints ids in lower case, so this gives the same id in another spelling. The cast to
// unsigned char is needed because toupper is undefined for negative char values.
std::string upper_id(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct ReviewedCheckpoint : Checkpoint {
    // Passes the request as loosely typed input: the branch and default message are padded with
    // spaces and the tree id is in upper case. A commit through here succeeds only if the call
    // normalises these before comparing them with git's own output.
    std::expected<git::GitOpResult, git::GitOpError> commit(std::string const& head, std::string const& message = " save ") {
        return handover::commit_reviewed_handover_checkpoint(repo.path(), " main ", head, expected.index_tree,
                                                             upper_id(expected.worktree_tree), message);
    }
};

// A repeated request whose first attempt moved the branch (with or without
// the index synchronised) is answered again without a second commit.
TEST_F(ReviewedCheckpoint, ARepeatedRequestIsRecognisedNotCommittedTwice) {
    auto first = commit(upper_id(expected.parent));
    ASSERT_TRUE(first) << first.error().message << " " << first.error().raw;
    EXPECT_EQ(first->message, "Reviewed source committed on \"main\". Nothing was merged.");
    // The same request again, though HEAD is now the child of the parent it names. It has to be
    // recognised from the commit already standing there: the same new_sha comes back and the
    // history still counts two commits, "first" and the checkpoint.
    auto again = commit(expected.parent);
    ASSERT_TRUE(again) << again.error().message << " " << again.error().raw;
    EXPECT_EQ(again->message, "Reviewed source commit on \"main\" was recovered. Nothing was merged.");
    EXPECT_EQ(again->new_sha, first->new_sha);
    EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "2");

    // Killed between the ref move and the index synchronisation.
    repo.git({"reset", "-q", "--mixed", expected.parent});
    // Builds the half-finished state by hand. The reset puts branch and index back at the parent,
    // commit-tree creates the commit object without touching either, and update-ref then moves
    // only the branch. The message is "save", the trimmed form of what commit() sends.
    std::string const made = repo.git({"commit-tree", expected.worktree_tree, "-p", expected.parent, "-m", "save"});
    repo.git({"update-ref", "refs/heads/main", made, expected.parent});
    // Guards the setup: the index must still hold the parent's tree here, or the recovery below
    // would have nothing to bring along.
    ASSERT_EQ(repo.git({"write-tree"}), expected.index_tree);
    auto recovered = commit(expected.parent);
    ASSERT_TRUE(recovered) << recovered.error().message << " " << recovered.error().raw;
    EXPECT_EQ(recovered->new_sha, made);
    EXPECT_EQ(repo.git({"write-tree"}), expected.worktree_tree);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// Each row is refused for a different reason, and the exact text is compared, so rewording a
// message in the implementation means changing it here.
TEST_F(ReviewedCheckpoint, RefusalsBeforeAnyWrite) {
    struct Case {
        char const* name;
        std::function<void()> arrange;
        // Empty stands for the fixture's parent id, which is not usable in a simple literal row;
        // only the short id case supplies its own.
        std::string head;
        std::string message;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"blank message", nullptr, "", "  ", "The reviewed commit message is required."},
        {"short id", nullptr, "abc", " save ", "The expected source HEAD is not a complete Git commit ID."},
        {"untracked file", [&] { repo.write("new.txt", "n\n"); }, "", " save ",
         "The source files changed after the handover was generated. Regenerate it before continuing."},
        {"staged only", [&] { repo.git({"add", "a.txt"}); }, "", " save ",
         "The staged source changes moved after the handover was generated. Regenerate it before continuing."},
        {"another commit", [&] { repo.git({"commit", "-q", "--allow-empty", "-m", "other"}); }, "", " save ",
         "The source branch changed to a different commit after review. Regenerate the integration checkpoint."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the rows independent: branch and index return to the parent while a.txt keeps "b",
        // because a mixed reset leaves files alone. That also undoes the staging and the extra
        // commit of earlier rows. Removing new.txt is harmless when it does not exist.
        repo.git({"reset", "-q", "--mixed", expected.parent});
        std::filesystem::remove(repo.path() / "new.txt");
        if (c.arrange) c.arrange();
        std::string const tip = repo.git({"rev-parse", "HEAD"});
        auto r = commit(c.head.empty() ? expected.parent : c.head, c.message);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.expected);
        EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), tip);
    }
}

// Under a filter the reviewed files (their bytes as they are) are not what
// git stores, and the write proves git's form of them by git's own runs, in
// the first request and in a repeated one alike. Where such a run gives no
// answer, the write refuses naming it, never as though the files or the
// branch had changed, and nothing moves; once git answers, it goes on.
TEST_F(ReviewedCheckpoint, AProofOfGitsFormThatGitDidNotAnswerIsNoChange) {
    // The filter shifts letters by 13 places, so clean and smudge can be the same command: "plain"
    // is stored as "cynva", and the same shift turns it back.
    repo.git({"config", "filter.seal.clean", "tr a-zA-Z n-za-mN-ZA-M"});
    repo.git({"config", "filter.seal.smudge", "tr a-zA-Z n-za-mN-ZA-M"});
    repo.write(".gitattributes", "secret.txt filter=seal\n");
    repo.write("secret.txt", "plain\n");
    // commit_all also takes the fixture's pending a.txt change, so the parent and index recorded
    // in SetUp no longer apply. This test uses its own values from here on, leaving secret.txt as
    // the one changed file.
    std::string const parent = repo.commit_all("sealed");
    std::string const index = repo.git({"write-tree"});
    repo.write("secret.txt", "a new plain secret\n");
    auto const reviewed = git::snapshot_working_tree(repo.path(), git::ConfiguredPrograms::Never);
    ASSERT_TRUE(reviewed);
    // The raw bytes and git's filtered form must give different trees; if they were equal, the
    // filter would play no part and the test would prove nothing.
    ASSERT_NE(*reviewed, *git::snapshot_working_tree(repo.path(), git::ConfiguredPrograms::AsGit));
    // Hides the fixture's commit(), which would send the outdated parent and trees from SetUp.
    auto const commit = [&] {
        return handover::commit_reviewed_handover_checkpoint(repo.path(), "main", parent, index, *reviewed, "save");
    };
    FailingGit failing(dir / "fake");
    struct Case {
        char const* name;
        char const* answered;  // the message once git answers
    };
    std::vector<Case> const cases = {
        {"the first request", "Reviewed source committed on \"main\". Nothing was merged."},
        {"a repeated request", "Reviewed source commit on \"main\" was recovered. Nothing was merged."},
    };
    // Order matters: the successful commit that ends the first round is what makes the second
    // round a repeated request. Each round first fails the hash-object run, then clears the
    // failure and sends the identical request again.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const tip = repo.git({"rev-parse", "HEAD"});
        int const failed = failing.failures();
        failing.fail("hash-object --path=secret.txt", GitFailure::Killed);
        auto const refused = commit();
        failing.clear();
        // Exactly one more failure than before shows that the planned git run was reached. Without
        // this check, a refusal for some other reason could pass for the one under test.
        EXPECT_EQ(failing.failures(), failed + 1) << "the planned run never came";
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, GitErrorKind::Unknown) << refused.error().message;
        EXPECT_NE(refused.error().raw.find("git hash-object --path=secret.txt --stdin gave no answer"),
                  std::string::npos)
            << refused.error().raw;
        EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), tip);
        auto const answered = commit();
        ASSERT_TRUE(answered) << answered.error().message << " " << answered.error().raw;
        EXPECT_EQ(answered->message, c.answered);
    }
}

}  // namespace
}  // namespace ravel::test

namespace ravel::test {
namespace {

TEST_F(Checkpoint, UnstagedAndUntrackedFilesButNotStagedOrIgnoredOnes) {
    repo.write(".gitignore", "*.log\n");
    repo.write("staged.txt", "s\n");
    repo.git({"add", "staged.txt"});
    repo.write("new file.txt", "n\n");
    repo.write("skip.log", "l\n");
    // Four files differ from the commit in some way besides a.txt, but staged.txt is fully staged
    // and skip.log matches the ignore pattern. The .gitignore itself is untracked, so it is
    // listed, and the name with a space comes back unquoted.
    auto files = handover::unstaged_or_untracked_files(repo.path());
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(*files, (std::vector<std::string>{".gitignore", "a.txt", "new file.txt"}));
}

}  // namespace
}  // namespace ravel::test

namespace ravel::test {
namespace {

// A checkpoint commit cut short between its branch move and its index: the
// recovery brings the index to what the finished write (or its rollback)
// leaves, and leaves alone whatever changed since.
struct InterruptedCheckpoint : Checkpoint {
    TempDir data;
    // The base setup runs first, since the members below read expected. The variable gives the
    // test an application data folder of its own, and TearDown unsets it so that later tests in
    // the process do not inherit a folder that is gone.
    void SetUp() override {
        Checkpoint::SetUp();
        ::setenv("RAVELTHORN_APP_DATA_DIR", data.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }

    // Creates only the commit object; no branch, index or file changes. Each test decides whether
    // to move main to it.
    std::string commit_of_snapshot() const {
        return repo.git({"commit-tree", expected.worktree_tree, "-p", expected.parent, "-m", "checkpoint"});
    }
    // A hand-made record of an unfinished write, carrying both trees so the recovery can tell an
    // index still at the old state from one that has followed. The step says which way to finish:
    // "moving" goes forward to the commit, "rollingBack" returns to the parent.
    git::PendingIntent intent(std::string const& commit, std::string const& step) const {
        git::PendingIntent i;
        i.id = "test";
        i.kind = std::string(handover::kCheckpointCommitIntent);
        i.repository = repo.path();
        i.details = {{"branch", "main"},
                     {"parent", expected.parent},
                     {"commit", commit},
                     {"tree", expected.worktree_tree},
                     {"indexTree", expected.index_tree},
                     {"step", step}};
        return i;
    }
    // Pairs each kind of record with the function that settles it. The lock kind is needed as
    // well, because a killed commit also leaves git's index lock behind.
    static std::map<std::string, git::IntentRecovery, std::less<>> recoveries() {
        return {{std::string(handover::kCheckpointCommitIntent), handover::recover_checkpoint_commit},
                {std::string(git::kOwnedLockIntent), git::recover_owned_lock}};
    }
};

// The instance that commits until the hook kills it right after git moved
// the branch. Skipped unless started by the test below.
TEST(CheckpointKilledInstance, CommitsUntilKilled) {
    // Runs in a second process and works on the checkout its caller names. The other three
    // variables are read without a check, so whoever sets this one must set them too.
    char const* checkout = std::getenv("RAVEL_CHECKPOINT_CHILD_CHECKOUT");
    if (!checkout) GTEST_SKIP() << "started only by the killed-instance test";
    ::setenv("RAVEL_TEST_VICTIM", std::to_string(::getpid()).c_str(), 1);
    handover::CheckpointExpectation const e{"main",
                                            std::getenv("RAVEL_CHECKPOINT_CHILD_PARENT"),
                                            std::getenv("RAVEL_CHECKPOINT_CHILD_INDEX"),
                                            std::getenv("RAVEL_CHECKPOINT_CHILD_TREE"),
                                            "checkpoint",
                                            true};
    (void)handover::commit_handover_checkpoint_inner(checkout, e);
    // Reached only if the commit call returned, which means the hook never killed the process.
    FAIL() << "the hook did not stop this instance";
}

TEST_F(InterruptedCheckpoint, AKillAfterTheBranchMoveIsFinishedOnceWithoutTouchingTheFiles) {
    // The hook kills the process that started git, not git itself, which is why the test then has
    // to wait for git to finish. The escaped quotes leave the variable for the hook's shell to
    // expand, from the environment the child passes on.
    run_once_after_ref_move(repo, dir / "hook-ran", "kill -9 \"$RAVEL_TEST_VICTIM\"");
    ASSERT_TRUE(run_killed_instance("CheckpointKilledInstance.CommitsUntilKilled",
                                    {"RAVEL_CHECKPOINT_CHILD_CHECKOUT=" + repo.path().string(),
                                     "RAVEL_CHECKPOINT_CHILD_PARENT=" + expected.parent,
                                     "RAVEL_CHECKPOINT_CHILD_INDEX=" + expected.index_tree,
                                     "RAVEL_CHECKPOINT_CHILD_TREE=" + expected.worktree_tree}));
    std::filesystem::remove(repo.path() / ".git/hooks/reference-transaction");
    // git finishes its ref move after its caller died.
    auto const git_at_work = [&] {
        return std::filesystem::exists(repo.path() / ".git/refs/heads/main.lock") ||
               std::filesystem::exists(repo.path() / ".git/HEAD.lock");
    };
    // Waits at most 600 × 50 ms, or 30 seconds, and the assertion after it fails the test if git
    // still holds a ref lock by then.
    for (int i = 0; i < 600 && git_at_work(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(git_at_work());

    std::string const moved = repo.git({"rev-parse", "main"});
    ASSERT_NE(moved, expected.parent);
    // The killed commit still holds git's index lock, over the index as it
    // was: no git of the user's takes the commit's changes for staged
    // reversals until the next start brings the index along.
    EXPECT_TRUE(std::filesystem::exists(repo.path() / ".git/index.lock"));
    // write-tree takes a lock on the index it reads, and index.lock is still held here. A copy
    // named through GIT_INDEX_FILE gets a lock of its own, so the index can be inspected without
    // disturbing the state to be recovered.
    std::filesystem::copy_file(repo.path() / ".git/index", dir / "as-left.index");
    EXPECT_EQ(repo.git({"write-tree"}, {}, {"GIT_INDEX_FILE=" + (dir / "as-left.index").string()}),
              expected.index_tree);
    auto report = git::recover_interrupted_writes(recoveries());
    // Both records the killed instance left, the commit's and the lock's, have to be settled in
    // this single pass; the second pass further down then finds none.
    EXPECT_EQ(report.settled, 2u) << report.describe();
    EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git/index.lock"));
    EXPECT_EQ(repo.git({"write-tree"}), expected.worktree_tree);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(read_text(repo.path() / "a.txt"), "b\n");
    EXPECT_TRUE(git::read_write_intents().empty());
    // Nothing is left to do twice.
    EXPECT_EQ(git::recover_interrupted_writes(recoveries()).settled, 0u);
    EXPECT_EQ(repo.git({"rev-parse", "main"}), moved);
}

TEST_F(InterruptedCheckpoint, RecoveryFinishesOrLeavesAloneByWhatItFinds) {
    std::string const parent = expected.parent;
    struct Case {
        char const* name;
        std::string step;
        std::function<std::string()> arrange;  // answers the recorded commit
        std::string tip;                       // "parent", "commit" or "other"
        std::string index;                     // "index", "tree" or "other"
    };
    // The index follows the commit only where main still stands on it, main is checked out and the
    // index is still the old one. Otherwise the index stays as found, except in the rollback case,
    // where branch and index both go back.
    std::vector<Case> const cases = {
        {"moved, index behind", "moving",
         [&] {
             auto c = commit_of_snapshot();
             repo.git({"update-ref", "refs/heads/main", c, parent});
             return c;
         },
         "commit", "tree"},
        {"never moved", "moving", [&] { return commit_of_snapshot(); }, "parent", "index"},
        {"moved, something staged since", "moving",
         [&] {
             // Staging s.txt gives an index that is neither the old tree nor the commit's.
             // Replacing it would drop what was staged, so "other" is expected.
             auto c = commit_of_snapshot();
             repo.git({"update-ref", "refs/heads/main", c, parent});
             repo.write("s.txt", "s\n");
             repo.git({"add", "s.txt"});
             return c;
         },
         "commit", "other"},
        {"moved on since", "moving",
         [&] {
             // The later commit is made without -a, so it records the index, which still holds the
             // parent's tree. Index and new tip already agree, and bringing the index to the
             // interrupted commit would stage changes nobody made.
             auto c = commit_of_snapshot();
             repo.git({"update-ref", "refs/heads/main", c, parent});
             repo.git({"commit", "-q", "--allow-empty", "-m", "later"});
             return c;
         },
         "other", "index"},
        {"rollback cut short", "rollingBack",
         [&] {
             // read-tree puts the index at the commit's tree, so both branch and index are ahead
             // and only the recorded step tells this from a finished commit. Both must return to
             // the parent's state.
             auto c = commit_of_snapshot();
             repo.git({"update-ref", "refs/heads/main", c, parent});
             repo.git({"read-tree", expected.worktree_tree});
             return c;
         },
         "parent", "index"},
        {"another branch checked out", "moving",
         [&] {
             // The index now belongs to the branch "other", which starts at the parent, so it must
             // not be moved to the commit on main.
             auto c = commit_of_snapshot();
             repo.git({"update-ref", "refs/heads/main", c, parent});
             repo.git({"switch", "-q", "-c", "other", parent});
             return c;
         },
         "commit", "index"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The switch comes first because reset moves whichever branch is checked out, and git will
        // not delete the current one. try_git tolerates "other" not existing. a.txt is written
        // last, since the forced switch may overwrite it.
        repo.git({"switch", "-q", "-f", "main"});
        repo.git({"reset", "-q", "--mixed", parent});
        repo.try_git({"branch", "-D", "other"});
        std::filesystem::remove(repo.path() / "s.txt");
        repo.write("a.txt", "b\n");
        std::string const commit = c.arrange();
        auto outcome = handover::recover_checkpoint_commit(intent(commit, c.step));
        ASSERT_TRUE(outcome) << outcome.error();
        // Settled is expected even where the recovery changes nothing: it means the record needs
        // no further work, not that something was repaired.
        EXPECT_EQ(*outcome, git::RecoveryOutcome::Settled);
        std::string const tip = repo.git({"rev-parse", "main"});
        if (c.tip == "parent") {
            EXPECT_EQ(tip, parent);
        }
        if (c.tip == "commit") {
            EXPECT_EQ(tip, commit);
        }
        if (c.tip == "other") {
            EXPECT_NE(tip, parent);
            EXPECT_NE(tip, commit);
        }
        std::string const index = repo.git({"write-tree"});
        if (c.index == "index") {
            EXPECT_EQ(index, expected.index_tree);
        }
        if (c.index == "tree") {
            EXPECT_EQ(index, expected.worktree_tree);
        }
        if (c.index == "other") {
            EXPECT_NE(index, expected.index_tree);
            EXPECT_NE(index, expected.worktree_tree);
        }
        // Recovery may move the branch and index but never the file, whichever way the case ends.
        EXPECT_EQ(read_text(repo.path() / "a.txt"), "b\n");
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git/HEAD.lock"));
    }
}

// The next commit of the checkout finishes an interrupted one first, so the
// repeated request commits nothing twice.
TEST_F(InterruptedCheckpoint, TheNextCommitFinishesAnInterruptedOneFirst) {
    std::string const commit = commit_of_snapshot();
    repo.git({"update-ref", "refs/heads/main", commit, expected.parent});
    auto started =
        git::WriteIntent::begin(handover::kCheckpointCommitIntent, repo.path(), intent(commit, "moving").details);
    ASSERT_TRUE(started);
    // The record as a killed writer leaves it: its owner is gone.
    auto record = started->record();
    started->keep();
    Json planted = parse_json(read_text(record.file)).value();
    // 0x7ffffffe is 2147483646, far above the highest process id Linux hands out, so no running
    // process can be taken for the record's owner.
    planted["ownerPid"] = 0x7ffffffe;
    write_text(record.file, dump_json(planted));
    // Called directly rather than through a new commit, so the index and the empty intent list
    // below show the work of this step alone.
    handover::settle_interrupted_checkpoints(repo.path());
    EXPECT_EQ(repo.git({"write-tree"}), expected.worktree_tree);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_TRUE(git::read_write_intents().empty());
}

}  // namespace
}  // namespace ravel::test
