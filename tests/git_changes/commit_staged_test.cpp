#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "git_changes/commit_staged.h"
#include "json/json.h"
#include "support/failing_git.h"
#include "support/git_interposer.h"
#include "support/racing_user.h"
#include "support/git_scenarios.h"
#include "support/killed_write.h"
#include "support/private_home.h"
#include "support/sync.h"
#include "support/checkout_state.h"
#include "support/users_acts.h"
#include "support/warning_capture.h"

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
// of the reviewed tree stays, also when the application died while git was
// still deciding it (the repository's own reference-transaction hook kills
// it): git's hooks recorded the commit before the branch moved.
TEST_F(CommitTest, ACommitCutShortByACrashEndsWholeOrRolledBack) {
    struct Case {
        char const* name;
        bool amend;
        bool drifting_hook;
        std::optional<test::GitInterposer::Step> step;  // none: killed from the transaction hook
        bool committed;  // the commit stands after the recovery
        bool local_setting = false;  // a committed file kept out of commits by skip-worktree, edited locally
    };
    Case const cases[] = {
        {"killed after the drifted commit", false, true, test::GitInterposer::Step{"commit -m", "", test::kKillWriter}, false},
        {"killed after the drifted amend", true, true, test::GitInterposer::Step{"commit --amend", "", test::kKillWriter},
         false},
        {"killed while git decided a drifted commit", false, true, std::nullopt, false},
        {"killed while git decided a drifted commit, beside a local setting", false, true, std::nullopt, false, true},
        {"killed while git decided a reviewed commit", false, false, std::nullopt, true},
        {"killed after a reviewed commit", false, false, test::GitInterposer::Step{"commit -m", "", test::kKillWriter},
         true},
    };
    auto const pid_file = dir / "writer.pid";
    auto const finished = dir / "git-finished";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r = committed_repo(dir / "cases" / c.name);
        if (c.local_setting) {
            r.write("conf.txt", "shared\n");
            r.commit_all("settings");
            r.git({"update-index", "--skip-worktree", "conf.txt"});
            r.write("conf.txt", "mine\n");
        }
        r.write("a.txt", "two\n");
        r.git({"add", "a.txt"});
        r.write("extra.txt", "sneaky\n");
        if (c.drifting_hook) install_hook(r, "pre-commit", "git add extra.txt\n");
        if (!c.step) {
            std::filesystem::remove(finished);
            install_hook(r, "reference-transaction",
                         "cat > /dev/null\ncase $1 in\n  prepared) " + test::kill_process_in(pid_file) +
                             " ;;\n  *) : > '" + finished.string() + "' ;;\nesac\n");
        }
        auto const before = r.git({"rev-parse", "HEAD"});
        auto const reviewed = r.git({"write-tree"});
        {
            std::optional<test::GitInterposer> crash;
            if (c.step) crash.emplace(dir / "interposer" / c.name, std::vector{*c.step});
            EXPECT_TRUE(test::killed_while_running([&] {
                test::write_text(pid_file, std::to_string(::getpid()));
                (void)commit_staged(r.path(), "m", c.amend, before, reviewed);
            }));
        }
        // git goes on after the application died.
        if (!c.step) {
            EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(finished); }, std::chrono::seconds(60)));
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
        // The index keeps what git keeps in it.
        if (c.local_setting) {
            EXPECT_EQ(r.git({"ls-files", "-v", "conf.txt"}), "S conf.txt");
            EXPECT_EQ(test::read_text(r.path() / "conf.txt"), "mine\n");
        }
    }
}

