/*
 * Runs real shell processes through a ChildReaper whose records go to a LedgerRegistrar, then
 * checks both the processes and the number of records left on disk. A test spawns a child,
 * registers it under a process kind and ends it by one of the reaper's paths: group cleanup,
 * settling after an exit, or cleanup of a contained tree. The registration returned by the first
 * step is what the later step needs to find its record. One test covers refusal, where no record
 * may remain.
 */
#include "agents/ledger_registrar.h"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agents/child_reaping.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace ravel::agents {
namespace {

using namespace std::chrono_literals;
using pid_tracker::OwnedProcessKind;

using test::eventually;
using test::eventually_gone;

// Child reaping against the real ledger of a temporary application data
// directory: records are written, and removed only once their processes are
// proven gone.
struct LedgerRegistrarTest : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<LedgerRegistrar> ledger = std::make_shared<LedgerRegistrar>();
    // Built from ledger, so it must stay declared after it: members are initialized in declaration
    // order. The 20ms limits keep each shutdown short.
    ChildReaper reaper{ledger, [] {
                           ReapLimits l;
                           l.term_grace = 20ms;
                           l.term_to_kill_pause = 20ms;
                           return l;
                       }()};

    // Runs after the fixture's members are constructed, so the ledger object exists before the
    // variable is set.
    void SetUp() override { ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1); }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }

    std::size_t record_count() { return test::ledger_record_count(dir / "data"); }

    // A child that keeps a grandchild; its pid file names the grandchild.
    std::pair<Child, pid_t> spawn_family(bool own_group) {
        auto pidfile = dir / "grandchild.pid";
        // A file left by an earlier call would satisfy the wait below at once and yield a stale
        // PID.
        std::filesystem::remove(pidfile);
        // The shell writes the PID of its background sleep, then waits, so parent and grandchild
        // are both alive when the test goes on.
        SpawnOptions o{.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"}};
        o.out = Stdio::Null;
        o.err = Stdio::Null;
        o.new_process_group = own_group;
        Child child = spawn(o).value();
        std::string text;
        EXPECT_TRUE(eventually([&] {
            // The newline that echo writes last marks the number as complete; without this check
            // an empty or partial file could reach stoi.
            text = test::read_text(pidfile);
            return text.find('\n') != std::string::npos;
        }));
        return {std::move(child), static_cast<pid_t>(std::stoi(text))};
    }
};

TEST_F(LedgerRegistrarTest, AGroupIsRecordedThenShutDownAndItsRecordRemoved) {
    auto [child, grandchild] = spawn_family(/*own_group=*/true);
    auto reg = reaper.register_spawned_session_child(child, OwnedProcessKind::CodexSession, "s1", dir.path(), "codex");
    ASSERT_TRUE(reg) << reg.error();
    EXPECT_EQ((*reg)->pid(), static_cast<std::uint32_t>(child.pid()));
    EXPECT_EQ((*reg)->record().session_id, "s1");
    EXPECT_EQ(record_count(), 1u);

    EXPECT_TRUE(reaper.cleanup_spawned_child(child, "codex", reg->get()));
    EXPECT_TRUE(child.reaped());
    // The grandchild is not a child of this process and cannot be waited for here, so its end is
    // polled.
    EXPECT_TRUE(eventually_gone(grandchild));
    EXPECT_EQ(record_count(), 0u);
}

TEST_F(LedgerRegistrarTest, ARefusedRegistrationKillsTheGroupAndNamesTheLedgerError) {
    // A group kind whose child does not lead its own group is refused.
    auto [child, grandchild] = spawn_family(/*own_group=*/false);
    pid_t const pid = child.pid();
    auto reg = reaper.register_spawned_session_child(child, OwnedProcessKind::ClaudeSession, "s1", dir.path(), "claude");
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error(), fmt::format("could not persist ownership for spawned PID {}: process {} is not the leader "
                                       "of its own process group",
                                       pid, pid));
    EXPECT_TRUE(child.reaped());
    EXPECT_EQ(record_count(), 0u);
    ::kill(grandchild, SIGKILL);  // not in a group of its own: end it by hand
}

TEST_F(LedgerRegistrarTest, ASingleChildThatExitedIsSettledAndAContainedTreeIsEnded) {
    SpawnOptions o{.argv = {"true"}};
    o.out = Stdio::Null;
    o.err = Stdio::Null;
    Child done = spawn(o).value();
    auto reg = reaper.register_spawned_session_child(done, OwnedProcessKind::ClaudeAuthProbe, "s1", dir.path(), "probe");
    // The command may already have exited by this point; registration has to succeed either way.
    ASSERT_TRUE(reg) << reg.error();
    ASSERT_TRUE(done.wait());
    // The child was reaped by wait() above, so only its record is left to clear.
    EXPECT_TRUE(reaper.settle_reaped_process_registration(**reg, "probe"));
    EXPECT_EQ(record_count(), 0u);

    auto [leader, grandchild] = spawn_family(/*own_group=*/true);
    auto tree = attach_owned_process_tree(leader);
    ASSERT_TRUE(tree) << tree.error();
    auto group = reaper.register_spawned_session_child(leader, OwnedProcessKind::OneshotCommandGroup, "s1", dir.path(),
                                                       "oneshot");
    ASSERT_TRUE(group) << group.error();
    EXPECT_TRUE(reaper.cleanup_contained_spawned_child(leader, **group, OwnedContainedTree(*tree), "oneshot"));
    EXPECT_TRUE(eventually_gone(grandchild));
    EXPECT_EQ(record_count(), 0u);
}

}  // namespace
}  // namespace ravel::agents
