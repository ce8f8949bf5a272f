#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "handover/branch_move.h"
#include "support/git_scenarios.h"
#include "support/killed_instance.h"
#include "support/racing_user.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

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
        {"a commit of their own on top", [](GitRepo const& r) { r.git({"commit", "-q", "-m", "mine"}); }, false, ""},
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

}  // namespace
}  // namespace ravel::test