// Whenever a crash cuts the commit short, a commit the user makes before the
// next start stays on their branch, even one with the same message.
TEST_F(CommitTest, RecoveryNeverTakesTheUsersOwnCommit) {
    struct Case {
        char const* name;
        test::GitInterposer::Step step;
    };
    Case const cases[] = {
        {"killed after the drifted commit", {"commit -m", "", test::kKillWriter}},
        {"killed once the drifted commit was undone", {"update-ref", "", test::kKillWriter}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r = committed_repo(dir / "own" / c.name);
        r.write("a.txt", "two\n");
        r.git({"add", "a.txt"});
        r.write("extra.txt", "mine\n");
        install_hook(r, "pre-commit", "git add extra.txt\n");
        auto const before = r.git({"rev-parse", "HEAD"});
        auto const reviewed = r.git({"write-tree"});
        {
            test::GitInterposer crash(dir / "interposer-own" / c.name, {c.step});
            (void)test::killed_while_running([&] { (void)commit_staged(r.path(), "m", false, before, reviewed); });
        }
        std::filesystem::remove(r.path() / ".git" / "hooks" / "pre-commit");
        r.git({"add", "extra.txt"});
        r.git({"commit", "-q", "--allow-empty", "-m", "m"});
        auto const own = r.git({"rev-parse", "HEAD"});
        (void)git::recover_interrupted_writes({{"commitStaged", recover_interrupted_staged_commit}});
        EXPECT_EQ(r.git({"rev-parse", "HEAD"}), own);
        EXPECT_EQ(r.git({"write-tree"}), r.git({"rev-parse", "HEAD^{tree}"}));
    }
}

// A start stopped while the recovery of a cut commit ran git (the run ended
// by SIGTERM before it wrote a word) says which run stopped and how, never
// an empty reason; the record stays, and the next start settles it.
TEST_F(CommitTest, ARecoveryStoppedInItsGitRunNamesWhy) {
    GitRepo const r = committed_repo(dir / "stopped");
    r.write("a.txt", "two\n");
    r.git({"add", "a.txt"});
    auto const before = r.git({"rev-parse", "HEAD"});
    auto const reviewed = r.git({"write-tree"});
    {
        GitInterposer crash(dir / "interposer-stopped", {{"commit -m", "", kKillWriter}});
        EXPECT_TRUE(killed_while_running([&] { (void)commit_staged(r.path(), "m", false, before, reviewed); }));
    }
    auto const recover = [] { return git::recover_interrupted_writes({{"commitStaged", recover_interrupted_staged_commit}}); };
    {
        FailingGit stopped(dir / "failing-git");
        stopped.fail("rev-parse --show-toplevel", GitFailure::Terminated, 0);
        auto const report = recover();
        EXPECT_EQ(report.failed, 1u) << report.describe();
        std::string const lines = fmt::format("{}", fmt::join(report.lines, "\n"));
        EXPECT_NE(lines.find("Couldn't locate the checkout's index. (git rev-parse --show-toplevel: git was ended by "
                             "SIGTERM)"),
                  std::string::npos)
            << lines;
        EXPECT_EQ(lines.find("()"), std::string::npos) << lines;
    }
    auto const report = recover();
    EXPECT_EQ(report.settled, 1u) << report.describe();
    EXPECT_EQ(recover().settled, 0u);
    EXPECT_EQ(r.git({"rev-parse", "HEAD^"}), before);
}

// A commit cut short once git refused the commit a hook had staged more for
// (extra.txt), or once git made a reviewed commit, then one of the user's
// acts before the next start, beside plain git's twin (the hook's staging
// made by hand, then the same act): where the user changed what the hook
// staged, or moved HEAD, the index is left as the twin holds it; else the
// reviewed staging comes back, keeping every entry of the user's own (a
// path marked with `git add -N` among them); a reviewed commit stands. Each
// is settled once and logged.
TEST_F(CommitTest, ACommitCutShortKeepsWhatTheUserDidSince) {
    enum class End { Restored, Left, Finished };
    auto const append = [](GitRepo const& r, std::string const& file) {
        r.write(file, read_text(r.path() / file) + "mine\n");
    };
    struct Row {
        char const* name;
        bool drifting;  // a hook stages extra.txt for the commit
        std::function<void(GitRepo const&)> act;
        End end;
        std::string said;  // what the log names of the user's
    };
    std::vector<Row> const rows = {
        {"no act", true, [](GitRepo const&) {}, End::Restored, ""},
        {"an edit of what the hook staged", true, [&](GitRepo const& r) { append(r, "extra.txt"); }, End::Left,
         "extra.txt (edited)"},
        {"git add of an edit of what the hook staged", true,
         [&](GitRepo const& r) {
             append(r, "extra.txt");
             r.git({"add", "extra.txt"});
         },
         End::Left, "extra.txt (staged)"},
        {"an edit of another file", true, [&](GitRepo const& r) { append(r, "a.txt"); }, End::Restored, ""},
        {"git add -N of a new file", true,
         [](GitRepo const& r) {
             r.write("n.txt", "new\n");
             r.git({"add", "-N", "n.txt"});
         },
         End::Restored, ""},
        {"git commit -a", true, [](GitRepo const& r) { r.git({"commit", "-q", "-a", "-m", "mine"}); }, End::Left,
         "HEAD is at"},
        {"git switch to another branch", true, [](GitRepo const& r) { r.git({"switch", "-q", "-c", "other"}); },
         End::Left, "on refs/heads/other"},
        {"git stash", true, [](GitRepo const& r) { r.git({"stash", "-q"}); }, End::Restored, ""},
        {"no act", false, [](GitRepo const&) {}, End::Finished, ""},
        {"an edit of what it committed", false, [&](GitRepo const& r) { append(r, "a.txt"); }, End::Finished, ""},
        // HEAD given another name at the commit, or detached there with its
        // branch deleted after that or not: the commit is whole where HEAD is.
        {"git switch to another branch", false, users_acts::switch_away().act, End::Finished, ""},
        {"git checkout --detach", false, users_acts::detach().act, End::Finished, ""},
        {"git checkout --detach && git branch -D main", false, users_acts::detach_and_delete().act, End::Finished,
         "under another name since, with refs/heads/main gone"},
        // The same with the branch taken back to the commit before: the line
        // says where it stands.
        {"git switch -c mine && git branch -f main HEAD~1", false, users_acts::rename_and_take_back().act,
         End::Finished, "under another name since, with refs/heads/main back at "},
        {"git checkout --detach && git branch -f main HEAD~1", false, users_acts::detach_and_take_back().act,
         End::Finished, "under another name since, with refs/heads/main back at "},
    };
    auto const held = [](GitRepo const& r) {
        return std::map<std::string, std::string>{{"HEAD's tree", r.git({"rev-parse", "HEAD^{tree}"})},
                                                  {"index", r.git({"ls-files", "-s"})},
                                                  {"files", files_of(r.path())},
                                                  {"status", r.git({"status", "--porcelain", "--untracked-files=all"})}};
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(fmt::format("{}, then {}", row.drifting ? "a drifted commit refused" : "a reviewed commit", row.name));
        ++n;
        GitRepo const r = committed_repo(dir / "acts" / std::to_string(n));
        GitRepo const twin = committed_repo(dir / "twins" / std::to_string(n));
        for (auto const* each : {&r, &twin}) {
            each->write("a.txt", "two\n");
            each->git({"add", "a.txt"});
            each->write("extra.txt", "sneaky\nsecond\n");
        }
        if (row.drifting) install_hook(r, "pre-commit", "git add extra.txt\n");
        auto const before = r.git({"rev-parse", "HEAD"});
        auto const reviewed = r.git({"write-tree"});
        {
            GitInterposer crash(dir / "interposer" / std::to_string(n), {{"commit -m", "", kKillWriter}});
            EXPECT_TRUE(killed_while_running([&] { (void)commit_staged(r.path(), "m", false, before, reviewed); }));
        }
        std::filesystem::remove(r.path() / ".git" / "hooks" / "pre-commit");
        if (row.drifting) twin.git({"add", "extra.txt"});
        else twin.git({"commit", "-q", "-m", "m"});
        ASSERT_EQ(held(r), held(twin)) << "the cut differs from the twin's";
        row.act(r);
        row.act(twin);

        WarningCapture const log(WarningCapture::From::Information);
        auto const recover = [] { return git::recover_interrupted_writes({{"commitStaged", recover_interrupted_staged_commit}}); };
        auto const first = recover();
        EXPECT_EQ(first.settled, 1u) << first.describe();
        EXPECT_EQ(recover().settled, 0u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data" / "git-write-intents"),
                                std::filesystem::directory_iterator()),
                  0);
        EXPECT_NE(log.text().find(row.said), std::string::npos) << log.text();
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "index.lock"));
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "HEAD.lock"));
        switch (row.end) {
            case End::Left:
                EXPECT_EQ(held(r), held(twin));
                EXPECT_NE(log.text().find("it is left as it stands"), std::string::npos) << log.text();
                break;
            case End::Finished:
                EXPECT_EQ(held(r), held(twin));
                EXPECT_EQ(r.git({"rev-parse", "HEAD^"}), before);
                EXPECT_NE(log.text().find("it is finished at " + r.git({"rev-parse", "HEAD"})), std::string::npos)
                    << log.text();
                break;
            case End::Restored: {
                // The reviewed staging, every entry of the user's own kept.
                twin.git({"rm", "-q", "--cached", "--ignore-unmatch", "extra.txt"});
                EXPECT_EQ(held(r), held(twin));
                EXPECT_EQ(r.git({"rev-parse", "HEAD"}), before);
                EXPECT_EQ(r.git({"stash", "list"}).empty(), twin.git({"stash", "list"}).empty());
                EXPECT_NE(log.text().find("it is taken back: the index holds the reviewed staging again"),
                          std::string::npos)
                    << log.text();
                break;
            }
        }
    }
}

