#include <gtest/gtest.h>

#include <cstdlib>

#include "git_changes/commit_staged.h"
#include "json/json.h"
#include "support/git_interposer.h"
#include "support/git_scenarios.h"
#include "support/killed_write.h"
#include "support/private_home.h"

namespace ravel::test {
namespace {

using namespace git_changes;
using git::GitErrorKind;

struct CommitTest : ::testing::Test {
    PrivateRavelthornHome home;  // the repository write lock stays out of the real home
    TempDir dir;
    GitRepo repo = committed_repo(dir / "repo");

    std::optional<std::string> head() {
        auto r = repo.try_git({"rev-parse", "--verify", "HEAD"});
        if (r.code != 0) return std::nullopt;
        return r.out.substr(0, r.out.size() - 1);
    }
    std::string tree() { return repo.git({"write-tree"}); }

    // The records of writes of several steps stay out of the real data folder.
    std::optional<std::string> saved_data_dir_;
    void SetUp() override {
        if (char const* old = std::getenv("RAVELTHORN_APP_DATA_DIR")) saved_data_dir_ = old;
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
    }
    void TearDown() override {
        if (saved_data_dir_)
            ::setenv("RAVELTHORN_APP_DATA_DIR", saved_data_dir_->c_str(), 1);
        else
            ::unsetenv("RAVELTHORN_APP_DATA_DIR");
    }
};

TEST_F(CommitTest, CommitsTheReviewedSelection) {
    repo.write("a.txt", "two\n");
    repo.git({"add", "a.txt"});
    repo.write("b.txt", "not staged\n");
    auto r = commit_staged(repo.path(), "  update a  ", false, head(), tree());
    ASSERT_TRUE(r) << r.error().message << r.error().raw;
    EXPECT_EQ(r->message, "Committed the staged changes.");
    EXPECT_EQ(r->branch, "main");
    EXPECT_EQ(r->new_sha, head());
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "update a");
    ASSERT_TRUE(r->undo);
    EXPECT_EQ(json::Writer<git::UndoToken>::write(*r->undo).dump(),
              Json({{"op", "commit"}, {"prevBranch", "main"}, {"prevSha", repo.git({"rev-parse", "HEAD~1"})},
                    {"branchName", nullptr}, {"undoable", true}, {"expectedBranch", "main"},
                    {"expectedSha", *r->new_sha}, {"branchSha", nullptr}})
                  .dump());

    repo.write("a.txt", "three\n");
    repo.git({"add", "a.txt"});
    r = commit_staged(repo.path(), "amended", true, head(), tree());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->message, "Amended the latest commit with the staged changes.");
    EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "2");
}

TEST_F(CommitTest, RefusalsBeforeAnyCommit) {
    GitRepo unborn(dir / "unborn");
    unborn.write("x.txt", "x");
    unborn.git({"add", "x.txt"});
    auto unborn_tree = unborn.git({"write-tree"});
    repo.write("a.txt", "two\n");
    repo.git({"add", "a.txt"});
    struct Case {
        std::string name;
        OpResult<git::GitOpResult> result;
        GitErrorKind kind;
        std::string message;
    };
    std::string const changed = "HEAD or the staged-file selection changed after review. Refresh Git and try again.";
    Case const cases[] = {
        {"blank message", commit_staged(repo.path(), " \n\t", false, std::nullopt, "x"), GitErrorKind::InvalidName,
         "Add a short note about what you changed."},
        {"head expected absent", commit_staged(repo.path(), "m", false, std::nullopt, tree()),
         GitErrorKind::StalePreview, changed},
        {"other tree", commit_staged(repo.path(), "m", false, head(), "0000"), GitErrorKind::StalePreview, changed},
        {"amend unborn", commit_staged(unborn.path(), "m", true, std::nullopt, unborn_tree),
         GitErrorKind::NothingToCommit, "There is no commit to amend yet."},
    };
    for (auto const& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().kind, c.kind) << c.name;
        EXPECT_EQ(c.result.error().message, c.message) << c.name;
    }
    repo.git({"reset", "-q"});
    auto nothing = commit_staged(repo.path(), "m", true, head(), tree());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, "There are no staged changes to commit.");

    auto first = commit_staged(unborn.path(), "first", false, std::nullopt, unborn_tree);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->new_sha);
    ASSERT_TRUE(first->undo);
    EXPECT_EQ(first->undo->prev_sha, "");
    EXPECT_FALSE(first->undo->undoable);
}

