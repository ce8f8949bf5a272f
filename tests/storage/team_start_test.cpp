// The two-phase Team start: reservation, registration and the abort path,
// with their markers in both orders, on a database file.
#include "storage/team_start.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "storage/team_store.h"
#include "team_fixture.h"

namespace ravel::test {
namespace {

using storage::TeamRegistration;
using storage::TeamReservation;

// Takes a Team start through its two phases and through its abort. A reservation binds the lead
// and writes the run; after that either the registration records the workers or an abort claim
// takes over, and whichever marker is in the event journal first shuts out the other. An abort
// then has a fixed order: claim, close and delete the worker sessions, complete. The helpers build
// matching reservation and registration values, and the refusal tests check that a failed step
// leaves nothing half written.
struct TeamStart : TeamFixture {
    // Member and event ids are built from the run id, so r1 gets tm-r1 and te-start-r1 and
    // reservations for different runs do not collide.
    TeamReservation reservation(std::string const& run = "r1", std::string const& lead = "lead") {
        return TeamReservation{run, "tm-" + run, "te-start-" + run, lead, "/p", "/p", 3, "advisory", "{}", 1000};
    }

    // The defaults repeat the paths, multiplier and mode of reservation(), because registration
    // compares them with the stored run.
    TeamRegistration registration(std::vector<std::string> const& workers = {"w1", "w2"}) {
        TeamRegistration r{"r1", "lead", "/p", "/p", 3, "advisory", {}, "te-reg", 2000};
        // Slot 0 belongs to the lead. Workers are numbered in list order, so {"w2", "w1"} puts w2
        // in slot 1.
        std::int64_t slot = 1;
        for (auto const& w : workers) r.workers.push_back({"tm-" + w, w, slot++});
        return r;
    }

    // The lead and two provisional workers in one shared checkout, reserved.
    void reserve_with_workers() {
        // The lead and both workers share one worktree path and branch, which registration
        // compares exactly. Multiplier 3 stands for the lead plus these two workers.
        add_session("lead", "isolation = 'worktree', worktree_path = '/wt/a', branch = 'zq/a', status = 'connected'");
        for (auto const* w : {"w1", "w2"})
            add_session(w, std::string("isolation = 'worktree', worktree_path = '/wt/a', branch = 'zq/a', status = "
                                       "'connected', team_run_id = 'r1', team_role = 'worker'"));
        // The worker sessions already name r1 at this point, but they get no member rows until
        // registration.
        expect_ok(storage::reserve_team_run_with_lead(*db, reservation()));
    }

    // Adds up four tables, so 0 means that the run left no trace in any of them.
    std::size_t rows_of_run(std::string const& run) {
        return count("SELECT 1 FROM team_runs WHERE id = '" + run + "'") +
               count("SELECT 1 FROM team_run_control WHERE run_id = '" + run + "'") +
               count("SELECT 1 FROM team_members WHERE run_id = '" + run + "'") +
               count("SELECT 1 FROM team_events WHERE run_id = '" + run + "'");
    }