// The user switches branch while the commit runs: the commit lands only on
// the reviewed branch at the reviewed commit, the answer names the branch
// written, and the branch switched to keeps its commits and its index.
TEST_F(CommitTest, ABranchSwitchedMeanwhileNeverGetsTheReviewedCommit) {
    struct Case {
        char const* name;
        bool other_has_own_commit;
        bool after_git_committed;  // the switch comes right after git's commit
        bool committed;
        bool during_hooks = false;  // the switch comes while git runs the repository's pre-commit hook
    };
    Case const cases[] = {
        {"switched to a branch at the reviewed commit", false, false, false},
        {"switched to a branch of its own", true, false, false},
        {"switched right after git committed", true, true, true},
        {"switched while git ran the hooks of the repository", false, false, false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r = committed_repo(dir / "switch" / c.name);
        r.git({"branch", "other"});
        if (c.other_has_own_commit) {
            r.git({"switch", "-q", "other"});
            r.write("o.txt", "other\n");
            r.commit_all("other's own");
            r.git({"switch", "-q", "main"});
        }
        r.write("a.txt", "two\n");
        r.git({"add", "a.txt"});
        auto const before = r.git({"rev-parse", "HEAD"});
        auto const reviewed = r.git({"write-tree"});
        auto const other_before = r.git({"rev-parse", "other"});
        auto const switched_index = dir / "switched-index" / c.name;
        std::filesystem::create_directories(switched_index.parent_path());
        std::string const user_switch = test::user_git(r.path(), "switch -q other") + " && " +
                                        test::user_git(r.path(), "write-tree") + " > '" + switched_index.string() + "'";
        OpResult<git::GitOpResult> result = std::unexpected(git::GitOpError{});
        if (c.during_hooks) {
            install_hook(r, "pre-commit",
                         "git switch -q other && git write-tree > '" + switched_index.string() + "'\n");
            result = commit_staged(r.path(), "m", false, before, reviewed);
        } else {
            test::GitInterposer user(dir / "interposer-switch" / c.name,
                                     {{"commit -m", c.after_git_committed ? "" : user_switch,
                                       c.after_git_committed ? user_switch : ""}});
            result = commit_staged(r.path(), "m", false, before, reviewed);
        }
        EXPECT_EQ(r.git({"symbolic-ref", "HEAD"}), "refs/heads/other");
        EXPECT_EQ(r.git({"rev-parse", "other"}), other_before);
        EXPECT_EQ(r.git({"write-tree"}) + "\n", test::read_text(switched_index));
        if (c.committed) {
            ASSERT_TRUE(result) << result.error().message << "\n" << result.error().raw;
            EXPECT_EQ(result->branch, "main");
            EXPECT_EQ(result->new_sha, r.git({"rev-parse", "main"}));
            EXPECT_EQ(r.git({"rev-parse", "main^"}), before);
            EXPECT_EQ(r.git({"rev-parse", "main^{tree}"}), reviewed);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, GitErrorKind::StalePreview) << result.error().raw;
            EXPECT_EQ(result.error().message,
                      "HEAD or the staged-file selection changed after review. Refresh Git and try again.");
            EXPECT_EQ(r.git({"rev-parse", "main"}), before);
        }
    }
}

