// The application killed while git merges in the checkout, held in one of
// the repository's hooks, and started again once the killed instance's git
// has been ended: a merge git never committed is undone, so the checkout is
// exactly what `git merge --abort` leaves in a twin repository whose hook
// refused the same merge (HEAD, the index, the files, the merge state,
// ORIG_HEAD and the reflogs); a merge git committed stays, as git's finished
// merge leaves it in a twin.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/app_info.h"
#include "support/checkout_state.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/process_probe.h"
#include "support/reviewed_merge.h"
#include "support/scoped_env.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous for a loaded machine: each wait ends as soon as its event comes.
constexpr auto kMergeEventDeadline = 60s;
// The start ends a gone instance's git with TERM, then KILL after a grace.
constexpr auto kMergeTermGrace = 2s;

struct MergeKilledInAHook : ::testing::Test {
    TempDir dir;
    ScopedEnv env;
    fs::path const held = dir / "held";
    fs::path const release = dir / "release";
    pid_t group = 0;

    void SetUp() override {
        // Twins make the same commits and reflog entries.
        env.set("GIT_AUTHOR_DATE", "1700000000 +0000").set("GIT_COMMITTER_DATE", "1700000000 +0000");
        isolate_git_config();
    }

    // A failed test leaves nothing waiting.
    ~MergeKilledInAHook() override {
        write_text(release, "");
        if (group > 0 && process_group_runs(group)) ::kill(-group, SIGKILL);
    }

    Harness::Options options() {
        return {.data_dir = dir / "data",
                .home = dir / "home",
                .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}},
                .wait_ready = false};
    }

    GitRepo make_repo(fs::path const& root) {
        GitRepo r(root / "repo");
        feature_to_merge(r);
        return r;
    }

    // A hook that writes its process group (the group of the git the
    // application started) into `held` and waits until the test ends it.
    void install_holding_hook(GitRepo const& r, std::string const& name) {
        install_hook(r, name,
                     fmt::format("read -r _ _ _ _ group _ < /proc/$$/stat\n"
                                 "echo \"$group\" > '{0}.new' && mv '{0}.new' '{0}'\n"
                                 "n=0\n"
                                 "while [ ! -e '{1}' ] && [ $n -lt 3000 ]; do sleep 0.05; n=$((n + 1)); done\n"
                                 "exit 0\n",
                                 held.string(), release.string()));
    }

    // The guarded merge of "feature" as its preview showed it (asked in the
    // folder asked_in of the checkout where one is given), sent; once
    // git waits in the hook the application is killed alone, and then git's
    // group is ended as the next start ends a gone instance's git at its
    // deadline (TERM, KILL after a grace), which the test does at once
    // rather than waiting out the merge's two minutes.
    void kill_in_hook(GitRepo const& r, fs::path const& asked_in = {}) {
        {
            Harness h(options());
            ASSERT_TRUE(h.wait_for([](Json const& j) { return j.contains("ready"); }, kMergeEventDeadline));
            std::string const path = (asked_in.empty() ? r.path() : asked_in).string();
            auto preview = h.call("merge_branch_preview", {{"projectPath", path}, {"source", "feature"}});
            ASSERT_TRUE(preview.contains("ok")) << preview.dump();
            Json request = {{"id", 9999},
                            {"cmd", "merge_branch_guarded"},
                            {"args", reviewed_merge_args(preview["ok"], path, "feature")}};
            h.send_line(request.dump());
            ASSERT_TRUE(eventually([&] { return fs::exists(held); }, kMergeEventDeadline)) << "the merge never reached git";
            group = static_cast<pid_t>(std::atol(read_text(held).c_str()));
            ASSERT_GT(group, 0);
            h.signal_and_wait(SIGKILL);
        }
        ASSERT_TRUE(process_group_runs(group)) << "git did not outlive the application";
        ::kill(-group, SIGTERM);
        if (!eventually([&] { return !process_group_runs(group); }, kMergeTermGrace)) ::kill(-group, SIGKILL);
        ASSERT_TRUE(eventually([&] { return !process_group_runs(group); }, kMergeEventDeadline));
        group = 0;
    }

    // The next start, through to its readiness: it settles the gone
    // instance's git runs, then its interrupted writes.
    void start_again() {
        Harness h(options());
        ASSERT_TRUE(h.wait_for([](Json const& j) { return j.contains("ready"); }, kMergeEventDeadline)) << h.stderr_text();
        EXPECT_EQ(h.close_and_wait(), 0);
    }

    // After the start: the checkout is the twin's, field by field, and no
    // record of the merge is left.
    void expect_as_twin(GitRepo const& repo, GitRepo const& twin) const {
        auto const app_state = checkout_state(repo);
        for (auto const& [what, value] : checkout_state(twin)) EXPECT_EQ(app_state.at(what), value) << what;
        EXPECT_EQ(recorded_writes(), 0u);
    }

    std::size_t recorded_writes() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto const& e : fs::directory_iterator(dir / "data" / "git-write-intents", ec)) n += e.is_regular_file();
        return n;
    }
};

