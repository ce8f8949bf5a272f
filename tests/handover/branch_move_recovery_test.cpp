// A branch move whose application died part way, and the next start: the
// checkout ends wholly before the move (the branch at its old commit, the
// index and files as the user had them) or wholly after it (the branch at
// the new commit with the index and files its tree's), judged from the ref,
// the index and the files together, and what the user did since stays.
#include <sys/syscall.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "branch_move_start.h"
#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "handover/branch_move.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/killed_write.h"
#include "support/private_write_folders.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "support/unlink_kill.h"
#include "support/write_kill.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using handover::BranchMove;
using handover::CheckoutFollows;

// Generous for a loaded machine: each wait ends as soon as its event comes.
constexpr auto kEventDeadline = std::chrono::seconds(120);

// A merge of many files as the application makes it, off the checkout: from
// a fork, topic changes every file but the last few, removes those and adds
// as many; main has one commit of its own. The checkout is on main at base;
// merge is git's merge of the two (merge-tree and commit-tree).
struct ManyFileMerge {
    std::string base;
    std::string merge;
};

ManyFileMerge make_many_file_merge(GitRepo const& repo, int files) {
    int const changed_at_the_end = files / 50 + 1;
    auto name = [](char const* kind, int i) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%02d/f%04d.txt", kind, i / 100, i);
        return std::string(text);
    };
    auto inline_file = [](std::string const& path, std::string const& data) {
        return "M 100644 inline " + path + "\ndata " + std::to_string(data.size()) + "\n" + data + "\n";
    };
    auto commit = [](std::string const& ref, std::string const& message, int mark, long when) {
        return "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter Test Author <author@example.com> " +
               std::to_string(when) + " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
    };
    std::string stream = commit("refs/heads/main", "fork", 1, 1700000000);
    for (int i = 0; i < files; ++i) stream += inline_file(name("d", i), "base " + std::to_string(i) + "\n");
    stream += "\n" + commit("refs/heads/topic", "topic", 2, 1700000100) + "from :1\n";
    for (int i = 0; i < files; ++i) {
        if (i >= files - changed_at_the_end)
            stream += "D " + name("d", i) + "\n";
        else
            stream += inline_file(name("d", i), "topic " + std::to_string(i) + "\n");
    }
    for (int i = 0; i < changed_at_the_end; ++i) stream += inline_file(name("n", i), "new " + std::to_string(i) + "\n");
    stream += "\n" + commit("refs/heads/main", "main work", 3, 1700000200) + "from :1\n" +
              inline_file("main.txt", "main\n") + "\n";
    repo.git({"fast-import", "--quiet"}, stream);
    repo.git({"reset", "-q", "--hard", "main"});
    std::string const base = repo.git({"rev-parse", "main"});
    std::string const tree = repo.git({"merge-tree", "--write-tree", "main", "topic"});
    std::string const merge = repo.git({"commit-tree", tree, "-p", "main", "-p", "topic", "-m", "Merge topic"}, {},
                                       {"GIT_COMMITTER_DATE=1700000300 +0000", "GIT_AUTHOR_DATE=1700000300 +0000"});
    return {base, merge};
}

// What the checkout holds, short enough for a failure's text: the branch
// HEAD names, the commit it is at, and the first lines of its status.
std::string checkout_state(GitRepo const& r) {
    auto const status = r.try_git({"status", "--porcelain", "--untracked-files=all"}).out;
    std::size_t lines = 0, cut = std::string::npos;
    for (std::size_t i = 0; i < status.size(); ++i)
        if (status[i] == '\n' && ++lines == 5) cut = i;
    return r.try_git({"symbolic-ref", "-q", "HEAD"}).out + r.try_git({"rev-parse", "HEAD"}).out + std::to_string(lines) +
           " status lines:\n" + status.substr(0, cut);
}

// The checkout is wholly at commit on main: HEAD names main there, the index
// is its tree and every file its own, nothing untracked.
::testing::AssertionResult wholly_at(GitRepo const& r, std::string const& commit) {
    bool const whole = r.try_git({"symbolic-ref", "-q", "HEAD"}).out == "refs/heads/main\n" &&
                       r.try_git({"rev-parse", "HEAD"}).out == commit + "\n" &&
                       r.try_git({"status", "--porcelain", "--untracked-files=all"}).out.empty() &&
                       r.try_git({"write-tree"}).out == r.try_git({"rev-parse", commit + "^{tree}"}).out;
    if (whole) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected main wholly at " << commit << ", found " << checkout_state(r);
}

