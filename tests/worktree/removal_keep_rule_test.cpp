#include <gtest/gtest.h>

#include <fstream>

#include "process/subprocess.h"
#include "support/fs_personality.h"
#include "support/git_interposer.h"
#include "support/second_boundary.h"
#include "support/temp_dir.h"
#include "support/whole_second_volume.h"
#include "worktree/removal_transaction.h"
#include "worktree/worktree_sweep.h"
#include "worktree_fixture.h"

namespace ravel::worktree {
namespace {

using test::write_text;
using Outcome = WorktreeSweepOutcome;

// A shell step that runs in the moved checkout only, right after the clean
// check made on it (the first ones are the preflight's, at its own path).
std::vector<test::GitInterposer::Step> right_after_the_proof(std::string const& action) {
    std::string const shell = "case \"$PWD\" in */.cleanup-staging/*) " + action + " ;; esac";
    return std::vector<test::GitInterposer::Step>(4, {"status --porcelain=v1", "", shell});
}

struct RemovalKeepRuleTest : test::WorktreeFixture {
    bool registered(std::filesystem::path const& wt) {
        return git_in(project(), {"worktree", "list", "--porcelain"}).find(wt.string()) != std::string::npos;
    }
    // Removed, with exactly `kept` left at the checkout's own path (and no
    // link file of git's among it), or nothing left at all.
    void expect_gone_keeping(CheckoutRemoval const& removal, std::filesystem::path const& wt,
                             std::set<std::string> const& kept) {
        EXPECT_EQ(removal.outcome, Outcome::Removed);
        if (kept.empty()) {
            EXPECT_FALSE(removal.kept) << (removal.kept ? removal.kept->entries.front() : "");
            EXPECT_FALSE(std::filesystem::exists(wt));
        } else {
            ASSERT_TRUE(removal.kept);
            EXPECT_EQ(removal.kept->folder, wt);
            EXPECT_EQ(std::set<std::string>(removal.kept->entries.begin(), removal.kept->entries.end()), kept);
            EXPECT_EQ(test::entries_below(wt), kept);
        }
        EXPECT_FALSE(registered(wt));
        EXPECT_TRUE(std::filesystem::is_empty(root / ".cleanup-staging"));
    }
};

// Something writes entries of the moved checkout again after its proof, as
// git does to its link file when it moves a checkout and as an editor does
// when it saves: what still holds the bytes the proof found goes, whatever
// its change time says; what holds other bytes is the user's and stays.
TEST_F(RemovalKeepRuleTest, AnEntryWrittenAgainDuringTheRemovalGoesWhenItHoldsWhatTheProofFound) {
    std::filesystem::create_directories(project() / "node_modules" / "dep");
    write_text(project() / ".env", "KEY=1\n");
    repo->write("package.json", "{}\n");
    repo->write("package-lock.json", "{}\n");
    std::filesystem::create_symlink("a.txt", project() / "link");
    repo->commit_all("deps and a link");
    std::string const p = project().string();
    struct Case {
        char const* name;
        std::string action;  // shell, in the moved checkout
        std::set<std::string> kept;
    };
    Case const cases[] = {
        {"git's link file written again", "cat .git > .git.new && mv .git.new .git", {}},
        {"a tracked file saved unchanged", "cat a.txt > a.new && mv a.new a.txt", {}},
        {"a tracked link made again", "rm link && ln -s a.txt link", {}},
        {"the shared links made again",
         "rm node_modules .env && ln -s '" + p + "/node_modules' node_modules && ln -s '" + p + "/.env' .env",
         {}},
        {"a tracked file saved changed", "echo mine > a.txt", {"a.txt"}},
        {"a tracked file made executable", "chmod +x a.txt", {"a.txt"}},
        {"a tracked link pointed elsewhere", "rm link && ln -s package.json link", {"link"}},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const branch = "w" + std::to_string(n++);
        auto const wt = checkout(branch);
        ASSERT_TRUE(std::filesystem::is_symlink(wt / "node_modules"));
        ASSERT_TRUE(std::filesystem::is_symlink(wt / ".env"));
        CheckoutRemoval removal;
        {
            test::GitInterposer user(dir / ("interposer-" + branch), right_after_the_proof(c.action));
            removal = reclaim_worktree_with_user_consent(project(), wt, branch);
        }
        expect_gone_keeping(removal, wt, c.kept);
        EXPECT_TRUE(std::filesystem::exists(project() / "node_modules" / "dep"));
        EXPECT_EQ(test::read_text(project() / ".env"), "KEY=1\n");
        if (!c.kept.empty()) std::filesystem::remove_all(wt);
        git_in(project(), {"branch", "-D", branch});
    }
}

// Deleting one name of a file that has several moves the file's change
// time: the removal does not take that for a change the user made to the
// others.
TEST_F(RemovalKeepRuleTest, AFileWithSeveralNamesGoesWithAllOfThem) {
    auto const wt = checkout("linked");
    write_text(wt / "dist" / "a.js", "built");
    std::filesystem::create_directories(wt / "dist" / "sub");
    std::filesystem::create_hard_link(wt / "dist" / "a.js", wt / "dist" / "b.js");
    std::filesystem::create_hard_link(wt / "dist" / "a.js", wt / "dist" / "sub" / "c.js");
    expect_gone_keeping(reclaim_worktree_with_user_consent(project(), wt, "linked"), wt, {});
}

// ---- whole-second file times ------------------------------------------------

constexpr int kRounds = 3;

// The instance that reclaims a checkout on a folder that answers as a poorer
// file system does (the preloaded file-system personality), and writes down the
// second it began in and what the removal came to. Skipped unless started
// by the test below.
TEST(WholeSecondRemovalInstance, ReclaimsItsCheckout) {
    char const* checkout = std::getenv("RAVEL_WHOLE_SECOND_CHECKOUT");
    if (!checkout) GTEST_SKIP() << "started only by the whole-second removal test";
    std::int64_t const began = test::current_second();
    auto removal = reclaim_worktree_with_user_consent(std::getenv("RAVEL_WHOLE_SECOND_PROJECT"), checkout,
                                                      std::string(std::getenv("RAVEL_WHOLE_SECOND_BRANCH")));
    std::ofstream out(std::getenv("RAVEL_WHOLE_SECOND_RESULT"));
    out << began << '\n' << outcome_name(removal.outcome) << '\n';
    if (removal.kept)
        for (auto const& e : removal.kept->entries) out << e << '\n';
}

struct WholeSecondRemovalTest : RemovalKeepRuleTest {
    /// Reclaims the checkout; sets the second the reclaim began in.
    using Reclaim = std::function<CheckoutRemoval(std::filesystem::path const& wt, std::string const& branch,
                                                  std::int64_t& began)>;

