// The merge git makes in the checkout, killed while git waits at a hook, then
// the recovery of the next start cut short at each of its steps, and the
// user's git on the checkout before the start after: the index entries the
// user took back (unstaged, out of the index), a cherry-pick or revert over
// the undone merge, a gc that prunes the tree the undoing started from, a
// rewritten MERGE_MSG with every name it could be moved aside to taken.
// Each against a twin of plain git killed at the same point of its merge,
// where the same act ran on git's paused merge before `git merge --abort`
// (or after it, where the recovery had already undone the merge).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git_write/killed_checkout_merge.h"
#include "support/checkout_state.h"
#include "support/exec_kill.h"
#include "support/git_scenarios.h"
#include "support/killed_write.h"
#include "support/unlink_kill.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Where the first recovery is cut short.
enum class Cut {
    None,            ///< it is not: the merge's own kill, then the user's act
    SettlingNoted,   ///< right after it noted its settlement
    InsideTheRead,   ///< inside git's read of the reviewed tree, part of the files the merge added removed
    IndexPlaced,     ///< right after it placed the index
    MergeMsgGone,    ///< right after it removed MERGE_MSG
};

// Whether the cut comes after the recovery placed the index: the twin's
// abort then runs before the user's act.
bool undone_by_then(Cut cut) { return cut == Cut::IndexPlaced || cut == Cut::MergeMsgGone; }

// A user's git command, run as the user would once git's refusal named the
// locks the killed recovery left: with those removed first.
std::function<void(GitRepo const&)> users(std::vector<std::string> args) {
    return [args](GitRepo const& r) {
        for (char const* lock : {"index.lock", "HEAD.lock"}) fs::remove(r.path() / ".git" / lock);
        r.git(args);
    };
}

struct KilledMergeUserActs : KilledMergeAndAbortedTwin {
    // feature_to_merge, with twelve more files the feature adds under n/.
    static void feature_adding_files(GitRepo const& r) {
        feature_to_merge(r);
        r.git({"switch", "-q", "feature"});
        for (int i = 1; i <= 12; ++i) r.write(fmt::format("n/{:03}.txt", i), fmt::format("n {}\n", i));
        r.commit_all("feature adds n");
        r.git({"switch", "-q", "main"});
    }

    // The app's merge killed while git waits at prepare-commit-msg, and the
    // twin's plain git killed there too; both repositories made alike by
    // make (after the common one).
    void both_killed(GitRepo const& r, GitRepo const& twin, std::size_t n,
                     std::function<void(GitRepo const&)> const& make = {}) {
        for (GitRepo const* each : {&r, &twin}) {
            feature_adding_files(*each);
            if (make) make(*each);
        }
        ASSERT_EQ(r.git({"rev-parse", "HEAD", "feature"}), twin.git({"rev-parse", "HEAD", "feature"}));
        install_hook(twin, "prepare-commit-msg", "kill -KILL $PPID\n");
        EXPECT_NE(twin.try_git({"merge", "--no-ff", "refs/heads/feature"}).code, 0);
        ASSERT_TRUE(fs::exists(twin.path() / ".git" / "MERGE_HEAD"));
        install_hook(r, "prepare-commit-msg", killing_hook());
        ASSERT_NO_FATAL_FAILURE(merge_killed(r, {}, 500 + n));
        for (GitRepo const* each : {&r, &twin}) fs::remove(each->path() / ".git" / "hooks" / "prepare-commit-msg");
    }

