// A branch move killed while the checkout's files follow it (git's read
// had written a.txt, m/01.txt and m/02.txt, not yet m/03.txt to m/05.txt nor
// the file the move adds), then a change of the user's before the next start:
// the move ends wholly on the side the user's change was made on, as git's
// own refusing command leaves a twin where the user made the same change
// before it: the merge's move, the undo of a merge and the undo of a pull. A
// flag the user gives an entry, or takes from it, decides no side: git's own
// command runs over it, and the move is finished with the entry keeping what
// the user left it.
#include <sys/syscall.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "handover/branch_move.h"
#include "branch_move_start.h"
#include "support/checkout_state.h"
#include "support/exec_kill.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/killed_write.h"
#include "support/private_write_folders.h"
#include "support/temp_dir.h"
#include "support/unlink_kill.h"
#include "support/users_acts.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using handover::BranchMove;
using handover::CheckoutFollows;

// The commits of the moves: the reviewed commit P on main; a feature that
// changes a.txt and the second line of m/01.txt to m/05.txt, adds n/new.txt
// and removes z.txt; M, the merge of it into P; U, the same change as one
// commit on P (a pull's fast-forward).
struct MovedCommits {
    std::string p, m, u;
};

MovedCommits moved_commits(GitRepo const& r) {
    r.write("a.txt", "a\n");
    for (int i = 1; i <= 5; ++i) r.write(fmt::format("m/{:02}.txt", i), fmt::format("m {}\nline 2\nline 3\n", i));
    r.write("z.txt", "z\n");
    r.commit_all("base");
    auto const feature_work = [&] {
        r.write("a.txt", "a feature\n");
        for (int i = 1; i <= 5; ++i)
            r.write(fmt::format("m/{:02}.txt", i), fmt::format("m {}\nfeature 2\nline 3\n", i));
        r.write("n/new.txt", "new\n");
        fs::remove(r.path() / "z.txt");
    };
    r.git({"switch", "-q", "-c", "feature"});
    feature_work();
    r.commit_all("feature work");
    r.git({"switch", "-q", "main"});
    r.write("main.txt", "main\n");
    MovedCommits c;
    c.p = r.commit_all("main work");
    std::string const tree = r.git({"merge-tree", "--write-tree", "main", "feature"});
    c.m = r.git({"commit-tree", tree, "-p", "main", "-p", "feature", "-m", "Merge feature"});
    feature_work();
    c.u = r.commit_all("upstream work");
    r.git({"reset", "-q", "--hard", c.p});
    return c;
}

// Whether a call removes the file at a path ending so.
bool removes(pid_t pid, __ptrace_syscall_info const& call, std::string const& suffix) {
    std::string path;
#ifdef SYS_unlink
    if (call.entry.nr == SYS_unlink) path = traced_text(pid, call.entry.args[0]);
#endif
    if (call.entry.nr == SYS_unlinkat) path = traced_text(pid, call.entry.args[1]);
    return path.ends_with(suffix);
}

// What a checkout holds, for comparing it with its twin: the tree HEAD is
// at, the index, the files and git's status.
std::map<std::string, std::string> held(GitRepo const& r) {
    return {{"HEAD's tree", r.git({"rev-parse", "HEAD^{tree}"})},
            {"index", r.git({"ls-files", "-s"})},
            {"files", files_of(r.path())},
            {"status", r.git({"status", "--porcelain", "--untracked-files=all"})}};
}

using BranchMoveUsersChanges = BranchMoveStart;