// Nothing of the move is left: no lock of its own, no private index, no record.
void expect_nothing_left(GitRepo const& r, PrivateWriteFolders const& folders) {
    EXPECT_FALSE(fs::exists(r.path() / ".git" / "HEAD.lock"));
    EXPECT_FALSE(fs::exists(r.path() / ".git" / "index.lock"));
    for (auto const& entry : fs::directory_iterator(r.path() / ".git"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".index.")) << entry.path();
    EXPECT_EQ(folders.write_records(), 0u);
}

// Whether a call renames something to the name "index".
bool renames_to_index(pid_t pid, __ptrace_syscall_info const& call) {
    if (call.entry.nr != SYS_renameat && call.entry.nr != SYS_renameat2 && call.entry.nr != SYS_rename) return false;
    auto const target = traced_text(pid, call.entry.nr == SYS_rename ? call.entry.args[1] : call.entry.args[3]);
    return target == "index" || target.ends_with("/index");
}

using BranchMoveRecovery = BranchMoveStart;

// The application killed at each step of moving main into a real merge, as
// after a crash: a git it had started lives on and finishes, and the next
// start finds the checkout wholly before or wholly after the merge.
TEST_F(BranchMoveRecovery, AMoveKilledAtAnyStepEndsWholeOnceItsGitFinished) {
    std::string const done = (dir / "git finished").string();
    struct Case {
        char const* name;
        int files;
        std::vector<GitInterposer::Step> steps;  // the step of git's whose wrapper kills the application
        std::function<bool(pid_t, __ptrace_syscall_info const&)> fatal;  // else the system call it dies at
        bool merged;
        bool git_lives_on = false;  // the step's git still runs when the application dies
    };
    auto never = [](pid_t, __ptrace_syscall_info const&) { return false; };
    bool renamed = false;
    std::vector<Case> const cases = {
        {"killed as its two-tree read starts, that git left to finish", 5000,
         {{"read-tree -m -u", kKillWriter, ": > '" + done + "'"}}, never, true, true},
        {"killed as its two-tree read ends", 5000, {{"read-tree -m -u", "", kKillWriter}}, never, true},
        {"killed before the branch moved", 50, {{"update-ref", std::string(kKillWriter) + "; exit 1", ""}}, never,
         false},
        {"killed right after the branch moved", 50, {{"update-ref", "", kKillWriter}}, never, true},
        {"killed as the new index takes its place", 50, {}, renames_to_index, true},
        {"killed once the new index is in place", 50, {},
         [&](pid_t pid, __ptrace_syscall_info const& call) {
             if (renamed) return true;
             renamed = renames_to_index(pid, call);
             return false;
         },
         true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        renamed = false;
        fs::remove(done);
        GitRepo r(dir / "cases" / c.name);
        auto const m = make_many_file_merge(r, c.files);
        BranchMove const move{"main", m.base, m.merge, CheckoutFollows::IndexAndFiles,
                              "merge topic: Merge made by the 'ort' strategy."};
        {
            GitInterposer crash(dir / "interposer" / c.name, c.steps);
            auto const end = kill_at_syscall(
                [&] { (void)handover::move_checked_out_branch(r.path(), move); }, c.fatal);
            ASSERT_TRUE(end.killed()) << "the move ran to its end";
            if (c.git_lives_on) {
                ASSERT_TRUE(eventually([&] { return fs::exists(done); }, kEventDeadline)) << "git never finished";
            }
        }
        auto const report = next_start();
        EXPECT_EQ(report.failed + report.later, 0u) << report.describe();
        EXPECT_TRUE(wholly_at(r, c.merged ? m.merge : m.base));
        expect_nothing_left(r, folders);
        if (c.merged) {
            EXPECT_EQ(r.git({"log", "-g", "-1", "--format=%gs", "main"}), move.reason);
        }
    }
}

// The state a dead move left, judged at the next start from the ref, the
// index and the files together, wherever the read had got to and whatever
// the user did since.
TEST_F(BranchMoveRecovery, TheRefTheIndexAndTheFilesAreJudgedTogether) {
    enum class End { After, Before, LeftAlone };
    struct Case {
        char const* name;
        std::function<void(GitRepo const&)> state;  // what the dead move left and the user did, the ref at `to`
        End end;
        std::string status;                    // of the checkout at the end
        std::vector<std::pair<std::string, std::string>> files;  // contents at the end
        bool back = false;                     // the move was putting itself back when it died
        std::string head = "refs/heads/main";  // what HEAD names at the end ("HEAD": detached)
    };
    // The dead move's two-tree read in a copy of the index: the files are
    // the new tree's, the index is still the old one.
    auto files_written = [](GitRepo const& r) {
        fs::copy_file(r.path() / ".git" / "index", r.path() / ".git" / "scratch-index");
        r.git({"read-tree", "-m", "-u", "from", "to"}, {},
              {"GIT_INDEX_FILE=" + (r.path() / ".git" / "scratch-index").string()});
        fs::remove(r.path() / ".git" / "scratch-index");
    };
    std::vector<Case> const cases = {
        {"the read never ran", [](GitRepo const&) {}, End::After, "", {{"s1.txt", "S1\n"}, {"new.txt", "new\n"}}},
        {"the read wrote every file, the index not yet placed", files_written, End::After, "",
         {{"s1.txt", "S1\n"}, {"new.txt", "new\n"}}},
        {"the read wrote some of the files",
         [](GitRepo const& r) {
             r.write("s1.txt", "S1\n");
             fs::remove(r.path() / "gone.txt");
         },
         End::After, "", {{"s1.txt", "S1\n"}, {"s2.txt", "S2\n"}}},
        {"the new index in place",
         [](GitRepo const& r) { r.git({"read-tree", "-m", "-u", "from", "to"}); },
         End::After, "", {{"s2.txt", "S2\n"}}},
        {"a save of a file the move changes, before the read ran",
         [](GitRepo const& r) { r.write("s1.txt", "mine\n"); }, End::Before, " M s1.txt",
         {{"s1.txt", "mine\n"}, {"s2.txt", "s2\n"}}},
        {"an untracked file where the move adds one, before the read ran",
         [](GitRepo const& r) { r.write("new.txt", "mine\n"); }, End::Before, "?? new.txt", {{"new.txt", "mine\n"}}},
        {"an untracked file where the move puts a folder, before the read ran",
         [](GitRepo const& r) { r.write("folder", "mine\n"); }, End::Before, "?? folder", {{"folder", "mine\n"}}},
        // The user's changes decide the side: the one whose version the
        // user's differs from least; where it cannot be told, where it began.
        {"a save of a file the read had written",
         [&](GitRepo const& r) {
             files_written(r);
             r.write("s1.txt", "S1\nmine\n");
         },
         End::After, " M s1.txt", {{"s1.txt", "S1\nmine\n"}, {"s2.txt", "S2\n"}}},
        {"a change the user staged on a path the move changes",
         [&](GitRepo const& r) {
             files_written(r);
             r.write("s1.txt", "S1\nmine\n");
             r.git({"add", "s1.txt"});
         },
         End::After, "M  s1.txt", {{"s1.txt", "S1\nmine\n"}, {"s2.txt", "S2\n"}}},
        {"a save of a file the read had written, as far from either side",
         [&](GitRepo const& r) {
             files_written(r);
             r.write("s1.txt", "mine\n");
         },
         End::Before, " M s1.txt", {{"s1.txt", "mine\n"}, {"s2.txt", "s2\n"}}},
        {"a change the user staged as far from either side",
         [&](GitRepo const& r) {
             files_written(r);
             r.write("s1.txt", "mine\n");
             r.git({"add", "s1.txt"});
         },
         End::Before, "M  s1.txt", {{"s1.txt", "mine\n"}, {"s2.txt", "s2\n"}}},
        {"a save of a file the read had not written yet, the read's other files written",
         [&](GitRepo const& r) {
             r.write("s1.txt", "S1\n");
             r.write("s2.txt", "s2\nmine\n");
         },
         End::Before, " M s2.txt", {{"s1.txt", "s1\n"}, {"s2.txt", "s2\nmine\n"}}},
        {"the read cut short between removing a file and writing it anew",
         [](GitRepo const& r) {
             r.write("s1.txt", "S1\n");
             fs::remove(r.path() / "s2.txt");
         },
         End::After, "", {{"s1.txt", "S1\n"}, {"s2.txt", "S2\n"}}},
        {"a move putting itself back, cut short between removing a file and writing it",
         [&](GitRepo const& r) {
             files_written(r);
             fs::remove(r.path() / "s2.txt");
         },
         End::Before, "", {{"s1.txt", "s1\n"}, {"s2.txt", "s2\n"}}, true},
        {"a move that was putting itself back", files_written, End::Before, "",
         {{"s1.txt", "s1\n"}, {"gone.txt", "gone\n"}}, true},
        // A file the move added and the user changed since: git's read
        // would refuse to leave it where the old side has none.
        {"a move putting itself back, a file it added saved by the user since",
         [&](GitRepo const& r) {
             files_written(r);
             r.write("new.txt", "mine\n");
         },
         End::Before, "?? new.txt", {{"s1.txt", "s1\n"}, {"new.txt", "mine\n"}}, true},
        {"a move putting itself back, a file it added staged by the user since",
         [&](GitRepo const& r) {
             files_written(r);
             r.write("new.txt", "mine\n");
             r.git({"add", "new.txt"});
         },
         End::Before, "A  new.txt", {{"s1.txt", "s1\n"}, {"new.txt", "mine\n"}}, true},
        {"a commit of the user's on top",
         [](GitRepo const& r) { r.git({"commit", "-q", "--allow-empty", "-m", "mine"}); }, End::LeftAlone, "",
         {{"s1.txt", "s1\n"}}},
        // A switch that only rewrites HEAD, which git's index lock does not
        // stop: HEAD stays at the new commit, and so do the index and files.
        {"a switch of the user's to a new branch from the new commit",
         [](GitRepo const& r) { r.git({"switch", "-q", "-c", "new"}); }, End::After, "",
         {{"s1.txt", "S1\n"}, {"new.txt", "new\n"}}, false, "refs/heads/new"},
        {"a save of a file the move changes, then a switch to a detached HEAD at the new commit",
         [](GitRepo const& r) {
             r.write("s1.txt", "mine\n");
             r.git({"switch", "-q", "--detach"});
         },
         End::After, " M s1.txt", {{"s1.txt", "mine\n"}, {"s2.txt", "S2\n"}}, false, "HEAD"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "judged" / c.name);
        r.write("a.txt", "a\n");
        r.write("s1.txt", "s1\n");
        r.write("s2.txt", "s2\n");
        r.write("gone.txt", "gone\n");
        std::string const from = r.commit_all("from");
        r.write("s1.txt", "S1\n");
        r.write("s2.txt", "S2\n");
        r.write("new.txt", "new\n");
        r.write("folder/f.txt", "f\n");
        fs::remove(r.path() / "gone.txt");
        std::string const to = r.commit_all("to");
        r.git({"reset", "-q", "--hard", from});
        r.git({"tag", "from", from});
        r.git({"tag", "to", to});
        r.git({"update-ref", "refs/heads/main", to, from});
        c.state(r);
        std::string const main_before = r.git({"rev-parse", "main"});

        git::PendingIntent intent;
        intent.kind = std::string(handover::kBranchMoveIntent);
        intent.repository = r.path();
        intent.details = Json{{"branch", "main"}, {"from", from}, {"to", to}};
        if (c.back) intent.details["back"] = true;
        auto const outcome = handover::recover_branch_move(intent);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, git::RecoveryOutcome::Settled);

        EXPECT_EQ(r.git({"rev-parse", "--symbolic-full-name", "HEAD"}), c.head);
        std::string const expected_main = c.end == End::After ? to : c.end == End::Before ? from : main_before;
        EXPECT_EQ(r.git({"rev-parse", "main"}), expected_main);
        EXPECT_EQ(r.git({"rev-parse", "HEAD"}), expected_main);
        EXPECT_EQ(r.git({"status", "--porcelain"}), c.status) << checkout_state(r);
        for (auto const& [file, text] : c.files) EXPECT_EQ(read_text(r.path() / file), text) << file;
        expect_nothing_left(r, folders);
    }
}

