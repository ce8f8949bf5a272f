// The worktree views and writes through the headless application with a git
// that fails one chosen run: killed before it answers, cut short, out of
// memory, unable to load, hung; or no git at all. Plain git on the same
// repository is the truth. A view answers git's truth or an error naming
// the run that gave no answer, never an empty list or a zero; a write, a
// prune or a clean-up that decides from a run that gave no answer does
// nothing (and says why), above all never drops the registration of the
// user's own checkout whose folder is away (a drive not mounted just then).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/app_info.h"
#include "planted_database.h"
#include "support/failing_git.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Whether a reply is an error whose text names the run and says it gave no
// answer ("git worktree list --porcelain gave no answer: ...").
::testing::AssertionResult names_the_failed_run(Json const& reply, std::string const& command) {
    if (!reply.contains("err")) return ::testing::AssertionFailure() << "answered " << reply.dump();
    Json const& err = reply["err"];
    std::string const text = err.is_string() ? err.get<std::string>() : err.value("message", std::string());
    if (text.find("git " + command) == std::string::npos || text.find("gave no answer") == std::string::npos)
        return ::testing::AssertionFailure() << "the error names no run of git " << command << ": " << reply.dump();
    return ::testing::AssertionSuccess();
}

// A project with a commit that changes a.txt, a branch "feature" one commit
// ahead, a linked checkout "side" with a change and an untracked file, and
// the user's own linked checkout with staged work on a drive that is then
// taken away (its folder moved: git lists the registration as prunable).
struct UsersDriveScene {
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::string first, second;
    fs::path side = dir / "side";
    fs::path drive = dir / "drive";
    fs::path away = dir / "drive-away";
    fs::path users = drive / "mine";
    std::string users_status;