    // The first recovery cut short as asked.
    void cut_recovery(Cut cut, std::size_t n) {
        switch (cut) {
            case Cut::None: return;
            case Cut::SettlingNoted:
                EXPECT_TRUE(kill_after_rename([&] { (void)recover(); }, ".merge-notes").killed());
                return;
            case Cut::IndexPlaced:
                EXPECT_TRUE(kill_after_rename([&] { (void)recover(); }, "index").killed());
                return;
            case Cut::MergeMsgGone:
                // As it enters the removal after MERGE_MSG's.
                EXPECT_TRUE(kill_at_unlink([&] { (void)recover(); }, UnlinkStep{".git", "MERGE_MODE"}).killed());
                return;
            case Cut::InsideTheRead: {
                // Killed, with git, as git's read removes the sixth of the
                // files the merge added under n/: the five before are gone,
                // every other file stands as the merge left it.
                int removed = 0;
                auto const sixth = [&](pid_t pid, __ptrace_syscall_info const& call) {
                    std::string path;
#ifdef SYS_unlink
                    if (call.entry.nr == SYS_unlink) path = traced_text(pid, call.entry.args[0]);
#endif
                    if (call.entry.nr == SYS_unlinkat) path = traced_text(pid, call.entry.args[1]);
                    return path.find("n/0") != std::string::npos && ++removed == 6;
                };
                EXPECT_TRUE(kill_in_tree_at_syscall([&] { (void)recover(); }, sixth).killed());
                EXPECT_EQ(removed, 6);
                return;
            }
        }
    }
};

