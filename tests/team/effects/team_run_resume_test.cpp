// Rebuilding a Team run from its rows after a restart, reconciling its turn
// ledger with the turns that really still run, and the resume command's
// refusals and its reconciliation of a run that is still live.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/team_turns.h"
#include "team/effects/team_effects_fixture.h"
#include "team/effects/team_run_resume.h"

namespace ravel::team_effects::test {
namespace {

struct Rehydration : TeamEffectsFixture {
    // The result has two layers: the outer one says whether the query worked, the inner one
    // whether the row exists. Both are needed before the double dereference.
    storage::TeamRunRow run() {
        auto row = storage::get_team_run(db(), "run");
        EXPECT_TRUE(row && *row);
        return **row;
    }
    // Each member becomes one string such as w1:1:working, in the board's own order, so comparing
    // the lists checks id, slot, status and order at once.
    std::vector<std::string> board_members(team::TeamCoordinator const& board) {
        std::vector<std::string> out;
        for (auto const& m : board.members)
            out.push_back(fmt::format("{}:{}:{}", m.session_id, m.slot, team::member_status_text(m.status)));
        return out;
    }
    void task_row(std::string const& label, std::string const& status, std::string const& assigned,
                  std::string const& files = R"(["a/**"])", int wave = 0) {
        // The quotes around the assigned session are added in the argument, because an empty name
        // has to become a bare NULL and not an empty string. The assignment generation is fixed at
        // 2, and the claims test relies on that number to tell a current claim from an old one.
        sql(fmt::format("INSERT INTO team_tasks (id, run_id, label, title, goal, files_json, depends_on_json, "
                        "wave_index, status, assigned_session_id, assignment_generation, created_at, updated_at) "
                        "VALUES ('run:{0}', 'run', '{0}', '{0}', '', '{3}', '[]', {4}, '{1}', {2}, 2, 0, 0);",
                        label, status, assigned.empty() ? "NULL" : "'" + assigned + "'", files, wave));
    }
};

TEST_F(Rehydration, TheBoardComesBackFromTheRows) {
    // A setup is applied on top of a fresh run with one unassigned task, A. The same crashed w2 is
    // left off while the run is running but returns once the run is interrupted. In the draining
    // case both workers drain, but only w1 holds a task, so w1 stays and w2 goes. Slots 3 and -1
    // fall outside the slots 0 to 2 and are dropped without an error. In the tie, w9 takes slot 2
    // from w2.
    struct Case {
        char const* what;
        std::string setup;
        std::vector<std::string> members;
    } const cases[] = {
        {"every member idle", "", {"lead:0:idle", "w1:1:idle", "w2:2:idle"}},
        {"a crashed worker of a running run stays off",
         "UPDATE team_members SET status = 'crashed' WHERE session_id = 'w2';", {"lead:0:idle", "w1:1:idle"}},
        {"an interrupted run brings every worker back",
         "UPDATE team_members SET status = 'crashed' WHERE session_id = 'w2'; UPDATE team_runs SET status = "
         "'interrupted';",
         {"lead:0:idle", "w1:1:idle", "w2:2:idle"}},
        {"a worker with an active task is working",
         "UPDATE team_tasks SET status = 'in_progress', assigned_session_id = 'w1';",
         {"lead:0:idle", "w1:1:working", "w2:2:idle"}},
        {"a draining worker with a task keeps draining, without one it is left off",
         "UPDATE team_members SET status = 'draining' WHERE session_id IN ('w1', 'w2'); UPDATE team_tasks SET status "
         "= 'assigned', assigned_session_id = 'w1';",
         {"lead:0:idle", "w1:1:draining"}},
        {"rows outside the multiplier are ignored",
         "INSERT INTO team_members (id, run_id, session_id, slot, role, status, created_at) VALUES ('x', 'run', 'x', "
         "3, 'worker', 'idle', 0), ('y', 'run', 'y', -1, 'worker', 'idle', 0);",
         {"lead:0:idle", "w1:1:idle", "w2:2:idle"}},
        {"the later of two rows in one slot wins a tie",
         "INSERT INTO team_members (id, run_id, session_id, slot, role, status, created_at) VALUES ('run-w9', 'run', "
         "'w9', 2, 'worker', 'idle', 0);",
         {"lead:0:idle", "w1:1:idle", "w9:2:idle"}},
    };
    for (auto const& c : cases) {
        // The rows are cleared for each case because store_run() writes the same ids again and a
        // setup changes them in place.
        sql("DELETE FROM team_runs; DELETE FROM team_members; DELETE FROM team_tasks; DELETE FROM sessions;");
        store_run();
        task_row("A", "todo", "");
        sql(c.setup);
        auto rebuilt = rehydrate_coordinator(db(), run(), 1000);
        ASSERT_TRUE(rebuilt) << c.what << ": " << rebuilt.error();
        EXPECT_EQ(board_members(rebuilt->first), c.members) << c.what;
        // The second part of the result holds one entry fewer than the board has members, which
        // leaves out the lead. With lead and w1 on the board, it has one entry.
        EXPECT_EQ(rebuilt->second.size() + 1, c.members.size()) << c.what;
    }
}

TEST_F(Rehydration, RowsThatCannotBeABoardAreRefused) {
    // Each setup spoils rows that would otherwise load, so the message belongs to that one fault.
    // Mode and status texts must match exactly, so Strict and Done are unknown. In the case with
    // two tasks, A is assigned and B is in progress, and both count as active for w1.
    struct Case {
        std::string setup;
        std::string error;
    } const cases[] = {
        {"UPDATE team_runs SET multiplier = 6;", "persisted Team multiplier 6 is outside 1..=5"},
        {"DELETE FROM team_members WHERE slot = 0;", "Team run run has no durable lead member"},
        {"UPDATE team_members SET session_id = 'other' WHERE slot = 0;",
         "Team run run has an invalid durable lead identity"},
        {"UPDATE team_runs SET mode = 'Strict';", "unknown persisted Team ownership mode Strict"},
        {"UPDATE team_tasks SET wave_index = -1;", "negative wave index on Team task A"},
        {"UPDATE team_tasks SET status = 'Done';", "unknown persisted Team task status Done"},
        {"UPDATE team_tasks SET files_json = '{';",
         "invalid persisted files for Team task A: "},
        {"UPDATE team_tasks SET status = 'assigned', assigned_session_id = 'w1'; INSERT INTO team_tasks (id, run_id, "
         "label, title, goal, files_json, depends_on_json, wave_index, status, assigned_session_id, "
         "assignment_generation, created_at, updated_at) VALUES ('run:B', 'run', 'B', 'B', '', '[]', '[]', 0, "
         "'in_progress', 'w1', 1, 0, 0);",
         "Team worker w1 owns multiple active durable tasks"},
        {"UPDATE team_members SET role = 'lead' WHERE slot = 2;", "Team slot 2 is persisted with role lead"},
    };
    for (auto const& c : cases) {
        sql("DELETE FROM team_runs; DELETE FROM team_members; DELETE FROM team_tasks; DELETE FROM sessions;");
        store_run();
        task_row("A", "todo", "");
        sql(c.setup);
        auto rebuilt = rehydrate_coordinator(db(), run(), 1000);
        ASSERT_FALSE(rebuilt) << c.error;
        // Only the beginning is compared, since the message for the broken files_json goes on
        // after the colon with further detail.
        EXPECT_TRUE(rebuilt.error().starts_with(c.error)) << rebuilt.error();
    }
}

TEST_F(Rehydration, ClaimsAndDeliveryFiguresComeBackWhereTheyStillFit) {
    store_run();
    sql("UPDATE team_runs SET status = 'draining';");
    task_row("A", "in_progress", "w1");
    // Task A is at generation 2 and held by w1. Of the three active claims, c1 fits, c2 carries
    // the older generation 1, and c3 belongs to a session that does not hold the task. The events
    // give two deliveries and two failures, some with a missing, negative or unreadable payload.
    sql("INSERT INTO team_claims (id, run_id, task_id, session_id, path_glob, generation, status, created_at) VALUES "
        "('c1', 'run', 'run:A', 'w1', 'a/**', 2, 'active', 0), ('c2', 'run', 'run:A', 'w1', 'old/**', 1, 'active', 1), "
        "('c3', 'run', 'run:A', 'ghost', 'g/**', 2, 'active', 2);"
        "INSERT INTO team_events (id, run_id, ts, kind, payload_json) VALUES ('e1', 'run', 1, 'injection_delivered', "
        "'{\"latencyMs\":40}'), ('e2', 'run', 2, 'injection_failed', '{}'), ('e3', 'run', 3, 'injection_failed', "
        "'{\"latencyMs\":-5}'), ('e4', 'run', 4, 'injection_delivered', 'not json');");
    auto rebuilt = rehydrate_coordinator(db(), run(), 1000);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    auto const snapshot = rebuilt->first.snapshot();
    ASSERT_EQ(snapshot.claims.size(), 1u);
    EXPECT_EQ(snapshot.claims[0].glob, "a/**");
    // All four events count as attempts, even e4, whose payload is not JSON: its kind alone makes
    // it a success. The latency total takes only the 40 from e1, as the -5 is not subtracted and
    // the other two have none.
    EXPECT_EQ(rebuilt->first.delivery_attempts, 4u);
    EXPECT_EQ(rebuilt->first.delivery_successes, 2u);
    EXPECT_EQ(rebuilt->first.delivery_failures, 2u);
    EXPECT_EQ(rebuilt->first.delivery_latency_total_ms, 40u);
    // The run was stored as draining, and its board comes back paused.
    EXPECT_TRUE(rebuilt->first.paused);
}

TEST_F(Rehydration, TheLedgerKeepsOneOpenTurnPerActiveRootAndNoOther) {
    store_run();
    // Epoch 3 is the durable value. The turns opened below carry it as well, and the
    // reconciliation must be called with the same number.
    sql("INSERT INTO team_run_control (run_id, cancellation_epoch, created_at, updated_at) VALUES ('run', 3, 0, 0);");
    // The lambda returns nothing because ASSERT_TRUE needs a void function. A failed assertion
    // leaves only the lambda, not the test.
    auto open = [&](std::string const& id, std::string const& session) {
        storage::TeamTurnRow row;
        row.id = id;
        row.run_id = "run";
        row.session_id = session;
        row.member_role = "worker";
        // The task worker-control and the kind assignment mark a turn that existed before the
        // reconciliation. A turn opened by it reads recovery and coordination, so the query below
        // can tell the two apart.
        row.task_id = "worker-control";
        row.turn_kind = "assignment";
        row.model = row.effort = row.mode = "unknown";
        row.status = "active";
        row.cancellation_epoch = 3;
        row.started_at = 1;
        ASSERT_TRUE(storage::begin_team_turn(db(), row));
    };
    open("tt-w1", "w1");
    open("tt-w2", "w2");
    go_live();
    auto snapshot = teams->snapshot("run");
    ASSERT_TRUE(snapshot);
    // Lead and w1 are given as really running. The lead has no open turn, so one is opened for it;
    // w1 keeps the turn it had; w2 is not in the set, so its turn is ended as interrupted.
    ASSERT_TRUE(reconcile_recovered_team_turns(db(), *snapshot, {"lead", "w1"}, 3, 50));
    EXPECT_EQ(scalar("SELECT group_concat(session_id || ':' || status || ':' || turn_kind || ':' || task_id) FROM "
                     "(SELECT * FROM team_turn_ledger ORDER BY session_id, started_at)"),
              "lead:active:recovery:coordination,w1:active:assignment:worker-control,"
              "w2:interrupted:assignment:worker-control");

    // Epoch 2 is behind the durable 3, so the call is refused. The next call has the right epoch
    // but names a session that is not on the board.
    auto stale = reconcile_recovered_team_turns(db(), *snapshot, {"w2"}, 2, 60);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Database error: Recovered Team turn epoch 2 does not match durable epoch 3");
    auto stranger = reconcile_recovered_team_turns(db(), *snapshot, {"ghost"}, 3, 60);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error(), "Active Team process ghost is absent from recovered run run");
}

struct Resume : Rehydration {};

TEST_F(Resume, RunsThatCannotResumeSayWhy) {
    store_run();
    // The stored run has no run_registered event, and that makes it a mere reservation here. An
    // unknown run has no such event either, so ghost gets the same answer.
    auto reservation = team_resume(app, "run");
    ASSERT_FALSE(reservation);
    EXPECT_EQ(reservation.error(),
              "Team run run is an unregistered start reservation; finish or abort startup before resuming it.");
    auto never = team_resume(app, "ghost");
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(),
              "Team run ghost is an unregistered start reservation; finish or abort startup before resuming it.");

    // With this event the run counts as registered, and the checks that come later can be reached.
    sql("INSERT INTO team_events (id, run_id, ts, kind, payload_json) VALUES ('te-r', 'run', 1, 'run_registered', "
        "'{}');");
    // The rows are not reset between these cases, so their order matters. The second puts the
    // completed run back to running, and the third reopens admission and leaves the run
    // interrupted, which the steps after the loop still need.
    struct Case {
        std::string setup;
        std::string error;
    } const cases[] = {
        {"UPDATE team_runs SET status = 'completed';", "Team run run cannot resume while completed"},
        {"UPDATE team_runs SET status = 'running'; UPDATE team_run_control SET admission_state = 'closing';",
         "Team run run admission is closing; Stop/budget teardown cannot respawn workers"},
        {"UPDATE team_run_control SET admission_state = 'open'; UPDATE team_runs SET status = 'interrupted';",
         "Restore the visible Team lead lead before resuming its workers"},
    };
    // The control row has to exist before the loop, or the updates of admission_state would match
    // no row and change nothing.
    sql("INSERT INTO team_run_control (run_id, created_at, updated_at) VALUES ('run', 0, 0);");
    for (auto const& c : cases) {
        sql(c.setup);
        auto resumed = team_resume(app, "run");
        ASSERT_FALSE(resumed) << c.error;
        EXPECT_EQ(resumed.error(), c.error);
    }
    SessionInfo lead;
    lead.id = "lead";
    lead.agent_id = agents::AgentId::Codex;
    lead.project_path = "/elsewhere";
    // The map keeps a copy of the session, so it must be stored again after the fields change. The
    // first copy has the wrong project and fails the workspace check; the corrected one passes it
    // and then fails because the lead has no process.
    state->sessions.lock()->insert_or_assign("lead", lead);
    auto moved = team_resume(app, "run");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "The recovered Team lead no longer matches its durable workspace.");
    lead.project_path = "/project";
    lead.workspace_path = workspace;
    state->sessions.lock()->insert_or_assign("lead", lead);
    auto no_process = team_resume(app, "run");
    ASSERT_FALSE(no_process);
    EXPECT_EQ(no_process.error(), "The recovered Team lead has no live Codex process.");
    // A refused resume leaves the run as it was: still interrupted in the table and absent from
    // the live registry.
    EXPECT_EQ(scalar("SELECT status FROM team_runs"), "interrupted");
    EXPECT_FALSE(teams->snapshot("run"));
}

TEST_F(Resume, ALiveRunIsOnlyReconciled) {
    store_run();
    sql("INSERT INTO team_events (id, run_id, ts, kind, payload_json) VALUES ('te-r', 'run', 1, 'run_registered', "
        "'{}');"
        "INSERT INTO team_run_control (run_id, created_at, updated_at) VALUES ('run', 0, 0);");
    go_live();
    // Only lead and w1 get a process and a loaded session. w2 stays on the live board without
    // them, so it must turn up under failures.
    for (auto id : {"lead", "w1"}) {
        agent(id).codex_settings = true;
        SessionInfo info;
        info.id = id;
        info.agent_id = agents::AgentId::Codex;
        state->sessions.lock()->insert_or_assign(id, info);
    }
    // With w1 busy and the lead idle, w1 is the only active root that the reconciliation can find.
    agent_of("w1").idle = false;
    auto resumed = team_resume(app, "run");
    ASSERT_TRUE(resumed) << resumed.error();
    ASSERT_EQ((*resumed)["workers"].size(), 1u);
    EXPECT_EQ((*resumed)["workers"][0]["session"]["id"], "w1");
    // The worker's existing process was kept. It was only sent the setting checked below, which
    // turns multi-agent off.
    EXPECT_EQ((*resumed)["workers"][0]["rebuilt"], false);
    ASSERT_EQ((*resumed)["failures"].size(), 1u);
    EXPECT_EQ((*resumed)["failures"][0]["sessionId"], "w2");
    EXPECT_EQ((*resumed)["failures"][0]["message"], "The Team registry is live but this worker process is unavailable.");
    EXPECT_EQ(agent_of("w1").settings(), std::vector<std::string>{"multi:off"});
    // No turn was open for w1 although its process is busy, so a recovery turn is opened for it.
    // The idle lead gets none, and the live control state below must agree with the ledger.
    EXPECT_EQ(scalar("SELECT group_concat(session_id || ':' || turn_kind) FROM team_turn_ledger WHERE status = "
                     "'active'"),
              "w1:recovery");
    teams->with_run("run", [](team::RunRuntime& r) {
        EXPECT_EQ(r.control.active_roots, (std::set<std::string>{"w1"}));
    });
    // The run never stopped being live, so no resumption is recorded.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'run_resumed'"), "0");
}

}  // namespace
}  // namespace ravel::team_effects::test