// git held in the hook before its commit: with pre-merge-commit the index
// and files are the merge's and no MERGE_HEAD is written yet; with
// commit-msg, MERGE_HEAD, MERGE_MSG and MERGE_MODE are there too. Left so, the
// user's next `git commit` would commit the feature's changes. After the
// start the checkout is what the abort of the merge a refusing hook paused
// leaves in the twin.
TEST_F(MergeKilledInAHook, AMergeKilledBeforeItsCommitEndsAsGitsAbortLeavesIt) {
    for (char const* hook : {"pre-merge-commit", "commit-msg"}) {
        SCOPED_TRACE(hook);
        fs::path const root = dir / hook;
        fs::remove(held);
        GitRepo const repo = make_repo(root / "app");
        GitRepo const twin = make_repo(root / "twin");
        ASSERT_EQ(repo.git({"rev-parse", "HEAD"}), twin.git({"rev-parse", "HEAD"}));
        std::string const reviewed = repo.git({"rev-parse", "HEAD"});

        install_holding_hook(repo, hook);
        ASSERT_NO_FATAL_FAILURE(kill_in_hook(repo));
        // What the kill left: HEAD at the reviewed commit under the merge's
        // index, with MERGE_HEAD only once git has passed pre-merge-commit.
        ASSERT_EQ(repo.git({"rev-parse", "HEAD"}), reviewed);
        ASSERT_NE(repo.git({"write-tree"}), repo.git({"rev-parse", "HEAD^{tree}"}));
        ASSERT_EQ(fs::exists(repo.path() / ".git" / "MERGE_HEAD"), std::string_view(hook) == "commit-msg");

        install_hook(twin, hook, "exit 1\n");
        EXPECT_NE(twin.try_git({"merge", "--no-ff", "refs/heads/feature"}).code, 0);
        ASSERT_EQ(twin.try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).code, 0);
        twin.git({"merge", "--abort"});

        ASSERT_NO_FATAL_FAILURE(start_again());
        expect_as_twin(repo, twin);
    }
}