TEST_F(CommitTest, AHookThatStagesMoreIsRolledBack) {
    repo.write("a.txt", "two\n");
    repo.git({"add", "a.txt"});
    repo.write("extra.txt", "sneaky\n");
    install_hook(repo, "pre-commit", "git add extra.txt\n");
    auto before = head();
    auto reviewed = tree();
    auto r = commit_staged(repo.path(), "m", false, before, reviewed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GitErrorKind::StalePreview);
    EXPECT_TRUE(r.error().message.starts_with("A Git hook staged additional files after review. The commit was rolled "
                                              "back and your exact staged selection was restored."))
        << r.error().message;
    EXPECT_TRUE(r.error().raw.starts_with("reviewed index tree: " + reviewed + "\ncommitted tree: ")) << r.error().raw;
    EXPECT_EQ(head(), before);
    EXPECT_EQ(tree(), reviewed);
}

TEST_F(CommitTest, ARejectingHookLeavesTheReviewedIndex) {
    repo.write("a.txt", "two\n");
    repo.git({"add", "a.txt"});
    repo.write("extra.txt", "sneaky\n");
    install_hook(repo, "pre-commit", "git add extra.txt\necho rejected >&2\nexit 1\n");
    auto reviewed = tree();
    auto before = head();
    auto r = commit_staged(repo.path(), "m", false, before, reviewed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Couldn't create the commit.");
    EXPECT_NE(r.error().raw.find("rejected"), std::string::npos);
    EXPECT_EQ(tree(), reviewed);
    EXPECT_EQ(head(), before);
}

TEST_F(CommitTest, RollbackNeverMovesARefSomeoneElseMoved) {
    auto before = head();
    repo.write("a.txt", "two\n");
    auto moved = repo.commit_all("someone else");
    auto error = rollback_hook_drift_commit(repo.path(), "refs/heads/main", before, std::string(40, '1'));
    ASSERT_TRUE(error);
    EXPECT_EQ(head(), moved);
    EXPECT_EQ(rollback_hook_drift_commit(repo.path(), "refs/heads/main", before, std::nullopt),
              "Git reported a successful commit, but its new commit SHA could not be read; no ref was moved.");
}

// Killed on its way through a hook's drifted commit, the commit ends as if it
// had seen the drift itself: HEAD and the reviewed index as before. A commit
// of the reviewed tree killed after it ran stays.
TEST_F(CommitTest, ACommitCutShortByACrashEndsWholeOrRolledBack) {
    struct Case {
        char const* name;
        bool amend;
        bool drifting_hook;
        test::GitInterposer::Step step;
        bool committed;  // the commit stands after the recovery
    };
    Case const cases[] = {
        {"killed after the drifted commit", false, true, {"commit -m", "", test::kKillWriter}, false},
        {"killed after the drifted amend", true, true, {"commit --amend", "", test::kKillWriter}, false},
        {"killed after the rollback of the ref", false, true, {"update-ref", "", test::kKillWriter}, false},
        {"killed after a reviewed commit", false, false, {"commit -m", "", test::kKillWriter}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r = committed_repo(dir / "cases" / c.name);
        r.write("a.txt", "two\n");
        r.git({"add", "a.txt"});
        r.write("extra.txt", "sneaky\n");
        if (c.drifting_hook) install_hook(r, "pre-commit", "git add extra.txt\n");
        auto const before = r.git({"rev-parse", "HEAD"});
        auto const reviewed = r.git({"write-tree"});
        {
            test::GitInterposer crash(dir / "interposer" / c.name, {c.step});
            EXPECT_TRUE(test::killed_while_running(
                [&] { (void)commit_staged(r.path(), "m", c.amend, before, reviewed); }));
        }
        ASSERT_NE(r.git({"rev-parse", "HEAD"}) + r.git({"write-tree"}), before + reviewed);
        auto report = git::recover_interrupted_writes({{"commitStaged", recover_interrupted_staged_commit}});
        EXPECT_EQ(report.settled, 1u) << report.describe();
        if (c.committed) {
            EXPECT_EQ(r.git({"rev-parse", "HEAD^"}), before);
            EXPECT_EQ(r.git({"rev-parse", "HEAD^{tree}"}), reviewed);
        } else {
            EXPECT_EQ(r.git({"rev-parse", "HEAD"}), before);
            EXPECT_EQ(r.git({"write-tree"}), reviewed);
        }
    }
}

}  // namespace
}  // namespace ravel::test
