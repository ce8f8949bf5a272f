#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "git/index_paths.h"
#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "handover/branch_move.h"
#include "support/git_interposer.h"
#include "support/git_scenarios.h"
#include "support/killed_instance.h"
#include "support/private_write_folders.h"
#include "support/racing_user.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using handover::BranchMove;
using handover::CheckoutFollows;

// The instance that moves main with its files until the hook kills it right
// after git moved the ref. Skipped unless started by the test below.
TEST(BranchMoveKilledInstance, MovesUntilKilled) {
    char const* checkout = std::getenv("RAVEL_MOVE_CHILD_CHECKOUT");
    if (!checkout) GTEST_SKIP() << "started only by the killed-instance test";
    ::setenv("RAVEL_TEST_VICTIM", std::to_string(::getpid()).c_str(), 1);
    (void)handover::move_checked_out_branch(
        checkout, BranchMove{"main", std::getenv("RAVEL_MOVE_CHILD_FROM"), std::getenv("RAVEL_MOVE_CHILD_TO"),
                             CheckoutFollows::IndexAndFiles});
    FAIL() << "the hook did not stop this instance";
}

struct InterruptedBranchMove : ::testing::Test {
    TempDir dir;
    TempDir data;
    void SetUp() override { ::setenv("RAVELTHORN_APP_DATA_DIR", data.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }
};

// The application dies between the ref move and the files: the next start
// brings the files along while nothing changed since, and otherwise moves
// the branch back to where the files still are, or leaves a branch the user
// moved on alone.
TEST_F(InterruptedBranchMove, AMoveKilledBeforeItsFilesFollowEndsWholeAtTheNextStart) {
    struct Case {
        char const* name;
        std::function<void(GitRepo const&)> user;  // after the kill
        bool files_followed;  // else main stands where the files are
        std::string status;
    };
    std::vector<Case> const cases = {
        {"nothing changed since", [](GitRepo const&) {}, true, ""},
        {"a save of a file the move replaces", [](GitRepo const& r) { r.write("t.txt", "saved"); }, false,
         " M t.txt"},
        // The index lock the dead move held stops git until the user removes
        // it, as git's own message tells them to.
        {"a commit of their own on top",
         [](GitRepo const& r) {
             EXPECT_NE(r.try_git({"commit", "-q", "-m", "mine"}).code, 0);
             std::filesystem::remove(r.path() / ".git" / "index.lock");
             r.git({"commit", "-q", "-m", "mine"});
         },
         false, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / c.name);
        r.write("a.txt", "one\n");
        std::string const base = r.commit_all("base");
        r.write("t.txt", "made\n");
        std::string const made = r.commit_all("made");
        auto const mark = dir / (std::string(c.name) + " ran");
        run_once_after_ref_move(r, mark, "kill -9 \"$RAVEL_TEST_VICTIM\"");
        ASSERT_TRUE(run_killed_instance("BranchMoveKilledInstance.MovesUntilKilled",
                                        {"RAVEL_MOVE_CHILD_CHECKOUT=" + r.path().string(),
                                         "RAVEL_MOVE_CHILD_FROM=" + made, "RAVEL_MOVE_CHILD_TO=" + base}));
        std::filesystem::remove(r.path() / ".git/hooks/reference-transaction");
        ASSERT_EQ(r.git({"rev-parse", "main"}), base);
        ASSERT_EQ(git::read_write_intents(handover::kBranchMoveIntent).size(), 1u);
        c.user(r);
        std::string const main_before_recovery = r.git({"rev-parse", "main"});

        auto report = git::recover_interrupted_writes(
            {{std::string(handover::kBranchMoveIntent), handover::recover_branch_move},
             {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
        EXPECT_EQ(report.failed, 0u) << report.describe();
        EXPECT_TRUE(git::read_write_intents().empty());
        EXPECT_EQ(r.git({"status", "--porcelain"}), c.status);
        if (c.files_followed) {
            EXPECT_EQ(r.git({"rev-parse", "main"}), base);
            EXPECT_FALSE(std::filesystem::exists(r.path() / "t.txt"));
        } else if (main_before_recovery == base) {
            EXPECT_EQ(r.git({"rev-parse", "main"}), made);
            EXPECT_EQ(read_text(r.path() / "t.txt"), "saved");
        } else {
            EXPECT_EQ(r.git({"rev-parse", "main"}), main_before_recovery);
            EXPECT_EQ(r.git({"rev-parse", "main^"}), base);
        }
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "HEAD.lock"));
    }
}


struct BranchMoveBesideTheUser : ::testing::Test {
    TempDir dir;
    PrivateWriteFolders folders{dir.path()};
};

// The user's git at the moment the branch moves: right before git's ref
// update (the move has given HEAD's lock up for it) or right after. A git
// that would switch the checkout or write its index finds git's index lock
// held and refuses, as beside any running git; a switch that only rewrites
// HEAD at the new commit (to a new branch from it, or detached) lands, and
// the index and files follow the commit as after the move and then that
// switch. The move ends whole, and what the user had stays.
TEST_F(BranchMoveBesideTheUser, TheUsersGitWhileTheBranchMovesRefusesOrLandsAfterTheMove) {
    struct Case {
        char const* name;
        CheckoutFollows follows;
        std::string user;  // shell, in the checkout
        bool before_ref_update;
        std::string status;  // of the checkout at the end
        bool refused = true;                // the user's git refused for git's index lock
        std::string head = "refs/heads/main";  // what HEAD names at the end ("HEAD": detached)
    };
    std::vector<Case> const cases = {
        {"a switch to another branch right after the branch moved", CheckoutFollows::IndexAndFiles,
         "\"$real\" switch -q other", false, ""},
        {"a commit of another file right after the branch moved", CheckoutFollows::IndexAndFiles,
         "printf mine > a.txt && \"$real\" commit -q -m mine -- a.txt", false, " M a.txt"},
        {"a hard reset right after the branch moved", CheckoutFollows::IndexAndFiles, "\"$real\" reset -q --hard",
         false, ""},
        {"a switch to another branch right before the branch moves", CheckoutFollows::IndexAndFiles,
         "\"$real\" switch -q other", true, ""},
        {"a commit right after the ref alone moved back", CheckoutFollows::Nothing,
         "\"$real\" commit -q --allow-empty -m mine", false, "M  s.txt\nA  t.txt"},
        {"a switch to a new branch from the new commit right after the branch moved", CheckoutFollows::IndexAndFiles,
         "\"$real\" switch -q -c new", false, "", false, "refs/heads/new"},
        {"a switch to a detached HEAD at the new commit right after the branch moved", CheckoutFollows::IndexAndFiles,
         "\"$real\" switch -q --detach", false, "", false, "HEAD"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "a\n");
        r.write("s.txt", "s\n");
        std::string const base = r.commit_all("base");
        r.git({"branch", "other"});
        r.write("s.txt", "made\n");
        r.write("t.txt", "t\n");
        std::string const made = r.commit_all("made");
        bool const forward = c.follows == CheckoutFollows::IndexAndFiles;
        if (forward) r.git({"reset", "-q", "--hard", base});
        auto const rc = dir / "rc" / c.name;
        fs::create_directories(rc.parent_path());
        std::string const action =
            in_checkout(r.path(), "{ " + c.user + "; } 2> '" + rc.string() + ".err'; echo $? > '" + rc.string() + "'");
        BranchMove const move{"main", forward ? base : made, forward ? made : base, c.follows, "moved"};
        std::expected<void, handover::BranchMoveError> moved;
        {
            GitInterposer user(dir / "interposer" / c.name,
                               {{"update-ref", c.before_ref_update ? action : "", c.before_ref_update ? "" : action}});
            moved = handover::move_checked_out_branch(r.path(), move);
        }
        ASSERT_TRUE(moved) << moved.error().error.message << " " << moved.error().error.raw;
        ASSERT_TRUE(fs::exists(rc)) << "the user's git never ran";
        if (c.refused) {
            EXPECT_NE(read_text(rc), "0\n");
            EXPECT_NE(read_text(rc.string() + ".err").find("index.lock': File exists"), std::string::npos)
                << read_text(rc.string() + ".err");
        } else {
            EXPECT_EQ(read_text(rc), "0\n") << read_text(rc.string() + ".err");
        }
        EXPECT_EQ(r.git({"rev-parse", "--symbolic-full-name", "HEAD"}), c.head);
        EXPECT_EQ(r.git({"rev-parse", "HEAD"}), move.to);
        EXPECT_EQ(r.git({"rev-parse", "main"}), move.to);
        EXPECT_EQ(r.git({"rev-parse", "other"}), base);
        EXPECT_EQ(r.git({"status", "--porcelain"}), c.status);
        EXPECT_EQ(r.git({"log", "-g", "-1", "--format=%gs", "main"}), "moved");
        EXPECT_FALSE(fs::exists(r.path() / ".git" / "index.lock"));
        EXPECT_EQ(folders.write_records(), 0u);
    }
}

// What an index holds but the stat data: its version, its extensions and
// each entry's mode, id, stage and flags (skip-worktree, assume-unchanged) as
// git lists them. Whether git keeps an index split is its own choice of the
// moment (it writes a split index whole when its entries changed in a second
// the index may not show), so the split's own extension is left out.
std::string index_without_stat_data(GitRepo const& r) {
    auto const parsed = git::parse_index_file(read_text(r.path() / ".git" / "index"));
    if (!parsed) return "unparsed";
    std::string out = "version " + std::to_string(parsed->version) + "; extensions";
    for (auto const& e : parsed->extensions)
        if (e != "link") out += " " + e;
    return out + "\n" + r.git({"ls-files", "-s", "-v"});
}

// Twin repositories with equal commits: one moved by the application, one by
// plain git (update-ref with the same message, the stat data refreshed,
// read-tree -m -u). Both end with the same index (its entries and their
// flags, its version and extensions), the same files, the same status and
// the same reflogs.
TEST_F(BranchMoveBesideTheUser, TheIndexAndTheFilesAreGitsOwnTwoTreeReadsResult) {
    ScopedEnv dates;
    dates.set("GIT_AUTHOR_DATE", "1700000000 +0000").set("GIT_COMMITTER_DATE", "1700000000 +0000");
    struct Case {
        char const* name;
        std::vector<std::vector<std::string>> setup;  // git commands run in both twins before the move
    };
    std::vector<Case> const cases = {
        {"a plain index", {}},
        {"skip-worktree entries of a sparse checkout", {{"sparse-checkout", "set", "--cone", "keep"}}},
        {"a sparse index", {{"sparse-checkout", "set", "--cone", "--sparse-index", "keep"}}},
        {"assume-unchanged entries on both sides of the move",
         {{"update-index", "--assume-unchanged", "a.txt"}, {"update-index", "--assume-unchanged", "keep/k.txt"}}},
        {"an intent-to-add entry", {{"add", "-N", "extra.txt"}}},
        {"index format 4", {{"update-index", "--index-version", "4"}}},
        {"a split index", {{"update-index", "--split-index"}}},
        {"an untracked cache", {{"update-index", "--untracked-cache"}, {"status", "--porcelain"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GitRepo> twins;
        std::string from, to;
        for (char const* twin : {"application", "git"}) {
            GitRepo r(dir / "twins" / c.name / twin);
            r.write("a.txt", "a\n");
            r.write("keep/k.txt", "k\n");
            r.write("out/o1.txt", "o1\n");
            r.write("out/o2.txt", "o2\n");
            from = r.commit_all("from");
            r.write("keep/k.txt", "K\n");
            r.write("keep/k2.txt", "k2\n");
            r.write("out/o1.txt", "O1\n");
            r.write("out/o3.txt", "o3\n");
            fs::remove(r.path() / "out/o2.txt");
            to = r.commit_all("to");
            r.git({"reset", "-q", "--hard", from});
            r.write("extra.txt", "extra\n");
            for (auto const& args : c.setup) r.git(args);
            twins.push_back(std::move(r));
        }
        auto moved = handover::move_checked_out_branch(
            twins[0].path(), BranchMove{"main", from, to, CheckoutFollows::IndexAndFiles, "merge topic: moved"});
        ASSERT_TRUE(moved) << moved.error().error.message << " " << moved.error().error.raw;
        GitRepo const& plain = twins[1];
        plain.git({"update-ref", "-m", "merge topic: moved", "refs/heads/main", to, from});
        plain.git({"update-index", "-q", "--refresh"});
        plain.git({"read-tree", "-m", "-u", from, to});

        EXPECT_EQ(index_without_stat_data(twins[0]), index_without_stat_data(plain));
        EXPECT_EQ(twins[0].git({"ls-files", "-s", "-v", "--sparse"}), plain.git({"ls-files", "-s", "-v", "--sparse"}));
        EXPECT_EQ(tree_snapshot(twins[0].path(), {".git"}), tree_snapshot(plain.path(), {".git"}));
        EXPECT_EQ(twins[0].git({"status", "--porcelain", "--untracked-files=all"}),
                  plain.git({"status", "--porcelain", "--untracked-files=all"}));
        for (auto const* ref : {"main", "HEAD"})
            EXPECT_EQ(twins[0].git({"log", "-g", "--format=%H %gs %cd", ref}), plain.git({"log", "-g", "--format=%H %gs %cd", ref}))
                << ref;
    }
}


// A save the user made in the very second the index was written, of the same
// size as the file it replaced: git finds it only because the index file's
// own time says its entries of that second may be stale ("racily clean").
// The move's private copy of the index keeps that time, so git's read still
// refuses to replace the save, in the move and in the recovery of a move cut
// short alike.
TEST_F(BranchMoveBesideTheUser, ASaveInTheSecondTheIndexWasWrittenIsNeverReplaced) {
    struct Case {
        char const* name;
        bool cut_short;  // the ref moved and the application died before the files followed
    };
    for (auto const& c : {Case{"the move", false}, Case{"the recovery of a move cut short", true}}) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "racy" / c.name);
        r.git({"config", "core.trustctime", "false"});
        r.write("a.txt", "a\n");
        std::string const base = r.commit_all("base");
        r.write("t.txt", "made\n");
        std::string const made = r.commit_all("made");
        // The entry of t.txt and the index file both of one second.
        timespec const second[2] = {{1700000000, 0}, {1700000000, 0}};
        auto const t = r.path() / "t.txt";
        auto const index = r.path() / ".git" / "index";
        ASSERT_EQ(::utimensat(AT_FDCWD, t.c_str(), second, 0), 0);
        r.git({"update-index", "-q", "--refresh"});
        ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), second, 0), 0);
        // The save, in place and of the same size, in that second.
        write_text(t, "saved");
        ASSERT_EQ(::utimensat(AT_FDCWD, t.c_str(), second, 0), 0);

        if (c.cut_short) {
            r.git({"update-ref", "refs/heads/main", base, made});
            ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), second, 0), 0);
            git::PendingIntent intent;
            intent.kind = std::string(handover::kBranchMoveIntent);
            intent.repository = r.path();
            intent.details = Json{{"branch", "main"}, {"from", made}, {"to", base}};
            auto const outcome = handover::recover_branch_move(intent);
            ASSERT_TRUE(outcome) << outcome.error();
        } else {
            auto const moved = handover::move_checked_out_branch(
                r.path(), BranchMove{"main", made, base, CheckoutFollows::IndexAndFiles, "moved"});
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error().stop, handover::BranchMoveStop::FilesChanged) << moved.error().error.raw;
        }
        EXPECT_EQ(read_text(t), "saved");
        EXPECT_EQ(r.git({"rev-parse", "main"}), made);
        EXPECT_EQ(r.git({"status", "--porcelain"}), " M t.txt");
    }
}

}  // namespace
}  // namespace ravel::test