// What the user's git did after the kill and before the next start is the
// user's, kept exactly as plain git keeps it: in the twin, git is killed at
// the same hook point (a hook that kills it) and the user does the same. No
// merge is undone: the user took the merge over (git's advice when a switch
// is refused mid-merge, a stash and its pop, a squash of their own, an abort
// and a merge of their own of the same commits, with every merge state file
// as git would write it).
TEST_F(MergeKilledInAHook, WhatTheUserDidAfterTheKillIsKeptAsPlainGitKeepsIt) {
    struct Action {
        char const* name;
        std::vector<std::vector<std::string>> steps;  // the user's git commands, in order
    } const actions[] = {
        {"merge --quit", {{"merge", "--quit"}}},
        {"stash, then stash pop", {{"stash", "-q"}, {"stash", "pop", "-q"}}},
        {"reset --merge, then merge --squash", {{"reset", "-q", "--merge"}, {"merge", "-q", "--squash", "feature"}}},
        {"merge --abort, then merge --no-ff --no-commit",
         {{"merge", "--abort"}, {"merge", "-q", "--no-ff", "--no-commit", "feature"}}},
    };
    std::size_t n = 0;
    for (char const* hook : {"pre-merge-commit", "commit-msg"}) {
        for (auto const& action : actions) {
            SCOPED_TRACE(fmt::format("{}, then {}", hook, action.name));
            fs::path const root = dir / fmt::format("case-{}", n++);
            fs::remove(held);
            GitRepo const repo = make_repo(root / "app");
            GitRepo const twin = make_repo(root / "twin");

            install_holding_hook(repo, hook);
            ASSERT_NO_FATAL_FAILURE(kill_in_hook(repo));
            install_hook(twin, hook, "kill -KILL $PPID\nexit 0\n");
            EXPECT_NE(twin.try_git({"merge", "--no-ff", "refs/heads/feature"}).code, 0);
            for (GitRepo const* r : {&repo, &twin}) fs::remove(r->path() / ".git" / "hooks" / hook);
            // Both killed at the same point.
            for (char const* field : {"HEAD", "index", "files", "MERGE_HEAD", "MERGE_MSG", "MERGE_MODE"})
                ASSERT_EQ(checkout_state(repo).at(field), checkout_state(twin).at(field)) << field;

            for (auto const& step : action.steps) {
                SCOPED_TRACE(fmt::format("git {}", fmt::join(step, " ")));
                EXPECT_EQ(repo.try_git(step).code, twin.try_git(step).code);
            }
            auto const after_user = checkout_state(repo);
            ASSERT_NO_FATAL_FAILURE(start_again());
            auto const app_state = checkout_state(repo);
            auto const twin_state = checkout_state(twin);
            for (auto const& [what, value] : twin_state) {
                EXPECT_EQ(app_state.at(what), value) << what;
                EXPECT_EQ(after_user.at(what), value) << what << " (before the start)";
            }
            EXPECT_EQ(recorded_writes(), 0u);
            // The log names the checkout and says why it was left.
            std::string const log =
                read_text(dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log");
            std::string const said = fmt::format(
                "in {} was cut short, and its merge state has been changed since git wrote it (", repo.path().string());
            EXPECT_NE(log.find(said), std::string::npos) << log;
            std::error_code ec;
            EXPECT_TRUE(fs::is_empty(dir / "data" / "git-merge-notes", ec) || ec) << "the merge's notes outlived it";
        }
    }
}

// git held in post-merge, after it made the merge commit and moved the
// branch but before it dropped the merge state: the merge stays, and the
// checkout is what git's finished merge leaves in the twin.
TEST_F(MergeKilledInAHook, AMergeKilledAfterItsCommitStaysAsGitsFinishedMergeLeavesIt) {
    GitRepo const repo = make_repo(dir / "app");
    GitRepo const twin = make_repo(dir / "twin");
    std::string const reviewed = repo.git({"rev-parse", "HEAD"});

    install_holding_hook(repo, "post-merge");
    ASSERT_NO_FATAL_FAILURE(kill_in_hook(repo));
    ASSERT_EQ(repo.git({"rev-parse", "HEAD^1"}), reviewed);
    ASSERT_EQ(repo.try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).code, 0);

    install_hook(twin, "post-merge", "exit 0\n");
    twin.git({"merge", "--no-ff", "refs/heads/feature"});

    ASSERT_NO_FATAL_FAILURE(start_again());
    expect_as_twin(repo, twin);
}

// A merge asked in a folder inside the checkout (projectPath <checkout>/old)
// that the merge moves away, killed in pre-merge-commit: git leaves old/
// empty, as it never removes the folder it runs in, and the user removes it
// before the next start. Left so, the checkout would keep the merge staged
// with AUTO_MERGE and no MERGE_HEAD, and the user's next `git commit` would
// make an ordinary commit of the feature. The record names the top of the
// checkout, so the start finds it and ends the merge as git's abort leaves
// it in a twin where plain git was refused there and the user did the same.
TEST_F(MergeKilledInAHook, AMergeAskedInAFolderItMovesAwayIsSettledOnceTheFolderIsGone) {
    auto const make = [](fs::path const& root) {
        GitRepo r(root / "repo");
        r.write("a.txt", "one\n");
        r.write("old/x.txt", "x\n");
        r.commit_all("base");
        r.git({"switch", "-q", "-c", "feature"});
        r.git({"mv", "old", "new"});
        r.commit_all("old moved away");
        r.git({"switch", "-q", "main"});
        r.write("a.txt", "main\n");
        r.commit_all("main work");
        return r;
    };
    GitRepo const repo = make(dir / "app");
    GitRepo const twin = make(dir / "twin");
    std::string const reviewed = repo.git({"rev-parse", "HEAD"});

    install_holding_hook(repo, "pre-merge-commit");
    ASSERT_NO_FATAL_FAILURE(kill_in_hook(repo, repo.path() / "old"));
    ASSERT_EQ(repo.git({"rev-parse", "HEAD"}), reviewed);
    ASSERT_NE(repo.git({"write-tree"}), repo.git({"rev-parse", "HEAD^{tree}"}));
    ASSERT_TRUE(fs::is_empty(repo.path() / "old"));
    fs::remove(repo.path() / "old");

    install_hook(twin, "pre-merge-commit", "exit 1\n");
    EXPECT_NE(run_git_in(twin.path() / "old", {"merge", "--no-ff", "refs/heads/feature"}).code, 0);
    ASSERT_TRUE(fs::is_empty(twin.path() / "old"));
    fs::remove(twin.path() / "old");
    twin.git({"merge", "--abort"});

    ASSERT_NO_FATAL_FAILURE(start_again());
    expect_as_twin(repo, twin);
}

}  // namespace
}  // namespace ravel::test