    std::size_t markers(std::string const& kind) {
        return count("SELECT 1 FROM team_events WHERE run_id = 'r1' AND kind = '" + kind + "'");
    }
};

TEST_F(TeamStart, ReservationWritesRunControlLeadBindingAndMarker) {
    add_session("lead");
    expect_ok(storage::reserve_team_run_with_lead(*db, reservation()));
    EXPECT_EQ(value("SELECT status, completed_at FROM team_runs"), "'running'|NULL");
    EXPECT_EQ(value("SELECT admission_state, cancellation_epoch FROM team_run_control"), "'open'|0");
    // The lead gets slot 0 and is idle from the start, whereas registered workers begin as
    // spawning.
    EXPECT_EQ(value("SELECT id, session_id, slot, role, status, created_at FROM team_members"),
              "'tm-r1'|'lead'|0|'lead'|'idle'|1000");
    // The binding on the session is separate from the member row, and the reservation has to write
    // both.
    EXPECT_EQ(value_of(session_team_info(*db, "lead")), (SessionTeamInfo{"r1", "lead"}));
    EXPECT_EQ(value("SELECT id, ts, kind, actor_session_id, payload_json FROM team_events"),
              "'te-start-r1'|1000|'run_started'|'lead'|'{}'");
}

TEST_F(TeamStart, ReservationRefusalsLeaveNoRow) {
    add_session("lead");
    struct Case {
        std::string name;
        // Runs after the clean-up of the previous case and before the reservation, so it can add a
        // blocking run or plant a failing trigger.
        std::function<void(TeamStart&)> setup;
        std::string lead;
        std::string error;
    };
    Case const cases[] = {
        {"lead owns a quota-paused run", [](TeamStart& f) { f.add_run("r0", "lead", "quota_paused"); }, "lead",
         "Database error: Lead session lead already owns active Team run r0"},
        {"unknown lead", [](TeamStart&) {}, "ghost",
         "Database error: Bind Team lead session failed: session ghost was not found"},
        {"marker insert fails", [](TeamStart& f) { f.fail_insert("team_events"); }, "lead",
         "Database error: Record Team reservation failed: planted failure"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case: its trigger would also fail the next reservation, and its run
        // could still block the lead.
        exec("DROP TRIGGER IF EXISTS fail_team_events; DELETE FROM team_runs;");
        c.setup(*this);
        // Taken after the setup, so rows the setup itself adds are not blamed on the reservation.
        std::size_t const before = count("SELECT 1 FROM team_members") + count("SELECT 1 FROM team_events");
        EXPECT_EQ(error_of(storage::reserve_team_run_with_lead(*db, reservation("r1", c.lead))), c.error);
        EXPECT_EQ(rows_of_run("r1"), 0u);
        EXPECT_EQ(count("SELECT 1 FROM team_members") + count("SELECT 1 FROM team_events"), before);
        // Holds for the failed marker as well, so the lead's binding must be undone together with
        // the run.
        EXPECT_EQ(value("SELECT team_run_id FROM sessions WHERE id = 'lead'"), "NULL");
    }
    // An interrupted run does not block a new reservation.
    exec("DROP TRIGGER IF EXISTS fail_team_events; DELETE FROM team_runs;");
    // Unlike the quota-paused run above. The lookup of a lead's active run does return an
    // interrupted one, so a reservation must use a narrower rule than that lookup.
    add_run("r0", "lead", "interrupted");
    expect_ok(storage::reserve_team_run_with_lead(*db, reservation()));
}

TEST_F(TeamStart, RegistrationRecordsWorkersAndOneMarker) {
    reserve_with_workers();
    // Passed in reverse name order to show that slots follow the list: w2 gets 1 and w1 gets 2.
    auto run = value_of(storage::register_reserved_team_start(*db, registration({"w2", "w1"})));
    EXPECT_EQ(run.id, "r1");
    EXPECT_EQ(run.status, "running");
    EXPECT_EQ(query("SELECT session_id, slot, role, status FROM team_members WHERE role = 'worker' ORDER BY slot"),
              (std::vector<std::string>{"'w2'|1|'worker'|'spawning'", "'w1'|2|'worker'|'spawning'"}));
    // A repeated registration rewrites the workers and records no second marker.
    exec("UPDATE team_members SET status = 'idle' WHERE role = 'worker'");
    // Both workers were set to idle just before, so finding them as spawning again proves that the
    // rows were rewritten.
    value_of(storage::register_reserved_team_start(*db, registration({"w2", "w1"})));
    EXPECT_EQ(count("SELECT 1 FROM team_members WHERE role = 'worker' AND status = 'spawning'"), 2u);
    EXPECT_EQ(markers("run_registered"), 1u);
    // Once registered, the abort path is closed.
    EXPECT_EQ(error_of(storage::claim_team_start_abort(*db, "r1", "te-abort", 3000)),
              "Database error: A registered Team run cannot use start rollback");
    EXPECT_EQ(error_of(storage::delete_closed_team_start_workers(*db, "r1", {"w1", "w2"})),
              "Database error: A registered Team run cannot delete provisional workers");
    // The refused clean-up must leave the worker sessions alone, since the registered run now uses
    // them.
    EXPECT_EQ(count("SELECT 1 FROM sessions WHERE id IN ('w1', 'w2')"), 2u);
}

TEST_F(TeamStart, RegistrationRefusalsRollBack) {
    struct Case {
        std::string name;
        // Gets both the fixture and the registration, so a case can spoil either the stored state
        // or the request.
        std::function<void(TeamStart&, TeamRegistration&)> change;
        std::string error;
    };
    Case const cases[] = {
        {"other mode", [](TeamStart&, TeamRegistration& r) { r.mode = "strict"; },
         "Reserved Team run identity does not match registration"},
        {"other workspace", [](TeamStart&, TeamRegistration& r) { r.workspace_path = "/q"; },
         "Reserved Team run identity does not match registration"},
        {"run no longer running",
         [](TeamStart& f, TeamRegistration&) { f.exec("UPDATE team_runs SET status = 'draining'"); },
         "Reserved Team run identity does not match registration"},
        {"unknown run", [](TeamStart&, TeamRegistration& r) { r.run_id = "r9"; }, "Team reservation r9 was not found"},
        {"three workers for multiplier 3",
         [](TeamStart&, TeamRegistration& r) {
             // Two workers fit multiplier 3 because the lead takes the third place, so a third
             // worker is one too many.
             r.workers.push_back({"tm-w3", "w3", 3});
         },
         "Reserved Team worker count does not match its multiplier"},
        {"abort claimed first", [](TeamStart&, TeamRegistration&) {},  // claimed below
         "Team start abort already owns this reservation"},
        {"missing worker in the set",
         [](TeamStart& f, TeamRegistration& r) {
             // This session is bound to r1 but absent from the registration. The stored set must
             // equal the given one, so an extra worker is refused just as a missing one would be.
             f.add_session("w3", "team_run_id = 'r1', team_role = 'worker'");
             (void)r;
         },
         "Reserved Team worker set changed during registration"},
        {"lead row gone", [](TeamStart& f, TeamRegistration&) { f.exec("DELETE FROM sessions WHERE id = 'lead'"); },
         "Reserved Team lead session is missing"},
        {"worker already closed",
         [](TeamStart& f, TeamRegistration&) { f.exec("UPDATE sessions SET status = 'errored' WHERE id = 'w2'"); },
         "Worker w2 is already errored"},
        {"worker on another branch",
         [](TeamStart& f, TeamRegistration&) { f.exec("UPDATE sessions SET branch = 'zq/b' WHERE id = 'w2'"); },
         "Worker w2 does not share the lead's exact workspace"},
        {"worker without a worktree",
         [](TeamStart& f, TeamRegistration&) { f.exec("UPDATE sessions SET worktree_path = NULL WHERE id = 'w1'"); },
         "Worker w1 does not share the lead's exact workspace"},
        {"marker insert fails",
         [](TeamStart& f, TeamRegistration&) { f.fail_insert("team_events", "NEW.kind = 'run_registered'"); },
         "Record Team registration failed: planted failure"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Sessions go as well as runs, since the cases change or delete them and
        // reserve_with_workers inserts the same ids again.
        exec("DROP TRIGGER IF EXISTS fail_team_events; DELETE FROM team_runs; DELETE FROM sessions;");
        reserve_with_workers();
        auto r = registration();
        // Comes after the reservation, so it acts on a state that was valid a moment ago, as if
        // something had changed between the two phases.
        c.change(*this, r);
        // The claim leaves its marker in the journal, which is what the registration then runs
        // into.
        if (c.name == "abort claimed first") expect_ok(storage::claim_team_start_abort(*db, "r1", "te-abort", 1500));
        EXPECT_EQ(error_of(storage::register_reserved_team_start(*db, r)), "Database error: " + c.error);
        // Also true when only the marker insert fails, so the worker rows and the marker have to
        // be written in one transaction.
        EXPECT_EQ(count("SELECT 1 FROM team_members WHERE role = 'worker'"), 0u);
        EXPECT_EQ(markers("run_registered"), 0u);
    }
}

TEST_F(TeamStart, RegistrationAndAbortRacingFromTwoThreadsHaveOneWinner) {
    // Repeated because the scheduler decides who comes first. The checks below accept either
    // winner, so no round depends on a certain order.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // The events must go with the run, or the marker of the previous round would decide this
        // one.
        exec("DELETE FROM team_runs; DELETE FROM sessions;");
        reserve_with_workers();
        // Both start as errors, so a thread that did not store its result shows up through the
        // "not run" text.
        Result<storage::TeamRunRow> registered = std::unexpected(AppError::database("not run"));
        Result<void> claimed = std::unexpected(AppError::database("not run"));
        std::thread a([&] { registered = storage::register_reserved_team_start(*db, registration()); });
        std::thread b([&] { claimed = storage::claim_team_start_abort(*db, "r1", "te-abort", 1500); });
        // Each thread writes its own variable, and both are read only after the joins, so they
        // need no lock.
        a.join();
        b.join();
        // True only if exactly one call succeeded; two successes or two failures both break it.
        EXPECT_NE(registered.has_value(), claimed.has_value());
        EXPECT_EQ(markers("run_registered") + markers("run_abort_claimed"), 1u);
        // The loser's error has to name the winner's step, which shows that it saw the other
        // marker and did not fail for some other reason.
        if (registered)
            EXPECT_EQ(error_of(claimed), "Database error: A registered Team run cannot use start rollback");
        else
            EXPECT_EQ(error_of(registered), "Database error: Team start abort already owns this reservation");
    }
}

TEST_F(TeamStart, AbortPathInOrder) {
    reserve_with_workers();
    // Clean-up before the claim is refused.
    EXPECT_EQ(error_of(storage::delete_closed_team_start_workers(*db, "r1", {"w1", "w2"})),
              "Database error: Team provisional workers cannot be deleted before abort is claimed");
    expect_ok(storage::claim_team_start_abort(*db, "r1", "te-abort", 1500));
    // A repeated claim succeeds, even with a new event id, but adds no second marker. A caller can
    // therefore retry it.
    expect_ok(storage::claim_team_start_abort(*db, "r1", "te-abort-2", 1600));
    EXPECT_EQ(markers("run_abort_claimed"), 1u);
    // The claim is given no session, so the marker has no actor.
    EXPECT_EQ(value("SELECT actor_session_id FROM team_events WHERE kind = 'run_abort_claimed'"), "NULL");

    // The registration now loses.
    EXPECT_EQ(error_of(storage::register_reserved_team_start(*db, registration())),
              "Database error: Team start abort already owns this reservation");

    // Gives each worker's id with its status, which tells the caller which sessions still have to
    // be closed.
    EXPECT_EQ(value_of(storage::team_start_worker_sessions(*db, "r1")),
              (std::vector<std::pair<std::string, std::string>>{{"w1", "connected"}, {"w2", "connected"}}));
    // Completion does not remove workers itself, so they have to be deleted first.
    EXPECT_EQ(error_of(storage::complete_aborted_team_start(*db, "r1", "lead", "te-done", 1700)),
              "Database error: Team provisional workers remain during start rollback");
    EXPECT_EQ(error_of(storage::delete_closed_team_start_workers(*db, "r1", {"w1", "w2"})),
              "Database error: Team provisional worker w1 is still connected");
    exec("UPDATE sessions SET status = 'closed' WHERE id = 'w1'");
    // w1 is closed by now, so the error moves on to w2. One connected worker is enough to refuse
    // the whole list.
    EXPECT_EQ(error_of(storage::delete_closed_team_start_workers(*db, "r1", {"w2", "w1"})),
              "Database error: Team provisional worker w2 is still connected");
    // w1 alone could be deleted, but w2 is still bound to the run and missing from the list, so
    // the sets differ.
    EXPECT_EQ(error_of(storage::delete_closed_team_start_workers(*db, "r1", {"w1"})),
              "Database error: Team provisional worker set changed during rollback");
    // An errored session counts as ended, just like a closed one, and may be deleted.
    exec("UPDATE sessions SET status = 'errored' WHERE id = 'w2'");
    // Worker member rows normally come with registration, which did not happen here. One is
    // planted so that the clean-up has such a row to remove.
    exec(
        "INSERT INTO team_members (id, run_id, session_id, slot, role, status, created_at) VALUES ('tm-w1', 'r1', "
        "'w1', 1, 'worker', 'spawning', 1)");

    // A failing session delete rolls the whole clean-up back.
    exec(
        "CREATE TRIGGER keep_w2 BEFORE DELETE ON sessions WHEN OLD.id = 'w2' BEGIN SELECT RAISE(ABORT, 'planted "
        "failure'); END");
    EXPECT_EQ(error_of(storage::delete_closed_team_start_workers(*db, "r1", {"w2", "w1"})),
              "Database error: Delete Team provisional worker w2 failed: planted failure");
    // The trigger guards w2 alone, so w1 still being there shows that both deletes belong to one
    // transaction.
    EXPECT_EQ(count("SELECT 1 FROM sessions WHERE id IN ('w1', 'w2')"), 2u);
    exec("DROP TRIGGER keep_w2");

    expect_ok(storage::delete_closed_team_start_workers(*db, "r1", {"w2", "w1"}));
    EXPECT_EQ(count("SELECT 1 FROM sessions WHERE id IN ('w1', 'w2')"), 0u);
    // The planted tm-w1 row is gone, and the lead's member row stays.
    EXPECT_EQ(query("SELECT role FROM team_members"), (std::vector<std::string>{"'lead'"}));

    // The lead must match the reservation, so another session cannot finish this abort.
    EXPECT_EQ(error_of(storage::complete_aborted_team_start(*db, "r1", "other", "te-done", 1700)),
              "Database error: Team start abort no longer owns a running reservation");
    expect_ok(storage::complete_aborted_team_start(*db, "r1", "lead", "te-done", 1700));
    EXPECT_EQ(value("SELECT status, completed_at FROM team_runs"), "'completed'|1700");
    EXPECT_EQ(value_of(session_team_info(*db, "lead")), (SessionTeamInfo{std::nullopt, std::nullopt}));
    EXPECT_EQ(value("SELECT actor_session_id FROM team_events WHERE kind = 'run_start_aborted'"), "'lead'");
    // Completing the abort leaves the control row as it was; only the run's status marks the end.
    EXPECT_EQ(value("SELECT admission_state FROM team_run_control"), "'open'");
    // With its run completed and its binding cleared, the lead no longer owns an active run.
    EXPECT_FALSE(value_of(storage::get_active_team_run_for_lead(*db, "lead")));
    // Unlike the claim, completion cannot be repeated, because the run is no longer running.
    EXPECT_EQ(error_of(storage::complete_aborted_team_start(*db, "r1", "lead", "te-again", 1800)),
              "Database error: Team start abort no longer owns a running reservation");
    // The claim marker still exists, but the run's status matters first, so this is not taken for
    // a harmless repeat.
    EXPECT_EQ(error_of(storage::claim_team_start_abort(*db, "r1", "te-x", 1900)),
              "Database error: Only a running Team start reservation can be aborted");
}

TEST_F(TeamStart, AbortCompletionRefusals) {
    add_session("lead");
    expect_ok(storage::reserve_team_run_with_lead(*db, reservation()));
    // There are no workers here, so the missing claim is the one thing left to refuse.
    EXPECT_EQ(error_of(storage::complete_aborted_team_start(*db, "r1", "lead", "te-done", 1700)),
              "Database error: Team start rollback has no durable abort claim");
    EXPECT_EQ(error_of(storage::claim_team_start_abort(*db, "r9", "te-x", 1)),
              "Database error: Team reservation r9 was not found");
    expect_ok(storage::claim_team_start_abort(*db, "r1", "te-abort", 1500));
    // No workers at all: the clean-up still removes only worker member rows.
    expect_ok(storage::delete_closed_team_start_workers(*db, "r1", {}));
    // The row left is the lead's. An empty worker list is valid when no worker sessions are bound
    // to the run.
    EXPECT_EQ(count("SELECT 1 FROM team_members"), 1u);

    // The lead's binding moved meanwhile: refused, run still running.
    exec("UPDATE sessions SET team_run_id = 'r2' WHERE id = 'lead'");
    // Clearing the binding regardless would detach the lead from r2, which it now names.
    EXPECT_EQ(error_of(storage::complete_aborted_team_start(*db, "r1", "lead", "te-done", 1700)),
              "Database error: The aborted Team lead binding changed during rollback");
    EXPECT_EQ(value("SELECT status FROM team_runs"), "'running'");
    EXPECT_EQ(markers("run_start_aborted"), 0u);

    // The completion's marker fails: the lead stays bound, the run running.
    exec("UPDATE sessions SET team_run_id = 'r1' WHERE id = 'lead'");
    // The condition limits the trigger to this one kind, so other events could still be written.
    fail_insert("team_events", "NEW.kind = 'run_start_aborted'");
    EXPECT_EQ(error_of(storage::complete_aborted_team_start(*db, "r1", "lead", "te-done", 1700)),
              "Database error: Record Team start abort failed: planted failure");
    // Status, binding and marker change together: without its marker the run must not be
    // completed, nor the lead released.
    EXPECT_EQ(value("SELECT status FROM team_runs"), "'running'");
    EXPECT_EQ(value_of(session_team_info(*db, "lead")), (SessionTeamInfo{"r1", "lead"}));
}

}  // namespace
}  // namespace ravel::test