// A post-commit hook that is still at work when git's deadline ends the
// commit leaves the commit its hooks accepted, of exactly the reviewed tree:
// that is the answer, with its undo and git's end in its raw text, and the
// commit and the index stay as git left them.
TEST_F(CommitTest, ACommitWhoseHookOutlastsTheDeadlineIsTheAnswer) {
    repo.write("a.txt", "two\n");
    repo.git({"add", "a.txt"});
    auto const before = head();
    auto const reviewed = tree();
    install_hook(repo, "post-commit", "sleep 60\n");
    auto const started = std::chrono::steady_clock::now();
    auto r = commit_staged(repo.path(), "note", false, before, reviewed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    ASSERT_TRUE(r) << r.error().message << "\n" << r.error().raw;
    EXPECT_EQ(r->message, "Committed the staged changes.");
    EXPECT_EQ(r->new_sha, head());
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^"}), *before);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^{tree}"}), reviewed);
    EXPECT_EQ(tree(), reviewed);
    ASSERT_TRUE(r->undo);
    EXPECT_TRUE(r->undo->undoable);
    EXPECT_EQ(r->undo->prev_sha, *before);
    ASSERT_TRUE(r->raw);
    EXPECT_NE(r->raw->find("timed out"), std::string::npos) << *r->raw;
}

