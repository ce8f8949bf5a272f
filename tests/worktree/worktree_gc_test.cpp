/*
 * Tests how left-over worktree folders are handled: quarantine_debris moves them into .trash,
 * age_out_quarantine deletes old entries there, and gc_worktrees_under_lifecycle sweeps the whole
 * area, repeated on a task pool by start_worktree_gc. Ageing reads the number at the end of an
 * entry's name as a time in milliseconds. The sweep depends on the session rows in the database,
 * so a test must add one before anything is cleaned. The tests use real folders and checkouts and
 * check what must stay as closely as what must go, through refusal texts, log lines and file
 * snapshots.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "process/ledger_files.h"
#include "process/ownership_ledger.h"
#include "process/subprocess.h"
#include "runtime/task_pool.h"
#include "storage/database.h"
#include "storage/session_store.h"
#include "support/strangers.h"
#include "support/sync.h"
#include "support/tree_snapshot.h"
#include "support/temp_dir.h"
#include "worktree/worktree_gc.h"
#include "worktree/worktree_roots.h"
#include "worktree_fixture.h"

namespace ravel::worktree {
namespace {

using test::LogCapture;
using test::write_text;

struct WorktreeGcTest : test::StateFixture {
    // The base SetUp has to run first: it creates the data directory under which the process
    // tracker's layout is then made.
    void SetUp() override {
        StateFixture::SetUp();
        ASSERT_TRUE(pid_tracker::ensure_layout(pid_tracker::TrackerPaths::under(dir / "data")));
    }
    // Hides the longer version of the base fixture. The rows are closed sessions, so a checkout
    // that is kept for its row is kept although its session is over.
    void add_session(std::string const& id, std::optional<std::string> const& worktree) {
        StateFixture::add_session(id, "closed", worktree, "b-" + id);
    }
};

TEST_F(WorktreeGcTest, QuarantineAgesOutAfterSevenDays) {
    auto trash = dir / "trash";
    // A fixed clock makes the boundary exact. Seven days are 604,800,000 ms, so the stamp
    // 9,395,200,000 stays and 9,395,199,999 goes. The clock stands about 116 days after the epoch,
    // so real modification times lie far ahead of it and an entry judged by one counts as new.
    std::uint64_t const now = 10'000'000'000;
    // The future stamp guards the unsigned arithmetic: subtracting it from now would wrap to a
    // huge age. The stamp +7 is read as 7 in spite of its sign, so that entry goes. The long run
    // of nines exceeds 64 bits and must not end up as an old stamp.
    struct Case {
        std::string name;
        bool deleted;
    } const cases[] = {
        {"old-5", true},                                                   // a stamp far in the past
        {"edge-" + std::to_string(now - kQuarantineRetentionMs), false},  // exactly seven days stays
        {"over-" + std::to_string(now - kQuarantineRetentionMs - 1), true},
        {"future-" + std::to_string(now + 5), false},
        {"plus-+7", true},
        {"letters-abc", false},  // judged by its modification time (just now)
        {"huge-999999999999999999999999999999999999999", false},
    };
    for (auto const& c : cases) write_text(trash / c.name / "f", "x");
    // The stamp 1 makes the link old enough to go, but deleting it must take the link alone and
    // not the folder it leads to.
    std::filesystem::create_symlink(dir / "outside", trash / "link-1");
    write_text(dir / "outside" / "keep", "keep");
    age_out_quarantine(trash, now);
    for (auto const& c : cases) EXPECT_EQ(std::filesystem::exists(trash / c.name), !c.deleted) << c.name;
    // This asks about the link itself; exists would follow it and answer for the target.
    EXPECT_FALSE(std::filesystem::is_symlink(trash / "link-1"));
    EXPECT_EQ(test::read_text(dir / "outside" / "keep"), "keep");
}

// The quarantine area a link to a folder of the user's, or swapped for one
// again and again while it is aged: nothing of the user's folder goes, however
// old its entries' names or times.
TEST_F(WorktreeGcTest, AgeingNeverReachesThroughALinkAtTheQuarantineArea) {
    auto const trash = dir / "trash";
    std::uint64_t const now = 10'000'000'000;
    // Both names end in stamps from the first milliseconds of the epoch, so ageing that followed
    // the link would delete both.
    test::UsersFolder users(dir / "users", {{"draft-5", "the user's draft\n"}, {"old-7/inside.txt", "kept\n"}});
    users.link_at(trash);
    LogCapture log;
    age_out_quarantine(trash, now);
    EXPECT_TRUE(users.untouched());
    EXPECT_TRUE(log.contains("[worktree-gc] couldn't age out quarantined debris " + trash.string() + ": " +
                             trash.string() + " is a symbolic link"));

    // This removes only the link, so the user's folder is still there for the second half, in
    // which the area starts as a real folder with old debris.
    std::filesystem::remove(trash);
    write_text(trash / "debris-5" / "f", "x");
    {
        // The loop goes on until it has made 200 passes and seen 200 swaps, so that ageing meets
        // the area in both forms and in between; 20,000 passes are the ceiling. The block ends the
        // swapper before the folder is checked.
        test::FolderSwapper swapper(trash, users.path());
        for (int i = 0; i < 20'000 && (i < 200 || swapper.swaps() < 200); ++i) age_out_quarantine(trash, now);
    }
    EXPECT_TRUE(users.untouched());
}

TEST_F(WorktreeGcTest, DebrisQuarantine) {
    auto repo_dir = root / "0123456789abcdef";
    write_text(repo_dir / "left" / "f", "x");
    write_text(repo_dir / "other" / "left" / "f", "y");
    LogCapture log;
    // The entry lands directly in .trash below the managed root, not beside its old place, and
    // keeps its old name as a prefix.
    auto moved = quarantine_debris(project(), repo_dir / "left");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->parent_path(), root / ".trash");
    EXPECT_TRUE(moved->filename().string().starts_with("left-"));
    EXPECT_EQ(test::read_text(*moved / "f"), "x");
    EXPECT_TRUE(log.contains("[worktree-quarantine] moved debris"));
    // The same name again gets its own entry; the emptied folder goes.
    auto second = quarantine_debris(project(), repo_dir / "other" / "left");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*second, *moved);
    EXPECT_FALSE(std::filesystem::exists(repo_dir / "other"));

    EXPECT_EQ(quarantine_debris(project(), repo_dir / "gone").error(),
              "The debris path no longer exists, nothing to quarantine: " + (repo_dir / "gone").string());
    EXPECT_EQ(quarantine_debris(project(), project()).error(),
              "Refusing to quarantine a path outside the managed Ravelthorn worktree roots: " + project().string());
    EXPECT_TRUE(quarantine_debris(project(), *moved).error().starts_with("The path is already quarantined under"));
    // No session row or session list is given here: being a Git checkout is enough to be refused.
    auto wt = checkout("s1");
    EXPECT_EQ(quarantine_debris(project(), wt).error(), "Refusing to quarantine a live Git checkout: " + wt.string());
    EXPECT_TRUE(std::filesystem::exists(wt / "a.txt"));
}

// Nothing that is, holds or lies inside a checkout someone works in is
// debris, however the path reaches it: every one of these is refused and not
// a byte moves.
TEST_F(WorktreeGcTest, DebrisIsNeverAWorkingCheckoutNorWhatHoldsOrLiesInOne) {
    auto const live = checkout("live");
    write_text(live / "a.txt", "edited\n");
    write_text(live / "notes" / "todo.txt", "unsaved\n");
    auto const group = live.parent_path();
    test::GitRepo clone(group / "clone");  // another repository's checkout
    clone.write("b.txt", "b\n");
    clone.commit_all("b");
    write_text(group / "clone" / "sub" / "f", "x\n");
    // These two session folders hold no Git data, so only the sessions list passed to the call
    // protects them.
    write_text(group / "kept" / "f", "session\n");
    write_text(group / "holder" / "inner" / "f", "session\n");
    write_text(root / ".cleanup-staging" / "cleanup-1" / "f", "staged\n");
    std::filesystem::create_directory_symlink(live, group / "link");
    std::vector<std::filesystem::path> const sessions = {group / "kept", group / "holder" / "inner"};
    // Taken after the whole setup and before the first call. The data folder is left out, as the
    // application's own database lives there.
    auto const before = test::tree_snapshot(dir.path(), {"data"});

    auto refused = [](std::filesystem::path const& p, std::string const& why) {
        return fmt::format("Refusing to quarantine {}: {}", p.string(), why);
    };
    // The length 6 is needed, because without it the literal would end at its leading NUL. A
    // system call would read this path as the group folder, which exists and holds the live
    // checkout.
    std::string const nul = group.string() + std::string("\0/gone", 6);
    struct Case {
        char const* name;
        std::filesystem::path path;
        std::string error;
    };
    // The texts quote a path as it was passed, dots included, while the decision rests on where it
    // leads: group/kept/../live is recognised as the live checkout. One step up from group is the
    // managed root itself; three steps up, past worktrees and rh, reach the test's own directory
    // and so lie outside the roots.
    Case const cases[] = {
        {"the folder holding the checkout", group, refused(group, "it holds the Git checkout " + live.string())},
        {"a folder inside the checkout", live / "notes",
         refused(live / "notes", "it lies inside the Git checkout " + live.string())},
        {"the checkout itself", live, "Refusing to quarantine a live Git checkout: " + live.string()},
        {"the checkout by a climbing path", group / "kept" / ".." / "live",
         "Refusing to quarantine a live Git checkout: " + (group / "kept" / ".." / "live").string()},
        {"a link to the checkout", group / "link",
         refused(group / "link", "Cleanup root is not a regular directory: " + (group / "link").string())},
        {"a path climbing out of the roots", group / ".." / ".." / "..",
         "Refusing to quarantine a path outside the managed Ravelthorn worktree roots: " +
             (group / ".." / ".." / "..").string()},
        {"the managed root", group / "..", refused(group / "..", "it is or holds the managed worktree root " + root.string())},
        {"a session's checkout", group / "kept", refused(group / "kept", "it is the session checkout " + (group / "kept").string())},
        {"a folder holding a session's checkout", group / "holder",
         refused(group / "holder", "it holds the session checkout " + (group / "holder" / "inner").string())},
        {"another repository's checkout", group / "clone",
         "Refusing to quarantine a live Git checkout: " + (group / "clone").string()},
        {"a folder inside it", group / "clone" / "sub",
         refused(group / "clone" / "sub", "it lies inside the Git checkout " + (group / "clone").string())},
        {"a staged removal", root / ".cleanup-staging" / "cleanup-1",
         fmt::format("The path belongs to the removal staging area {}: {}", (root / ".cleanup-staging").string(),
                     (root / ".cleanup-staging" / "cleanup-1").string())},
        {"a path the system would read cut short", nul,
         "Refusing to quarantine debris: the path " + debug_quote(nul) + " holds a NUL byte"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto moved = quarantine_debris(project(), c.path, sessions);
        ASSERT_FALSE(moved) << moved->string();
        EXPECT_EQ(moved.error(), c.error);
    }
    // One comparison after the loop covers all the cases; a difference would be printed as the
    // list of changed entries.
    EXPECT_EQ(test::changed_entries(before, test::tree_snapshot(dir.path(), {"data"})), std::vector<std::string>{});
}

TEST_F(WorktreeGcTest, RunPrunesAgesAndReportsUnclaimedCheckouts) {
    // Each checkout has its own outcome: owned is kept for its session row, rowless is kept as
    // unverifiable, and vanished loses its folder below, so that only its Git registration is
    // left.
    auto owned = checkout("owned");
    auto rowless = checkout("rowless");
    auto vanished = checkout("vanished");
    std::filesystem::remove_all(vanished);  // a stale registration for prune
    write_text(root / ".trash" / "old-5" / "f", "x");
    add_session("s-owned", owned.string());

    LogCapture log;
    // The sweep is given no clock, so the stamp 5 is judged against real time and is decades old.
    gc_worktrees_under_lifecycle(*db);
    EXPECT_TRUE(log.contains("kept " + owned.string() + " (durable session checkout"));
    EXPECT_TRUE(log.contains("kept unverifiable debris " + rowless.string())) << log.text();
    EXPECT_FALSE(log.contains("debris " + owned.string()));
    EXPECT_FALSE(std::filesystem::exists(root / ".trash" / "old-5"));
    EXPECT_TRUE(std::filesystem::exists(rowless / "a.txt"));
    EXPECT_EQ(git_in(project(), {"worktree", "list", "--porcelain"}).find(vanished.string()), std::string::npos);

    // A process registered as a writer of the checkout keeps it unswept.
    SpawnOptions o{.argv = {"/bin/sh", "-c", "exec sleep 30"}};
    // The shell replaces itself with sleep through exec, so the child's pid, the leader of the new
    // group and the registered writer are one process, and a single kill ends it.
    o.new_process_group = true;
    o.out = Stdio::Null;
    o.err = Stdio::Null;
    auto child = spawn(o);
    ASSERT_TRUE(child);
    // Must come before the second sweep. The first one kept this checkout as unverifiable debris;
    // with a live writer on record the reason given has to change.
    ASSERT_TRUE(pid_tracker::register_workspace(static_cast<std::uint32_t>(child->pid()),
                                                pid_tracker::OwnedProcessKind::IntegratedTerminalGroup, rowless));
    // A fresh capture holds only the second sweep's lines. The two are destroyed in reverse order,
    // so the original logger is the one restored last.
    LogCapture again;
    gc_worktrees_under_lifecycle(*db);
    EXPECT_TRUE(again.contains("kept rowless checkout " + rowless.string() + " because writer absence was not proven"))
        << again.text();
    // The wait after the kill reaps the child, which would otherwise remain as a zombie.
    child->signal(SIGKILL);
    (void)child->wait();
}

TEST_F(WorktreeGcTest, NoWorktreeSessionsMeansNothingIsTouched) {
    // The same old entry goes in the sweep test above; here it survives because the database holds
    // no session row.
    write_text(root / ".trash" / "old-5" / "f", "x");
    gc_worktrees_under_lifecycle(*db);
    EXPECT_TRUE(std::filesystem::exists(root / ".trash" / "old-5"));
}

TEST_F(WorktreeGcTest, ScheduleRunsAfterStartupRecovery) {
    // A row without a worktree path is enough to get the sweep going, as the base fixture stores
    // its isolation as "worktree".
    add_session("s1", std::nullopt);
    write_text(root / ".trash" / "old-5" / "f", "x");
    TaskPool pool;
    std::atomic<int> cycles{0};
    // The schedule holds back its cycles until recovery is complete, so without this call the
    // counter would stay at 0.
    state->complete_startup_session_recovery();
    {
        // Two cycles show that the schedule repeats. Leaving the block destroys its handle, which
        // stops it.
        auto schedule = start_worktree_gc(pool, state, [&] { ++cycles; },
                                          WorktreeGcTiming{std::chrono::seconds(5), std::chrono::milliseconds(20)});
        EXPECT_TRUE(test::eventually([&] { return cycles.load() >= 2; }));
    }
    EXPECT_FALSE(std::filesystem::exists(root / ".trash" / "old-5"));
    // A cycle already under way when the handle goes may still finish, hence the allowance of one.
    // The shutdown must also come before the test returns: the callback refers to cycles, which is
    // destroyed before pool.
    int stopped_at = cycles.load();
    pool.shutdown();
    EXPECT_LE(cycles.load(), stopped_at + 1);
}

TEST_F(WorktreeGcTest, StoppingWhileWaitingForRecoveryEndsWithoutACycle) {
    TaskPool pool;
    std::atomic<int> cycles{0};
    {
        // Recovery is never completed in this test, so the task can only be waiting when the
        // handle is destroyed at the end of the block.
        auto schedule = start_worktree_gc(pool, state, [&] { ++cycles; },
                                          WorktreeGcTiming{std::chrono::hours(1), std::chrono::hours(6)});
    }
    auto const started = std::chrono::steady_clock::now();
    // A result of 0 means the task ended within the limit. The two-second bound below shows that
    // stopping interrupts the wait, as the hour-long timings could not have run out by then.
    EXPECT_EQ(pool.shutdown(std::chrono::seconds(5)), 0u) << "the schedule's task did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(cycles.load(), 0);
}

}  // namespace
}  // namespace ravel::worktree
