/*
 * Seeds a data folder with one closed session and its git worktree, starts the application on that
 * folder, and reads the application's log file to learn when garbage collection has looked at the
 * checkout. The order matters: the session row and the worktree must exist before the harness
 * starts, and frontend_ready is sent only after a short wait that must find nothing in the log.
 */
#include <gtest/gtest.h>

#include "core/app_info.h"
#include "storage/database.h"
#include "storage/session_store.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// The front end's report of finished session recovery releases the worktree
// garbage collection that set-up started; it keeps a session's checkout.
TEST(WorktreeGcStartup, RunsOnceRecoveryIsReportedAndKeepsSessionCheckouts) {
    TempDir dir;
    GitRepo repo(dir / "project");
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    auto checkout = dir / "rh" / "worktrees" / "fp" / "s-1";
    std::filesystem::create_directories(checkout.parent_path());
    repo.git({"worktree", "add", "-q", "-b", "s-1", checkout.string()});
    {
        // The block closes the test's own database handle before the application is started on the
        // same data folder.
        std::filesystem::create_directories(dir / "data");
        auto opened = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_TRUE(insert_session(**opened, {"s-1", "s", repo.path().string(), "closed", "t0", std::nullopt, 0,
                                              "claude_code"}));
        ASSERT_TRUE(set_session_worktree(**opened, "s-1", "worktree", checkout.string(), std::string("s-1")));
    }

    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});
    auto log_path = dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log";
    // A prefix of the log line: the parenthesis stays open so that text after these words does not
    // matter.
    std::string const kept = "[worktree-gc] kept " + checkout.string() + " (durable session checkout";
    auto log_has_kept = [&] { return read_text(log_path).find(kept) != std::string::npos; };

    // A passing run waits the full 300 ms here, since success means the line never came.
    EXPECT_FALSE(eventually(log_has_kept, std::chrono::milliseconds(300))) << "GC ran before recovery was reported";
    EXPECT_TRUE(h.call("frontend_ready", {{"startupSessionRecoveryComplete", true}}).contains("ok"));
    EXPECT_TRUE(eventually(log_has_kept, std::chrono::seconds(20))) << read_text(log_path);
    EXPECT_TRUE(std::filesystem::exists(checkout / "a.txt"));
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