    // A checkout made and reclaimed within one second, on a file system that
    // keeps times to the second, while the user's shell makes late.txt in it
    // after the proof: the times of all it held tell only that second, in
    // which the removal began too. The checkout goes, and late.txt is kept
    // at its path. Rounds whose work spilled into the next second (a slow
    // machine) are made again.
    void reclaim_in_the_second_of_its_making(Reclaim const& reclaim) {
        for (int round = 0; round < kRounds; ++round) {
            std::string const branch = "s" + std::to_string(round);
            std::int64_t const made = test::wait_for_a_new_second();
            auto const wt = checkout(branch);
            CheckoutRemoval removal;
            std::int64_t began = 0;
            {
                test::GitInterposer user(dir / ("interposer-" + branch), right_after_the_proof("echo late > late.txt"));
                removal = reclaim(wt, branch, began);
            }
            if (began != made) {
                std::filesystem::remove_all(wt);
                continue;
            }
            expect_gone_keeping(removal, wt, {"late.txt"});
            EXPECT_EQ(test::read_text(wt / "late.txt"), "late\n");
            return;
        }
        GTEST_SKIP() << "this machine could not make a checkout and begin its reclaim within one second";
    }
};

// On a folder that answers as sshfs does: whole-second times, and no rename
// that refuses to replace (what was kept is moved back all the same).
TEST_F(WholeSecondRemovalTest, ACheckoutReclaimedInTheSecondOfItsMakingGoesAndKeepsOnlyTheUsersFile) {
    test::FsPersonality const whole_seconds{dir / "rh", "whole-seconds,no-rename-flags"};
    reclaim_in_the_second_of_its_making([&](std::filesystem::path const& wt, std::string const& branch,
                                            std::int64_t& began) {
        auto const result = dir / ("result-" + branch);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (auto const& [name, value] : whole_seconds.env()) env.push_back(name + "=" + value);
        env.push_back("RAVEL_WHOLE_SECOND_PROJECT=" + project().string());
        env.push_back("RAVEL_WHOLE_SECOND_CHECKOUT=" + wt.string());
        env.push_back("RAVEL_WHOLE_SECOND_BRANCH=" + branch);
        env.push_back("RAVEL_WHOLE_SECOND_RESULT=" + result.string());
        auto run = run_with_deadline({.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                               "--gtest_filter=WholeSecondRemovalInstance.ReclaimsItsCheckout"},
                                      .env = std::move(env)},
                                     std::chrono::seconds(60));
        CheckoutRemoval removal;
        EXPECT_TRUE(run && run->status.success()) << (run ? run->stdout_text : run.error().message());
        std::ifstream in(result);
        std::string line;
        if (!std::getline(in, line)) return removal;
        began = std::stoll(line);
        if (!std::getline(in, line)) return removal;
        removal.outcome = line == outcome_name(Outcome::Removed) ? Outcome::Removed : Outcome::KeptDebris;
        while (std::getline(in, line)) {
            if (!removal.kept) removal.kept = KeptChanges{wt, {}, 0};
            removal.kept->entries.push_back(line);
            ++removal.kept->count;
        }
        return removal;
    });
}

TEST_F(WholeSecondRemovalTest, OnARealWholeSecondFileSystemToo) {
    test::WholeSecondVolume const volume(dir / "ext4.img", dir / "rh", 64u << 20);
    if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
    reclaim_in_the_second_of_its_making([&](std::filesystem::path const& wt, std::string const& branch,
                                            std::int64_t& began) {
        began = test::current_second();
        return reclaim_worktree_with_user_consent(project(), wt, branch);
    });
}

}  // namespace
}  // namespace ravel::worktree