// What the user took out of the index keeps its file, as git merge --abort
// leaves it: an entry already at the reviewed commit is not moved, so its
// file stays as an unstaged change or an untracked file, whether the
// recovery was cut short or not.
TEST_F(KilledMergeUserActs, WhatTheUserTookOutOfTheIndexKeepsItsFileAsGitsAbortKeepsIt) {
    struct Case {
        char const* name;
        Cut cut;
        std::vector<std::string> act;
    };
    std::vector<std::string> const restore_staged = {"restore", "--staged", "."};
    std::vector<std::string> const untrack = {"rm", "-q", "--cached", "n/012.txt"};
    std::vector<Case> const cases = {
        {"git restore --staged .", Cut::None, restore_staged},
        {"git rm --cached of a file the merge added", Cut::None, untrack},
        {"the recovery cut once it noted its settling, then git restore --staged .", Cut::SettlingNoted,
         restore_staged},
        {"the recovery cut once it noted its settling, then git rm --cached", Cut::SettlingNoted, untrack},
        {"the recovery cut inside git's read, then git restore --staged .", Cut::InsideTheRead, restore_staged},
        {"the recovery cut inside git's read, then git rm --cached", Cut::InsideTheRead, untrack},
        {"the recovery cut once it placed the index, then git restore --staged .", Cut::IndexPlaced,
         restore_staged},
        {"the recovery cut once it placed the index, then git rm --cached of a changed file", Cut::IndexPlaced,
         {"rm", "-q", "--cached", "s.txt"}},
        {"the recovery cut once it removed MERGE_MSG, then git rm --cached of a changed file", Cut::MergeMsgGone,
         {"rm", "-q", "--cached", "s.txt"}},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        GitRepo const r(dir / "taken" / std::to_string(n));
        GitRepo const twin(dir / "taken-twins" / std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(both_killed(r, twin, n));
        cut_recovery(c.cut, n);
        if (undone_by_then(c.cut)) {
            twin.git({"merge", "--abort"});
        } else if (c.cut != Cut::None) {
            mirror_files(r.path(), twin.path());
        }
        users(c.act)(r);
        twin.git(c.act);
        if (!undone_by_then(c.cut)) twin.git({"merge", "--abort"});

        expect_settled();
        expect_as_twin(r, twin);
        EXPECT_EQ(recover().settled, 0u);
    }
}

// The recovery cut short once the index and the files were back, then a
// cherry-pick or a revert of the user's over the undone merge, done or paused
// at a conflict: the merge state the undoing left, while still exactly as it
// found it, goes (MERGE_HEAD never stands over an index without the merge's
// changes); the user's commit, CHERRY_PICK_HEAD or REVERT_HEAD, their message
// and conflicts stay, and the log never takes what the recovery left for
// git's pause.
TEST_F(KilledMergeUserActs, AMoveOfTheUsersOverTheUndoneMergeTakesItsMergeStateAlong) {
    // A branch with a commit that applies cleanly (o.txt) and one that
    // conflicts with main (a.txt).
    auto const other_branch = [](GitRepo const& r) {
        r.git({"switch", "-q", "-c", "other", "main~1"});
        r.write("o.txt", "other\n");
        r.commit_all("other adds o");
        r.write("a.txt", "other a\n");
        r.commit_all("other changes a");
        r.git({"switch", "-q", "main"});
    };
    struct Case {
        char const* name;
        Cut cut;
        std::vector<std::string> act;
        bool paused;  // the act stops at a conflict
    };
    std::vector<Case> const cases = {
        {"a clean cherry-pick", Cut::IndexPlaced, {"cherry-pick", "other~1"}, false},
        {"a cherry-pick that stops at a conflict", Cut::IndexPlaced, {"cherry-pick", "other"}, true},
        {"a revert that stops at a conflict", Cut::IndexPlaced, {"revert", "--no-edit", "main~1"}, true},
        {"a clean revert, the recovery cut once it removed MERGE_MSG", Cut::MergeMsgGone,
         {"revert", "--no-edit", "main"}, false},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        GitRepo const r(dir / "moves" / std::to_string(n));
        GitRepo const twin(dir / "move-twins" / std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(both_killed(r, twin, 100 + n, other_branch));
        cut_recovery(c.cut, 100 + n);
        twin.git({"merge", "--abort"});
        std::string const twin_reset = twin.git({"log", "-g", "-1", "--format=%H %gs", "HEAD"});
        for (GitRepo const* each : {&r, &twin}) {
            auto const& who = *each;
            for (char const* lock : {"index.lock", "HEAD.lock"}) fs::remove(who.path() / ".git" / lock);
            auto const ran = who.try_git(c.act);
            EXPECT_EQ(ran.code != 0, c.paused) << ran.err;
        }
        ASSERT_TRUE(fs::exists(r.path() / ".git" / "MERGE_HEAD")) << "the cut left no merge state";

        WarningCapture const log(WarningCapture::From::Information);
        expect_settled();
        EXPECT_EQ(log.text().find("as git left it"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("the merge state the undoing had left, still exactly as it found it, is removed"),
                  std::string::npos)
            << log.text();
        // The twin's abort noted its reset before the user's act; the
        // recovery, cut short before its own note, notes none after it.
        expect_as_twin(r, twin, {"HEAD's reflog"});
        std::string twin_reflog = reflog_of_head(twin);
        auto const at = twin_reflog.find(twin_reset + "\n");
        ASSERT_NE(at, std::string::npos) << twin_reflog;
        twin_reflog.erase(at, twin_reset.size() + 1);
        EXPECT_EQ(reflog_of_head(r), twin_reflog);
        EXPECT_EQ(recover().settled, 0u);
    }
}

// The recovery cut short once it placed the index, then git gc --prune=now,
// which prunes the merge's tree the undoing started from: the undoing
// finishes, as git's abort before the gc, whatever the user wrote since (a
// file of the merged commit's written back included: the index was placed,
// so what stands since is the user's), never a start that fails at every
// run. (Where its notes do not tell that it placed the index and the files
// are not at the reviewed commit, it would say it cannot tell.)
TEST_F(KilledMergeUserActs, ATreeTheUndoingStartedFromThatGitPrunedNeitherStrandsNorMisleadsIt) {
    struct Case {
        char const* name;
        std::function<void(GitRepo const&)> after_gc;  // the user's own, in both
        bool finished;
        bool older_notes = false;  // the settling notes as an older recovery wrote them
    };
    auto const written_back = [](GitRepo const& r) { r.write("s.txt", "feature s\n"); };
    std::vector<Case> const cases = {
        {"the index and the files at the reviewed commit", {}, true},
        {"a file of the merged commit's written back", written_back, true},
        {"a file of the merged commit's written back, the notes not telling the index placed", written_back, false,
         true},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        GitRepo const r(dir / "pruned" / std::to_string(n));
        GitRepo const twin(dir / "pruned-twins" / std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(both_killed(r, twin, 200 + n));
        cut_recovery(Cut::IndexPlaced, 200 + n);
        std::string from;
        for (auto const& notes : fs::directory_iterator(folders.data() / "git-merge-notes")) {
            std::string text = read_text(notes.path());
            if (auto const at = text.find("\nfrom "); at != std::string::npos) from = text.substr(at + 6, 40);
            if (auto const at = text.find("\nplacing "); c.older_notes && at != std::string::npos) {
                text.erase(at + 1, text.find('\n', at + 1) - at);
                write_text(notes.path(), text);
            }
        }
        ASSERT_FALSE(from.empty()) << "no settling notes";
        twin.git({"merge", "--abort"});
        // The reflogs kept: the twins' entries carry a fixed old date.
        std::vector<std::string> const gc = {"-c", "gc.reflogExpire=never", "-c", "gc.reflogExpireUnreachable=never",
                                             "gc", "-q", "--prune=now"};
        users(gc)(r);
        twin.git(gc);
        ASSERT_NE(r.try_git({"cat-file", "-e", from}).code, 0) << "git kept the tree " << from;
        if (c.after_gc) {
            c.after_gc(r);
            c.after_gc(twin);
        }
        auto const after_user = checkout_state(r);

        WarningCapture const log;
        expect_settled();
        if (c.finished) {
            expect_as_twin(r, twin);
        } else {
            expect_holds(r, after_user);
            EXPECT_NE(log.text().find("can no longer be read"), std::string::npos) << log.text();
            EXPECT_NE(log.text().find("the recovery cannot tell what of the merge is left"), std::string::npos)
                << log.text();
        }
        EXPECT_EQ(log.text().find("could not be brought back"), std::string::npos) << log.text();
        EXPECT_EQ(recover().settled, 0u);
    }
}

// The recovery cut short once it placed the index, the user's words added to
// MERGE_MSG, and every name of each millisecond it could be moved aside to
// taken for the next ten seconds: it still finds a name of its own, where
// git's next commit does not take it, and the undoing ends whole.
TEST_F(KilledMergeUserActs, ARewrittenMergeMessageFindsANameBeyondEveryTakenOne) {
    GitRepo const r(dir / "aside");
    GitRepo const twin(dir / "aside-twin");
    ASSERT_NO_FATAL_FAILURE(both_killed(r, twin, 300));
    cut_recovery(Cut::IndexPlaced, 300);
    twin.git({"merge", "--abort"});
    fs::path const git_dir = r.path() / ".git";
    std::string const ticket = "Ticket 7\n";
    write_text(git_dir / "MERGE_MSG", read_text(git_dir / "MERGE_MSG") + ticket);

    auto const now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    int const folder = ::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (long long ms = now_ms; ms < now_ms + 10'000; ++ms) {
        for (int i = 0; i < 8; ++i) {
            std::string const name = i == 0 ? fmt::format("MERGE_MSG.moved-aside-{}", ms)
                                            : fmt::format("MERGE_MSG.moved-aside-{}-{}", ms, i);
            int const fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << name;
            ::close(fd);
        }
    }
    ::close(folder);

    WarningCapture const log;
    expect_settled();
    expect_as_twin(r, twin);
    std::vector<std::string> kept;
    for (auto const& entry : fs::directory_iterator(git_dir))
        if (entry.path().filename().string().starts_with("MERGE_MSG.moved-aside-") && fs::file_size(entry) != 0)
            kept.push_back(entry.path().filename().string());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(read_text(git_dir / kept.front()).ends_with(ticket));
    EXPECT_NE(log.text().find("it is kept as " + (git_dir / kept.front()).string()), std::string::npos) << log.text();
    EXPECT_EQ(recover().settled, 0u);
}

}  // namespace
}  // namespace ravel::test