// The repository's own hooks run as git runs them, from the folder git takes
// them from, and the git commands they start see the repository's own
// configuration; one of them refusing the ref update refuses the commit.
TEST_F(CommitTest, TheRepositorysOwnHooksRunAsGitRunsThem) {
    struct Case {
        char const* name;
        std::optional<std::string> hooks_path;  // core.hooksPath, relative to the checkout
    };
    Case const cases[] = {{"the hooks folder", std::nullopt}, {"a configured hooks path", "my-hooks"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r = committed_repo(dir / "hooks" / c.name);
        auto const seen = dir / "seen" / c.name;
        std::filesystem::create_directories(seen);
        auto const hooks = c.hooks_path ? r.path() / *c.hooks_path : r.path() / ".git" / "hooks";
        if (c.hooks_path) r.git({"config", "core.hooksPath", *c.hooks_path});
        auto hook = [&](std::string const& name, std::string const& body) {
            test::write_text(hooks / name, "#!/bin/sh\n" + body);
            ::chmod((hooks / name).c_str(), 0755);
        };
        std::string const out = "'" + seen.string() + "'";
        hook("commit-msg", "git config --get core.hooksPath > " + out + "/commit-msg; head -1 \"$1\" >> " + out +
                               "/commit-msg\n");
        hook("post-commit", "echo ran > " + out + "/post-commit\n");
        hook("reference-transaction", "cat >> " + out + "/transaction\n");
        r.write("a.txt", "two\n");
        r.git({"add", "a.txt"});
        auto r1 = commit_staged(r.path(), "note", false, r.git({"rev-parse", "HEAD"}), r.git({"write-tree"}));
        ASSERT_TRUE(r1) << r1.error().message << "\n" << r1.error().raw;
        EXPECT_EQ(test::read_text(seen / "commit-msg"), (c.hooks_path ? *c.hooks_path + "\n" : "") + "note\n");
        EXPECT_EQ(test::read_text(seen / "post-commit"), "ran\n");
        EXPECT_NE(test::read_text(seen / "transaction").find(*r1->new_sha + " refs/heads/main"), std::string::npos);

        hook("reference-transaction", "cat > /dev/null\n[ \"$1\" != prepared ]\n");
        r.write("a.txt", "three\n");
        r.git({"add", "a.txt"});
        auto const before = r.git({"rev-parse", "HEAD"});
        auto const reviewed = r.git({"write-tree"});
        auto r2 = commit_staged(r.path(), "refused", false, before, reviewed);
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error().message, "Couldn't create the commit.");
        EXPECT_EQ(r.git({"rev-parse", "HEAD"}), before);
        EXPECT_EQ(r.git({"write-tree"}), reviewed);
    }
}

}  // namespace
}  // namespace ravel::test