    UsersDriveScene() {
        isolate_git_config();
        repo.write("a.txt", "one\n");
        first = repo.commit_all("first");
        repo.write("a.txt", "two\n");
        second = repo.commit_all("second");
        repo.git({"branch", "feature"});
        repo.git({"worktree", "add", "-q", "-b", "side", side.string()});
        write_text(side / "a.txt", "side\n");
        write_text(side / "new.txt", "new\n");
        fs::create_directories(drive);
        repo.git({"worktree", "add", "-q", "-b", "mine", users.string()});
        write_text(users / "staged.txt", "the user's staged work\n");
        EXPECT_EQ(run_git_in(users, {"add", "staged.txt"}).code, 0);
        users_status = run_git_in(users, {"status", "--porcelain"}).out;
        EXPECT_EQ(users_status, "A  staged.txt\n");
        unmount();
    }
    void unmount() { fs::rename(drive, away); }
    void mount() { fs::rename(away, drive); }
    std::string registry() const { return repo.git({"worktree", "list", "--porcelain"}); }
    std::string project() const { return repo.path().string(); }
    fs::path log_path() const { return dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log"; }
    std::string log() const { return fs::exists(log_path()) ? read_text(log_path()) : std::string(); }
    // A closed session "s-1" of the project that worked on branch s-1 in checkout.
    void plant_closed_session(fs::path const& checkout) const {
        fs::create_directories(dir / "data");
        plant(dir / "data" / "ravelthorn.db",
              fmt::format("INSERT INTO sessions (id, agent_id, name, project_path, status, created_at, isolation, "
                          "worktree_path, branch) VALUES ('s-1', 'claude_code', 's-1', '{}', 'closed', "
                          "'2024-01-01T00:00:00Z', 'worktree', '{}', 's-1');",
                          project(), checkout.string()));
    }
    Harness::Options options() const {
        return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }

    // The user's checkout is still registered as plain git registered it, and
    // once its drive is back git works in it and its staged work is there.
    void expect_users_checkout_kept(std::string const& registry_before) {
        std::string const now = registry();
        EXPECT_NE(now.find("worktree " + users.string() + "\n"), std::string::npos) << now;
        auto block = [&](std::string const& listing) {
            auto at = listing.find("worktree " + users.string() + "\n");
            return at == std::string::npos ? std::string() : listing.substr(at, listing.find("\n\n", at) - at);
        };
        EXPECT_EQ(block(now), block(registry_before));
        mount();
        auto status = run_git_in(users, {"status", "--porcelain"});
        EXPECT_EQ(status.code, 0) << status.err;
        EXPECT_EQ(status.out, users_status);
    }
};

constexpr GitFailure kEachFailure[] = {GitFailure::Killed, GitFailure::Cut, GitFailure::OutOfMemory,
                                    GitFailure::CannotLoad};

// Each view with each of its runs failed each way: an error naming the run;
// with the run healthy again, git's truth as before.
TEST(WorktreesWithoutAnAnswer, EachViewAnswersGitsTruthOrNamesTheRunThatGaveNone) {
    UsersDriveScene s;
    FailingGit failing(s.dir / "failing");
    Harness h(s.options());
    std::string const project = s.project();
    struct View {
        char const* command;
        Json args;
        std::string match;  ///< the failed run: text of git's arguments
        std::string run;    ///< how the error names it
    };
    std::vector<View> const views = {
        {"list_worktrees", {{"projectPath", project}}, "worktree list", "worktree list --porcelain"},
        {"list_reclaimable_worktrees", {{"projectPath", project}}, "worktree list", "worktree list --porcelain"},
        {"commit_stat", {{"projectPath", project}, {"hash", s.second}}, "--numstat", "show " + s.second},
        {"commit_stat", {{"projectPath", project}, {"hash", s.second}}, "rev-parse --verify", "rev-parse --verify"},
        {"commit_diff", {{"projectPath", project}, {"hash", s.second}}, "--name-status", "diff --name-status"},
        {"commit_diff", {{"projectPath", project}, {"hash", s.second}}, ":a.txt",
         "cat-file blob " + s.first + ":a.txt"},
        {"commit_diff", {{"projectPath", project}, {"hash", s.second}}, s.second + "^", "rev-parse --verify"},
        {"worktree_diff", {{"projectPath", project}, {"worktreePath", s.side.string()}}, "merge-base", "merge-base"},
        {"worktree_diff", {{"projectPath", project}, {"worktreePath", s.side.string()}}, "ls-files -z --others",
         "ls-files -z --others"},
        {"branch_diff", {{"projectPath", project}, {"branch", "feature"}, {"baseBranch", nullptr}}, "merge-base",
         "merge-base"},
        {"branch_diff", {{"projectPath", project}, {"branch", "feature"}, {"baseBranch", nullptr}}, "refs/heads/feature",
         "rev-parse --verify --quiet refs/heads/feature"},
    };
    for (auto const& v : views) {
        SCOPED_TRACE(fmt::format("{} with {} failed", v.command, v.match));
        failing.clear();
        Json const truth = h.call(v.command, v.args)["ok"];
        ASSERT_FALSE(truth.is_null());
        for (GitFailure how : kEachFailure) {
            SCOPED_TRACE(failure_name(how));
            int const failed = failing.failures();
            failing.fail(v.match, how);
            EXPECT_TRUE(names_the_failed_run(h.call(v.command, v.args), v.run));
            EXPECT_EQ(failing.failures(), failed + 1);
            failing.clear();
            EXPECT_EQ(h.call(v.command, v.args)["ok"], truth);
        }
    }
    // The truth, as plain git has it.
    auto listed = h.call("list_worktrees", {{"projectPath", project}});
    ASSERT_EQ(listed["ok"].size(), 3u) << listed.dump();
    EXPECT_TRUE(std::ranges::any_of(listed["ok"], [&](Json const& w) { return w["path"] == s.users.string(); }))
        << listed.dump();
    auto stat = h.call("commit_stat", {{"projectPath", project}, {"hash", s.second}});
    EXPECT_EQ(stat["ok"]["totalFiles"], 1);
    EXPECT_EQ(stat["ok"]["insertions"], 1);
    auto diff = h.call("worktree_diff", {{"projectPath", project}, {"worktreePath", s.side.string()}});
    EXPECT_EQ(diff["ok"]["baseSha"], s.second);
    EXPECT_EQ(diff["ok"]["files"].size(), 2u) << diff.dump();

    // A registry git never answers within the deadline.
    failing.fail("worktree list", GitFailure::Hung);
    EXPECT_TRUE(names_the_failed_run(h.call("list_worktrees", {{"projectPath", project}}), "worktree list --porcelain"));
    failing.clear();
    EXPECT_EQ(h.close_and_wait(), 0);
}

// With no git to start at all, the views say so; none answers empty.
TEST(WorktreesWithoutAnAnswer, WithNoGitAtAllNoViewAnswersEmpty) {
    UsersDriveScene s;
    fs::create_directories(s.dir / "no-git");
    auto options = s.options();
    options.env["PATH"] = (s.dir / "no-git").string();
    Harness h(options);
    std::string const project = s.project();
    for (auto const& [command, args] : std::vector<std::pair<char const*, Json>>{
             {"list_worktrees", {{"projectPath", project}}},
             {"commit_stat", {{"projectPath", project}, {"hash", s.second}}},
             {"commit_diff", {{"projectPath", project}, {"hash", s.second}}},
             {"worktree_diff", {{"projectPath", project}, {"worktreePath", s.side.string()}}},
         }) {
        SCOPED_TRACE(command);
        auto reply = h.call(command, args);
        ASSERT_TRUE(reply.contains("err")) << reply.dump();
        EXPECT_NE(reply["err"].get<std::string>().find("git"), std::string::npos) << reply.dump();
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The background collection prunes registrations only from a registry git
// answered: with "worktree list" failing it prunes nothing and says so, and
// the user's checkout on the drive that is away keeps its registration and
// its staged work.
TEST(WorktreesWithoutAnAnswer, TheCollectionPrunesNothingWithoutGitsRegistry) {
    for (GitFailure how : {GitFailure::Killed, GitFailure::Cut, GitFailure::OutOfMemory}) {
        SCOPED_TRACE(failure_name(how));
        UsersDriveScene s;
        std::string const before = s.registry();
        ASSERT_NE(before.find("prunable"), std::string::npos) << before;
        auto const session_checkout = s.dir / "rh" / "worktrees" / "fp" / "s-1";
        s.plant_closed_session(session_checkout);
        {
            FailingGit failing(s.dir / "failing");
            failing.fail("worktree list", how, 0);
            Harness h(s.options());
            ASSERT_TRUE(h.call("frontend_ready", {{"startupSessionRecoveryComplete", true}}).contains("ok"));
            // The cycle's prune comes before what it says of the session's checkout.
            std::string const kept = "[worktree-gc] kept " + session_checkout.string();
            ASSERT_TRUE(eventually([&] { return s.log().find(kept) != std::string::npos; }, std::chrono::seconds(30)))
                << s.log();
            EXPECT_NE(s.log().find("[worktree-gc] pruned no registration of " + s.project() +
                                   ": skipped prune: git worktree list --porcelain gave no answer"),
                      std::string::npos)
                << s.log();
            EXPECT_EQ(h.close_and_wait(), 0);
        }
        s.expect_users_checkout_kept(before);
    }
}

// Each write of a closed session's checkout, and the session's change
// manifest, with the run it decides from failed: the write refuses naming
// that run, never a cause that is not so ("no longer exists", "not in this
// branch's history", "changed"), and the repository is as it was; a merge
// in progress is never committed by a restore that did not see it.
TEST(WorktreesWithoutAnAnswer, EachSessionCheckoutWriteRefusesNamingTheRunAndChangesNothing) {
    UsersDriveScene s;
    auto const checkout = s.dir / "rh" / "worktrees" / "fp" / "s-1";
    fs::create_directories(checkout.parent_path());
    s.repo.git({"worktree", "add", "-q", "-b", "s-1", checkout.string()});
    GitRepo wt(checkout, false);
    wt.write("work.txt", "work\n");
    std::string const tip = wt.commit_all("work");
    s.plant_closed_session(checkout);
    // What plain git shows of the repository and the checkout.
    auto state = [&] {
        return s.repo.git({"show-ref", "--head"}) + "\n" + wt.git({"status", "--porcelain"}) + "\n" +
               std::to_string(wt.try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).code);
    };
    struct Write {
        char const* command;
        Json args;
        std::string match;
        std::string run;
    };
    std::string const branch_tip = "rev-parse --verify --quiet --end-of-options refs/heads/s-1";
    std::vector<Write> const writes = {
        {"revert_worktree_checkpoint",
         {{"sessionId", "s-1"}, {"projectPath", s.project()}, {"worktreePath", checkout.string()}, {"branch", "s-1"},
          {"sha", s.second}, {"expectedHead", tip}},
         "merge-base --is-ancestor", "merge-base --is-ancestor"},
        {"revert_worktree_checkpoint",
         {{"sessionId", "s-1"}, {"projectPath", s.project()}, {"worktreePath", checkout.string()}, {"branch", "s-1"},
          {"sha", s.second}, {"expectedHead", tip}},
         "symbolic-ref -q HEAD", "symbolic-ref -q HEAD"},
        {"discard_preserved_session_branch",
         {{"sessionId", "s-1"}, {"expectedBranch", "s-1"}, {"expectedSourceSha", tip}, {"expectedTargetSha", s.second}},
         "refs/heads/s-1", branch_tip},
        {"discard_preserved_session_uncommitted",
         {{"sessionId", "s-1"}, {"expectedBranch", "s-1"}, {"expectedSourceSha", tip}}, "refs/heads/s-1", branch_tip},
        {"finalize_session_worktree_integration",
         {{"sessionId", "s-1"}, {"expectedBranch", "s-1"}, {"expectedSourceSha", tip}, {"targetBranch", "main"},
          {"expectedTargetSha", s.second}},
         "refs/heads/s-1", branch_tip},
        {"session_change_manifest", {{"sessionId", "s-1"}}, "--diff-filter=U", "diff --relative --name-only"},
        {"studio_restore_turn", {{"worktreePath", checkout.string()}, {"targetSha", s.second}}, "MERGE_HEAD",
         "rev-parse --verify --quiet MERGE_HEAD"},
    };
    FailingGit failing(s.dir / "failing");
    Harness h(s.options());
    for (auto const& w : writes) {
        SCOPED_TRACE(fmt::format("{} with {} failed", w.command, w.match));
        if (std::string(w.command) == "studio_restore_turn") {
            // A merge stopped before its commit: nothing conflicts, but
            // MERGE_HEAD stands.
            s.repo.git({"branch", "other", tip});
            s.repo.git({"worktree", "add", "-q", (s.dir / "other").string(), "other"});
            write_text(s.dir / "other" / "theirs.txt", "theirs\n");
            EXPECT_EQ(run_git_in(s.dir / "other", {"add", "theirs.txt"}).code, 0);
            EXPECT_EQ(run_git_in(s.dir / "other", {"commit", "-q", "-m", "theirs"}).code, 0);
            wt.git({"merge", "-q", "--no-commit", "--no-ff", "other"});
        }
        std::string const before = state();
        for (GitFailure how : {GitFailure::Killed, GitFailure::OutOfMemory, GitFailure::CannotLoad}) {
            SCOPED_TRACE(failure_name(how));
            failing.fail(w.match, how);
            EXPECT_TRUE(names_the_failed_run(h.call(w.command, w.args), w.run));
            failing.clear();
            EXPECT_EQ(state(), before);
        }
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A reclaim decides from git's registry: where git gave no answer for it,
// the call names the run and keeps the checkout, never "no longer
// registered".
TEST(WorktreesWithoutAnAnswer, AReclaimWithoutGitsRegistryKeepsTheCheckoutAndNamesTheRun) {
    UsersDriveScene s;
    auto const checkout = s.dir / "rh" / "worktrees" / "fp" / "done";
    fs::create_directories(checkout.parent_path());
    s.repo.git({"worktree", "add", "-q", "-b", "done", checkout.string()});
    std::string const before = s.registry();
    FailingGit failing(s.dir / "failing");
    Harness h(s.options());
    Json const request = {{"requests", Json::array({Json::array({s.project(), checkout.string(), nullptr})})}};
    for (GitFailure how : kEachFailure) {
        SCOPED_TRACE(failure_name(how));
        failing.fail("worktree list", how);
        EXPECT_TRUE(names_the_failed_run(h.call("reclaim_worktrees", request), "worktree list --porcelain"));
        failing.clear();
        EXPECT_TRUE(fs::exists(checkout / "a.txt"));
        EXPECT_EQ(s.registry(), before);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The removal's own prune after the checkout is deleted: the registry read
// that decides it is killed, so nothing is pruned; the checkout is removed,
// and the user's checkout on the drive that is away keeps its registration.
TEST(WorktreesWithoutAnAnswer, TheRemovalsPruneWithoutGitsRegistryLeavesTheUsersCheckoutRegistered) {
    UsersDriveScene s;
    auto const root = s.dir / "rh" / "worktrees";
    auto const checkout = root / "fp" / "done";
    fs::create_directories(checkout.parent_path());
    s.repo.git({"worktree", "add", "-q", "-b", "done", checkout.string()});
    std::string const before = s.registry();
    {
        // Only the registry read after the checkout was deleted is killed:
        // its path is gone and nothing is left in the staging folder.
        std::string const after_deletion = fmt::format(
            "if [ ! -e '{}' ] && ! ls '{}'/cleanup-* >/dev/null 2>&1; then kill -KILL $$; fi", checkout.string(),
            (root / ".cleanup-staging").string());
        std::vector<GitInterposer::Step> steps(12, GitInterposer::Step{"worktree list", after_deletion, ""});
        GitInterposer interposer(s.dir / "interposer", steps);
        Harness h(s.options());
        auto reclaimed = h.call("reclaim_worktrees",
                                {{"requests", Json::array({Json::array({s.project(), checkout.string(), nullptr})})}});
        EXPECT_EQ(reclaimed["ok"]["removedCount"], 1) << reclaimed.dump();
        EXPECT_EQ(h.close_and_wait(), 0);
    }
    EXPECT_FALSE(fs::exists(checkout));
    EXPECT_NE(s.log().find("could not be pruned: skipped prune: git worktree list --porcelain gave no answer"),
              std::string::npos)
        << s.log();
    s.expect_users_checkout_kept(before);
}

}  // namespace
}  // namespace ravel::test