// The checkout left the branch after the dead move (the user removed its
// stale index lock, as git's message tells them, and switched): the branch
// goes back to its old commit by itself, and the checkout stays as the user
// has it.
TEST_F(BranchMoveRecovery, ACheckoutThatLeftTheBranchKeepsWhatTheUserHasThere) {
    GitRepo r(dir / "left");
    r.write("a.txt", "a\n");
    std::string const from = r.commit_all("from");
    r.git({"branch", "other"});
    r.write("t.txt", "t\n");
    std::string const to = r.commit_all("to");
    r.git({"reset", "-q", "--hard", from});
    r.git({"update-ref", "refs/heads/main", to, from});
    r.git({"switch", "-q", "other"});
    r.write("mine.txt", "mine\n");

    git::PendingIntent intent;
    intent.kind = std::string(handover::kBranchMoveIntent);
    intent.repository = r.path();
    intent.details = Json{{"branch", "main"}, {"from", from}, {"to", to}};
    auto const outcome = handover::recover_branch_move(intent);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(r.git({"rev-parse", "main"}), from);
    EXPECT_EQ(r.git({"symbolic-ref", "--short", "HEAD"}), "other");
    EXPECT_EQ(r.git({"status", "--porcelain"}), "?? mine.txt");
    expect_nothing_left(r, folders);
}

}  // namespace
}  // namespace ravel::test
