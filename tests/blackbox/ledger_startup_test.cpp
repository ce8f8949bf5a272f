/*
 * Plants an ownership record that pairs a dead owner with a live process, then starts the
 * application on that data folder. Recovery must kill the process and delete the record file. The
 * log is read once the application has exited, and must show one termination at start-up and
 * nothing left for the exit clean-up.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "core/app_info.h"
#include "core/random.h"
#include "core/time_format.h"
#include "process/ownership_record.h"
#include "process/process_probe.h"
#include "process/subprocess.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace std::chrono_literals;
namespace pt = pid_tracker;

pt::OsProcessIdentity identity_of(Child const& c) {
    // The birth identity is empty where it cannot be read, so call this while the child still
    // runs.
    return {static_cast<std::uint32_t>(c.pid()), proc::birth_identity(c.pid()).value_or("")};
}

TEST(LedgerStartup, StartUpKillsWhatACrashedRunLeftAndExitSettles) {
    TempDir dir;
    auto paths = pt::TrackerPaths::under(dir / "data");
    auto sleeper = [] { return spawn(SpawnOptions{.argv = {"sleep", "100"}, .out = Stdio::Null, .err = Stdio::Null}); };

    // A record of an instance that is gone, whose agent still runs.
    auto dead_owner = sleeper();
    ASSERT_TRUE(dead_owner);
    // The owner's identity is taken before the kill, since once the process is reaped its pid no
    // longer names it.
    pt::AppOwnerIdentity owner{uuid_v4(), identity_of(*dead_owner)};
    dead_owner->signal(SIGKILL);
    (void)dead_owner->wait();
    auto agent = sleeper();
    ASSERT_TRUE(agent);
    pt::PersistedProcessRecord record{2, uuid_v4(), owner, identity_of(*agent), pt::OwnedProcessKind::ClaudeSession,
                                      "s-1", std::nullopt, rfc3339_utc()};
    auto record_file = paths.records_dir / (record.record_id + ".json");
    write_text(record_file, pt::record_file_text(record));

    Harness h({.data_dir = dir / "data", .home = dir / "home"});
    // The agent is the test's own child, so this wait reaps it and yields the signal that ended
    // it.
    auto status = agent->wait_for(5s);
    ASSERT_TRUE(status && *status) << "the orphaned agent still runs";
    EXPECT_EQ((*status)->signal, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(record_file));
    EXPECT_EQ(h.close_and_wait(), 0);

    std::string log = read_text(dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log");
    EXPECT_NE(log.find("[startup] Process ownership recovery: RecoveryReport { terminated: 1, removed: 1, "
                       "live_owner_skipped: 0, identity_mismatch_removed: 0, quarantined: 0, retained: 0, errors: [] }"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[exit] Final process cleanup: CleanupReport { terminated: 0, removed: 0, "
                       "skipped_other_owner: 0, retained: 0, errors: [] }"),
              std::string::npos)
        << log;
    // A missing "starting" gives npos, the largest value, so the comparison fails then too.
    EXPECT_LT(log.find("starting"), log.find("[startup] Process ownership recovery"));
}

}  // namespace
}  // namespace ravel::test
