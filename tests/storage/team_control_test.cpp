// The admission fence with its epoch, the shared base and the write leases,
// on a database file.
#include "storage/team_control.h"

#include <gtest/gtest.h>

#include "storage/team_rows.h"
#include "team_fixture.h"

namespace ravel::test {
namespace {

// Runs the admission fence, shared base and write lease functions against a database file and pins
// their results, stored rows and error texts. Tests plant a run with add_run, move its control row
// between open, closing and closed, and read it back through control(). The fence gates the rest:
// the base advances and new leases are recorded only while admission is open. Each call gets its
// time as a small number, so a stored time shows which call wrote it.
struct TeamControl : TeamFixture {
    // A missing row is recorded as a failure and replaced by a default row, because a fatal ASSERT
    // cannot be used in a function that returns a value.
    storage::TeamRunControlRow control(std::string const& run = "r1") {
        auto row = value_of(storage::get_team_run_control(*db, run));
        EXPECT_TRUE(row);
        return row.value_or(storage::TeamRunControlRow{});
    }
    // Both columns come back as one string, text quoted and joined by a bar, as in 'running'|NULL,
    // so one comparison covers the status and the completion time.
    std::string run_status(std::string const& run = "r1") {
        return value("SELECT status, completed_at FROM team_runs WHERE id = '" + run + "'");
    }
};

TEST_F(TeamControl, EnsureCreatesTheMissingRowOfAnExistingRunOnly) {
    add_run("r1");
    // add_run also plants the control row, so it has to go before ensure has anything to create.
    exec("DELETE FROM team_run_control");
    EXPECT_FALSE(value_of(storage::get_team_run_control(*db, "r1")));
    expect_ok(storage::ensure_team_run_control(*db, "r1", 50));
    // The second call must be a no-op: the row below still carries 50, not 60, in both of its
    // times.
    expect_ok(storage::ensure_team_run_control(*db, "r1", 60));
    auto row = control();
    EXPECT_EQ(row, (storage::TeamRunControlRow{"r1", "open", 0, "[]", 0, std::nullopt, "[]", "unset", 50, 50}));
    EXPECT_EQ(error_of(storage::ensure_team_run_control(*db, "r9", 1)), "Database error: Team run r9 does not exist");
    EXPECT_FALSE(value_of(storage::get_team_run_control(*db, "r9")));
}

TEST_F(TeamControl, CloseBumpsTheEpochOncePerOpenPeriod) {
    add_run("r1");
    // A planted completion time makes it visible that pausing resets completed_at to NULL.
    exec("UPDATE team_runs SET completed_at = 77");
    auto closed = value_of(storage::close_team_admission_inner(*db, "r1", "[\"tt-1\"]", 100, /*pause=*/true));
    EXPECT_EQ(closed.admission_state, "closing");
    EXPECT_EQ(closed.cancellation_epoch, 1u);
    EXPECT_EQ(closed.active_turns_json, "[\"tt-1\"]");
    EXPECT_EQ(run_status(), "'quota_paused'|NULL");

    // A second close, paused or not, changes nothing.
    exec("UPDATE team_runs SET status = 'draining'");
    // The run was set to draining first, so a repeated pause would show as quota_paused. The
    // result equals the first one, which means tt-1 and the time 100 stay and the epoch remains 1.
    auto again = value_of(storage::close_team_admission_inner(*db, "r1", "[\"tt-2\"]", 200, true));
    EXPECT_EQ(again, closed);
    EXPECT_EQ(run_status(), "'draining'|NULL");

    EXPECT_EQ(error_of(storage::close_team_admission_inner(*db, "r9", "[]", 1, false)),
              "Database error: Team run r9 has no admission row");
    EXPECT_FALSE(value_of(storage::get_team_run_control(*db, "r9")));
}

TEST_F(TeamControl, PauseReopenAndCloseAgain) {
    add_run("r1");
    // The pause matters here: reopening needs a closing fence and a quota_paused run together.
    value_of(storage::close_team_admission_inner(*db, "r1", "[\"a\"]", 100, true));
    expect_ok(storage::reopen_team_admission(*db, "r1", 150));
    auto open = control();
    EXPECT_EQ(open.admission_state, "open");
    EXPECT_EQ(open.cancellation_epoch, 1u) << "a reopen keeps the epoch";
    EXPECT_EQ(open.active_turns_json, "[]");
    EXPECT_EQ(run_status(), "'running'|NULL");
    // The epoch goes from 0 to 1 at the first close, stays 1 through the reopen and becomes 2
    // here. Without the pause flag the run keeps its running status.
    auto closed = value_of(storage::close_team_admission_inner(*db, "r1", "[]", 200, false));
    EXPECT_EQ(closed.cancellation_epoch, 2u);
    EXPECT_EQ(run_status(), "'running'|NULL");

    // A fence that is closing for a running run, a closed fence and an
    // unknown run are refused and left as they are.
    EXPECT_EQ(error_of(storage::reopen_team_admission(*db, "r1", 300)),
              "Database error: Team run r1 admission cannot reopen from Some((\"closing\", \"running\")); only a "
              "quota-paused closing fence may reopen");
    expect_ok(storage::finish_team_admission_close(*db, "r1", 310));
    // Finishing twice succeeds, but the second call writes nothing, so updated_at stays 310 rather
    // than 320.
    expect_ok(storage::finish_team_admission_close(*db, "r1", 320));
    EXPECT_EQ(control().updated_at, 310);
    // A paused run alone is not enough, since the fence is already closed and closed is final for
    // a reopen.
    exec("UPDATE team_runs SET status = 'quota_paused'");
    EXPECT_EQ(error_of(storage::reopen_team_admission(*db, "r1", 330)),
              "Database error: Team run r1 admission cannot reopen from Some((\"closed\", \"quota_paused\")); only a "
              "quota-paused closing fence may reopen");
    EXPECT_EQ(error_of(storage::reopen_team_admission(*db, "r9", 340)),
              "Database error: Team run r9 admission cannot reopen from None; only a quota-paused closing fence may "
              "reopen");
    EXPECT_EQ(control().admission_state, "closed");
}

TEST_F(TeamControl, FailedReopenLeavesFenceAndRun) {
    add_run("r1");
    value_of(storage::close_team_admission_inner(*db, "r1", "[\"a\"]", 100, true));
    // The trigger fails the run's update during the reopen. The fence must then still be closing
    // with its list of turns, so both writes stand or fall together.
    fail_update("team_runs");
    EXPECT_EQ(error_of(storage::reopen_team_admission(*db, "r1", 150)),
              "Database error: Resume Team run with admission fence failed: planted failure");
    EXPECT_EQ(control().admission_state, "closing");
    EXPECT_EQ(control().active_turns_json, "[\"a\"]");
}

TEST_F(TeamControl, FinishCloseLeavesAnOpenFenceAlone) {
    add_run("r1");
    expect_ok(storage::finish_team_admission_close(*db, "r1", 10));
    // An unknown run is silently accepted here, whereas close and reopen report an error for it.
    expect_ok(storage::finish_team_admission_close(*db, "r9", 10));
    EXPECT_EQ(control().admission_state, "open");
}

TEST_F(TeamControl, BaseAdvancesOnlyWhileAdmissionIsOpen) {
    add_run("r1");
    exec("DELETE FROM team_run_control");
    // The advance creates the missing control row itself and then moves the generation from 0 to
    // 1.
    EXPECT_EQ(value_of(storage::advance_team_base(*db, "r1", "abc", "[\"x\"]", 10)), 1u);
    auto row = control();
    EXPECT_EQ(row.base_state, "valid");
    EXPECT_EQ(row.base_head, "abc");
    EXPECT_EQ(row.base_dirty_paths_json, "[\"x\"]");
    EXPECT_EQ(value_of(storage::advance_team_base(*db, "r1", "def", "[]", 20)), 2u);

    value_of(storage::close_team_admission_inner(*db, "r1", "[]", 30, false));
    EXPECT_EQ(error_of(storage::advance_team_base(*db, "r1", "ghi", "[]", 40)),
              "Database error: Team run r1 cannot advance its base while admission is not open");
    EXPECT_EQ(control().base_generation, 2u);
    EXPECT_EQ(error_of(storage::advance_team_base(*db, "r9", "x", "[]", 40)),
              "Database error: Team run r9 cannot advance its base while admission is not open");
    EXPECT_FALSE(value_of(storage::get_team_run_control(*db, "r9")));

    // A created control row goes with a refused advance.
    add_run("r2", "lead2");
    exec("DELETE FROM team_run_control WHERE run_id = 'r2'");
    // The trigger fires on updates only, so the control row can be inserted before the advance
    // fails. Finding no row afterwards proves that the insert was rolled back.
    fail_update("team_run_control");
    EXPECT_EQ(error_of(storage::advance_team_base(*db, "r2", "x", "[]", 50)),
              "Database error: Advance Team base failed: planted failure");
    EXPECT_FALSE(value_of(storage::get_team_run_control(*db, "r2")));
}

TEST_F(TeamControl, NegativeStoredEpochFailsTheRead) {
    add_run("r1");
    // SQLite integers are signed while the epoch is unsigned, so a negative value must fail the
    // read instead of wrapping to a huge epoch.
    exec("UPDATE team_run_control SET cancellation_epoch = -1");
    EXPECT_TRUE(error_of(storage::get_team_run_control(*db, "r1"))
                    .starts_with("Database error: Read Team run control failed: Integer -1 out of range"));
}

TEST_F(TeamControl, WriteLeases) {
    add_run("r1");
    // No valid base yet.
    EXPECT_FALSE(value_of(storage::validate_team_write_lease(*db, "r1", "w1", 1, 0, 5)));
    EXPECT_EQ(count("SELECT 1 FROM team_write_leases"), 0u);
    // Four advances take the generation from 0 to 4, the one the leases below must name.
    for (int i = 0; i < 4; ++i) value_of(storage::advance_team_base(*db, "r1", "h", "[]", 10));

    EXPECT_FALSE(value_of(storage::validate_team_write_lease(*db, "r1", "w1", 1, 3, 20))) << "another generation";
    EXPECT_TRUE(value_of(storage::validate_team_write_lease(*db, "r1", "w1", 1, 4, 20)));
    // Validating again succeeds from the recorded lease and keeps its first validation time, 20
    // rather than 30.
    EXPECT_TRUE(value_of(storage::validate_team_write_lease(*db, "r1", "w1", 1, 4, 30)));
    EXPECT_FALSE(value_of(storage::validate_team_write_lease(*db, "r1", "w1", 1, 5, 30)))
        << "the recorded lease stands at generation 4";
    auto lease = value_of(storage::get_team_write_lease(*db, "r1", "w1", 1));
    ASSERT_TRUE(lease);
    EXPECT_EQ(*lease, (storage::TeamWriteLeaseRow{"r1", "w1", 1, 4, "validated", std::nullopt, 20, std::nullopt}));
    EXPECT_FALSE(value_of(storage::get_team_write_lease(*db, "r1", "w1", 2)));

    // Another worker finds the base stale: the base is invalid for new
    // leases, the lease validated earlier still stands.
    expect_ok(storage::invalidate_team_write_lease(*db, "r1", "w2", 1, 4, "HEAD moved", 40));
    EXPECT_EQ(control().base_state, "invalid");
    EXPECT_FALSE(value_of(storage::validate_team_write_lease(*db, "r1", "w3", 1, 4, 50)));
    EXPECT_TRUE(value_of(storage::validate_team_write_lease(*db, "r1", "w1", 1, 4, 50)));
    // Invalidating w1's own lease keeps its validation time and base.
    expect_ok(storage::invalidate_team_write_lease(*db, "r1", "w1", 1, 4, "dirty", 60));
    EXPECT_EQ(*value_of(storage::get_team_write_lease(*db, "r1", "w1", 1)),
              (storage::TeamWriteLeaseRow{"r1", "w1", 1, 4, "invalid", "dirty", 20, 60}));
    EXPECT_FALSE(value_of(storage::validate_team_write_lease(*db, "r1", "w1", 1, 4, 70)));

    // An old generation records the lease but leaves the current base.
    EXPECT_EQ(value_of(storage::advance_team_base(*db, "r1", "h5", "[]", 80)), 5u);
    expect_ok(storage::invalidate_team_write_lease(*db, "r1", "w4", 1, 3, "late", 90));
    EXPECT_EQ(control().base_state, "valid");
    EXPECT_EQ(value_of(storage::get_team_write_lease(*db, "r1", "w4", 1))->state, "invalid");

    // A closed admission records no new lease.
    value_of(storage::close_team_admission_inner(*db, "r1", "[]", 100, false));
    // Generation 5 was current and valid just before the close, so the closed admission is what
    // refuses w5.
    EXPECT_FALSE(value_of(storage::validate_team_write_lease(*db, "r1", "w5", 1, 5, 110)));
}

TEST_F(TeamControl, UnsignedValuesAboveSqliteRangeAreRefusedBeforeWriting) {
    add_run("r1");
    // This is 2^63, one more than the largest signed 64-bit integer SQLite can store.
    std::uint64_t const huge = std::uint64_t{1} << 63;
    EXPECT_EQ(error_of(storage::validate_team_write_lease(*db, "r1", "w1", huge, 0, 1)),
              "Database error: Validate Team write lease failed: out of range integral type conversion attempted");
    EXPECT_EQ(error_of(storage::invalidate_team_write_lease(*db, "r1", "w1", 1, huge, "r", 1)),
              "Database error: Invalidate Team base failed: out of range integral type conversion attempted");
    EXPECT_EQ(error_of(storage::get_team_write_lease(*db, "r1", "w1", huge)),
              "Database error: Read Team write lease failed: out of range integral type conversion attempted");
    EXPECT_EQ(count("SELECT 1 FROM team_write_leases"), 0u);
}

}  // namespace
}  // namespace ravel::test