TEST_F(BranchMoveUsersChanges, AMoveCutShortEndsOnTheSideTheUsersChangeWasMadeOn) {
    enum class Kind { Merge, UndoOfAMerge, UndoOfAPull };
    struct Move {
        char const* name;
        Kind kind;
        char const* added;  // the path the move adds, not yet written when it is cut
    };
    std::vector<Move> const moves = {
        {"the merge's move", Kind::Merge, "n/new.txt"},
        {"the undo of a merge", Kind::UndoOfAMerge, "z.txt"},
        {"the undo of a pull", Kind::UndoOfAPull, "z.txt"},
    };
    struct Act {
        char const* name;
        std::function<void(GitRepo const&, Move const&)> act;
        bool back;       // the move is taken back to where it started
        std::string said;  // what the log names
        // A flag the user gives an entry: git's own command runs over it (no
        // file the user changed stands in its way) as the start finishes the
        // move, and the entry keeps the flag ('h' assume-unchanged, 'S'
        // skip-worktree) where git's read would drop an assume-unchanged one.
        std::string flagged = {};
        char flag = 0;
        // What the user had done before the move, in the checkout and (at
        // the old commit) in the twin; and what the log must not name.
        std::function<void(GitRepo const&)> before = {};
        std::string unsaid = {};
    };
    using users_acts::flagged_before;
    auto const append = [](GitRepo const& r, std::string const& path) {
        r.write(path, read_text(r.path() / path) + "mine\n");
    };
    std::vector<Act> const acts = {
        {"an edit of a file not yet written", [&](GitRepo const& r, Move const&) { append(r, "m/05.txt"); }, true,
         "m/05.txt (edited)"},
        {"a staged edit of a file not yet written",
         [&](GitRepo const& r, Move const&) {
             append(r, "m/05.txt");
             r.git({"add", "m/05.txt"});
         },
         true, "m/05.txt (staged)"},
        {"a new file on a path the move adds, not yet written",
         [](GitRepo const& r, Move const& m) { r.write(m.added, "mine\n"); }, true,
         "(written where only one side has a file)"},
        {"an edit of a file already written", [&](GitRepo const& r, Move const&) { append(r, "m/01.txt"); }, false,
         "m/01.txt (edited)"},
        {"git add -N of a new file on a path the move adds, not yet written",
         [](GitRepo const& r, Move const& m) {
             r.write(m.added, "mine\n");
             r.git({"add", "-N", m.added});
         },
         true, "(marked intent-to-add"},
        {"git update-index --assume-unchanged of a file not yet written",
         [](GitRepo const& r, Move const&) { r.git({"update-index", "--assume-unchanged", "m/05.txt"}); }, false,
         "m/05.txt (marked assume-unchanged)", "m/05.txt", 'h'},
        {"git update-index --skip-worktree of a file not yet written",
         [](GitRepo const& r, Move const&) { r.git({"update-index", "--skip-worktree", "m/05.txt"}); }, false,
         "m/05.txt (marked skip-worktree)", "m/05.txt", 'S'},
        {"git update-index --assume-unchanged of a file already written",
         [](GitRepo const& r, Move const&) { r.git({"update-index", "--assume-unchanged", "m/01.txt"}); }, false,
         "m/01.txt (edited while assume-unchanged hides it from git)", "m/01.txt", 'h'},
        // A mark the user had given before the move and cleared since is the
        // user's change, which decides no side; one left as it was is none,
        // over a file the move has written already too, and the entry keeps
        // what the user left it.
        {"git update-index --no-assume-unchanged of a file not yet written, marked before the move",
         [](GitRepo const& r, Move const&) { r.git({"update-index", "--no-assume-unchanged", "m/05.txt"}); }, false,
         "m/05.txt (assume-unchanged cleared)", "m/05.txt", 'H', flagged_before("m/05.txt", "assume-unchanged")},
        {"git update-index --no-skip-worktree of a file not yet written, marked before the move",
         [](GitRepo const& r, Move const&) { r.git({"update-index", "--no-skip-worktree", "m/05.txt"}); }, false,
         "m/05.txt (skip-worktree cleared)", "m/05.txt", 'H', flagged_before("m/05.txt", "skip-worktree")},
        {"git update-index --no-assume-unchanged of a file already written, marked before the move",
         [](GitRepo const& r, Move const&) { r.git({"update-index", "--no-assume-unchanged", "m/01.txt"}); }, false,
         "m/01.txt (assume-unchanged cleared)", "m/01.txt", 'H', flagged_before("m/01.txt", "assume-unchanged")},
        {"nothing, a file not yet written marked assume-unchanged before the move", [](GitRepo const&, Move const&) {},
         false, "it is finished", "m/05.txt", 'h', flagged_before("m/05.txt", "assume-unchanged"), "m/05.txt ("},
        {"nothing, a file already written marked assume-unchanged before the move", [](GitRepo const&, Move const&) {},
         false, "it is finished", "m/01.txt", 'h', flagged_before("m/01.txt", "assume-unchanged"), "m/01.txt ("},
        // The mark noted where the index is split or of format 4 as where
        // it is neither.
        {"nothing, a file not yet written marked assume-unchanged before the move, then the index split",
         [](GitRepo const&, Move const&) {}, false, "it is finished", "m/05.txt", 'h',
         [](GitRepo const& r) {
             flagged_before("m/05.txt", "assume-unchanged")(r);
             r.git({"update-index", "--split-index"});
         },
         "m/05.txt ("},
        {"nothing, a file not yet written marked assume-unchanged before the move, in an index of format 4",
         [](GitRepo const&, Move const&) {}, false, "it is finished", "m/05.txt", 'h',
         [](GitRepo const& r) {
             r.git({"update-index", "--index-version", "4"});
             flagged_before("m/05.txt", "assume-unchanged")(r);
         },
         "m/05.txt ("},
    };
    std::size_t n = 0;
    for (auto const& m : moves) {
        for (auto const& a : acts) {
            SCOPED_TRACE(fmt::format("{}, {}", m.name, a.name));
            ++n;
            GitRepo const r(dir / "moves" / std::to_string(n));
            GitRepo const twin(dir / "twins" / std::to_string(n));
            auto const c = moved_commits(r);
            auto const t = moved_commits(twin);
            std::string const from = m.kind == Kind::Merge ? c.p : m.kind == Kind::UndoOfAMerge ? c.m : c.u;
            std::string const to = m.kind == Kind::Merge ? c.m : c.p;
            r.git({"reset", "-q", "--hard", from});
            if (a.before) a.before(r);
            BranchMove const move{"main", from, to, CheckoutFollows::IndexAndFiles};
            auto const end = kill_in_tree_at_syscall(
                [&] { (void)handover::move_checked_out_branch(r.path(), move); },
                [](pid_t pid, __ptrace_syscall_info const& call) { return removes(pid, call, "m/03.txt"); });
            ASSERT_TRUE(end.killed()) << "the move ran whole";
            ASSERT_EQ(r.git({"rev-parse", "main"}), to);
            // Cut where the files follow: m/02.txt written, m/04.txt not yet.
            ASSERT_EQ(read_text(r.path() / "m/02.txt"), r.git({"show", to + ":m/02.txt"}) + "\n");
            ASSERT_EQ(read_text(r.path() / "m/04.txt"), r.git({"show", from + ":m/04.txt"}) + "\n");
            // The locks the dead move held, removed as git's refusal tells the
            // user to once no git runs.
            for (char const* lock : {"index.lock", "HEAD.lock"}) fs::remove(r.path() / ".git" / lock);
            a.act(r, m);

            WarningCapture const log(WarningCapture::From::Information);
            auto const report = next_start();
            EXPECT_EQ(report.failed + report.later, 0u) << report.describe();
            EXPECT_EQ(folders.write_records(), 0u);
            EXPECT_NE(log.text().find(a.said), std::string::npos) << log.text();
            if (!a.unsaid.empty()) {
                EXPECT_EQ(log.text().find(a.unsaid), std::string::npos) << log.text();
            }
            EXPECT_NE(log.text().find(a.back ? "it is taken back to " + from : "it is finished at " + to),
                      std::string::npos)
                << log.text();
            for (auto const& entry : fs::directory_iterator(r.path() / ".git"))
                EXPECT_FALSE(entry.path().filename().string().starts_with(".index.")) << entry.path();
            EXPECT_FALSE(fs::exists(r.path() / ".git" / "index.lock"));
            EXPECT_FALSE(fs::exists(r.path() / ".git" / "HEAD.lock"));
            EXPECT_EQ(r.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
            // A second start finds nothing to do and changes nothing.
            auto const settled = checkout_state(r, "main");
            EXPECT_EQ(next_start().settled, 0u);
            EXPECT_EQ(checkout_state(r, "main"), settled);
            if (!a.back && a.flagged.empty()) {
                // Forward, as before: the user's edit is on the new side.
                EXPECT_EQ(r.git({"rev-parse", "main"}), to);
                EXPECT_EQ(r.git({"status", "--porcelain"}), " M m/01.txt");
                continue;
            }
            // The twin: the same change made at the old commit, then git's
            // own command for the move, which refuses it (or, over a flag,
            // runs).
            std::string const twin_from = m.kind == Kind::Merge ? t.p : m.kind == Kind::UndoOfAMerge ? t.m : t.u;
            twin.git({"reset", "-q", "--hard", twin_from});
            if (a.before) a.before(twin);
            a.act(twin, m);
            auto const ran = m.kind == Kind::Merge ? twin.try_git({"merge", "--no-ff", "-m", "Merge feature", "feature"})
                                                   : twin.try_git({"reset", "--keep", t.p});
            EXPECT_EQ(ran.code == 0, !a.back) << ran.err;
            EXPECT_EQ(r.git({"rev-parse", "main"}), a.back ? from : to);
            EXPECT_EQ(held(r), held(twin));
            if (a.flagged.empty()) continue;
            EXPECT_EQ(r.git({"ls-files", "-v", "--", a.flagged}), fmt::format("{} {}", a.flag, a.flagged));
        }
    }
}

// A merge's move cut short once the branch moved (before its files
// followed, or while they did), then a switch of the user's that only
// rewrites HEAD at the new commit: a detach, a new name, a detach with the
// branch deleted after it, or taken back to the commit the move started
// from. HEAD stands on the merge, so the index and the files are brought
// there, as plain git's finished merge and the same act leave them,
// whatever became of the branch; two starts settle it once.
TEST_F(BranchMoveUsersChanges, AHeadThatStandsOnTheNewCommitUnderAnotherNameHasTheFilesFollowIt) {
    struct Cut {
        char const* name;
        bool files_followed;  // killed while the files followed, else right after the branch moved
    };
    std::vector<Cut> const cuts = {{"right after the branch moved", false}, {"while its files followed", true}};
    struct Row {
        UsersAct act;
        std::string said;
    };
    std::vector<Row> const rows = {
        {users_acts::detach(), "under another name since; the index and the files are brought to "},
        {users_acts::switch_away(), "under another name since; the index and the files are brought to "},
        {users_acts::detach_and_delete(), "under another name since, with refs/heads/main gone"},
        {users_acts::rename_and_take_back(), "under another name since, with refs/heads/main back at "},
        {users_acts::detach_and_take_back(), "under another name since, with refs/heads/main back at "},
    };
    std::size_t n = 0;
    for (auto const& cut : cuts) {
        for (auto const& row : rows) {
            SCOPED_TRACE(fmt::format("cut {}, then {}", cut.name, row.act.name));
            ++n;
            GitRepo const r(dir / "heads" / std::to_string(n));
            GitRepo const twin(dir / "head twins" / std::to_string(n));
            auto const c = moved_commits(r);
            (void)moved_commits(twin);
            BranchMove const move{"main", c.p, c.m, CheckoutFollows::IndexAndFiles};
            if (cut.files_followed) {
                auto const end = kill_in_tree_at_syscall(
                    [&] { (void)handover::move_checked_out_branch(r.path(), move); },
                    [](pid_t pid, __ptrace_syscall_info const& call) { return removes(pid, call, "m/03.txt"); });
                ASSERT_TRUE(end.killed()) << "the move ran whole";
            } else {
                GitInterposer crash(dir / "interposer" / std::to_string(n), {{"update-ref", "", kKillWriter}});
                ASSERT_TRUE(killed_while_running([&] { (void)handover::move_checked_out_branch(r.path(), move); }));
                ASSERT_FALSE(r.git({"status", "--porcelain"}).empty()) << "the files followed";
            }
            ASSERT_EQ(r.git({"rev-parse", "main"}), c.m);
            remove_stale_locks(r);
            row.act.act(r);
            // The twin: git's own merge, whole, then the same act.
            twin.git({"merge", "-q", "--no-ff", "-m", "Merge feature", "feature"});
            row.act.act(twin);

            expect_settled_once(r, folders, next_start, "the move of refs/heads/main from " + c.p, row.said);
            EXPECT_EQ(r.git({"rev-parse", "HEAD"}), c.m);
            EXPECT_EQ(r.git({"rev-parse", "--symbolic-full-name", "HEAD"}),
                      twin.git({"rev-parse", "--symbolic-full-name", "HEAD"}));
            EXPECT_EQ(held(r), held(twin));
            EXPECT_EQ(index_flags(r), index_flags(twin));
            EXPECT_EQ(next_commit(r), next_commit(twin));
        }
    }
}

// The user's commit over a move cut short while its files followed: the
// branch moved on, so it is left where the user moved it, the log says so,
// and nothing the dead move left beside the index stays in the git folder.
TEST_F(BranchMoveUsersChanges, AMoveTheUserCommittedOverLeavesNothingOfItsOwn) {
    GitRepo const r(dir / "committed");
    auto const c = moved_commits(r);
    BranchMove const move{"main", c.p, c.m, CheckoutFollows::IndexAndFiles};
    auto const end = kill_in_tree_at_syscall(
        [&] { (void)handover::move_checked_out_branch(r.path(), move); },
        [](pid_t pid, __ptrace_syscall_info const& call) { return removes(pid, call, "m/03.txt"); });
    ASSERT_TRUE(end.killed()) << "the move ran whole";
    bool stranded = false;
    for (auto const& entry : fs::directory_iterator(r.path() / ".git"))
        stranded |= entry.path().filename().string().starts_with(".index.");
    ASSERT_TRUE(stranded) << "the dead move left no private index";
    for (char const* lock : {"index.lock", "HEAD.lock"}) fs::remove(r.path() / ".git" / lock);
    r.git({"commit", "-q", "-am", "mine"});
    std::string const mine = r.git({"rev-parse", "HEAD"});

    WarningCapture const log;
    auto const report = next_start();
    EXPECT_EQ(report.failed + report.later, 0u) << report.describe();
    EXPECT_EQ(r.git({"rev-parse", "main"}), mine);
    EXPECT_NE(log.text().find("has moved on since (to " + mine), std::string::npos) << log.text();
    for (auto const& entry : fs::directory_iterator(r.path() / ".git"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".index.")) << entry.path();
}

}  // namespace
}  // namespace ravel::test
