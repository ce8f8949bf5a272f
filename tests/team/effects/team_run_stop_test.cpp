// Stopping and completing a live Team run, and the idleness waits they use,
// over scriptable member agents.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "fake_cli/fake_cli_support.h"
#include "storage/team_control.h"
#include "team/effects/team_effects_fixture.h"
#include "team/effects/team_listeners.h"
#include "team/effects/team_run_idleness.h"
#include "team/effects/team_run_stop.h"
#include "team/effects/team_services.h"

namespace ravel::team_effects::test {
namespace {

using namespace std::chrono_literals;

struct RunStop : TeamEffectsFixture {
    ravel::test::ScopedEnv env;
    void SetUp() override {
        // The directory is made and the variable set before the base SetUp runs, so that whatever
        // is set up there already finds the test's own data directory.
        std::filesystem::create_directories(dir / "data");
        env.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
        TeamEffectsFixture::SetUp();
    }
    // The rows come first, then the live run, then one agent per member. A configuration passed in
    // is stored with the run, where completion later looks for the lead's earlier state.
    void live_run(std::string const& config = "{}") {
        store_run("run", config);
        go_live();
        for (auto id : {"lead", "w1", "w2"}) agent(id).codex_settings = true;
    }
    std::string event_payload(std::string const& kind) {
        // The query has no order, so use this for a kind that has one event at that moment.
        return scalar(fmt::format("SELECT payload_json FROM team_events WHERE kind = '{}'", kind));
    }
};

TEST_F(RunStop, StopAllEndsEveryWorkerAndKeepsTheLead) {
    live_run();
    // The task is tied to w1 from both sides, in the task and in the member's current_task, as for
    // real work. w2 is marked crashed on the board while its agent still exists, so the stop has a
    // leftover process to clear away.
    teams->with_run("run", [](team::RunRuntime& r) {
        r.coordinator.restore_task("A", "A", "", {"a/**"}, {}, 0, team::TaskStatus::InProgress, "w1", std::nullopt, 1);
        r.coordinator.member_mut("w1")->current_task = "A";
        r.coordinator.set_member_status("w1", team::MemberStatus::Working);
        r.coordinator.set_member_status("w2", team::MemberStatus::Crashed);
    });
    auto stopped = team_stop_all(app, "run");
    ASSERT_TRUE(stopped) << stopped.error();

    EXPECT_EQ(scalar("SELECT status FROM team_runs"), "draining");
    EXPECT_EQ(scalar("SELECT admission_state FROM team_run_control"), "closed");
    // Both workers are counted, the crashed one too. The epoch is 1 after this first stop.
    EXPECT_EQ(event_payload("stop_zero_orphan_proven"),
              R"({"cancellationEpoch":1,"workerCount":2,"leadProcessPreserved":true,"graceTimedOut":false})");
    // No turn was admitted in this test, so the list is empty although the board showed w1 as
    // working.
    EXPECT_EQ(event_payload("stop_all"), R"({"cancellationEpoch":1,"activeTurns":[]})");
    // The worker on a task was force-stopped (its task back on the board);
    // the crashed one was not stopped again but is gone all the same.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'member_force_stopped'"), "1");
    {
        // The braces limit how long the lock on the process map is held, so it is free again
        // before the agents and the run are used below.
        auto handles = state->process_handles.lock();
        EXPECT_FALSE(handles->contains("w1"));
        EXPECT_FALSE(handles->contains("w2"));
        EXPECT_TRUE(handles->contains("lead"));
    }
    // The lead's turn is cancelled but its process stays. The number of cancels is not part of the
    // contract, so at least one is enough.
    EXPECT_GE(agent_of("lead").cancels.load(), 1);
    teams->with_run("run", [](team::RunRuntime& r) {
        EXPECT_EQ(r.control.cancellation, team::CancellationState::Quiescent);
        EXPECT_EQ(r.coordinator.task("A")->status, team::TaskStatus::Todo);
    });

    // Stopping again reuses the closed fence and proves it all again.
    ASSERT_TRUE(team_stop_all(app, "run"));
    // The second stop records its own stop_all event but keeps epoch 1, because admission was
    // already closed.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'stop_all'"), "2");
    EXPECT_EQ(scalar("SELECT cancellation_epoch FROM team_run_control"), "1");
}

// A live run of a lead and one worker, both in the middle of an admitted turn.
// Cancelling a turn reports what an agent reports when its turn is cut: a
// last stream delta, then the turn's end.
struct MidTurnRun {
    std::string run, lead, worker;
};

struct StopAllMidTurn : RunStop {
    // The tag goes into the run id and both session ids, so several such runs can live in one
    // database and one registry at the same time.
    MidTurnRun mid_turn_run(std::string const& tag) {
        MidTurnRun r{"run-" + tag, "lead-" + tag, "w-" + tag};
        // The doubled braces are how fmt writes literal ones, so the stored configuration is {}.
        sql(fmt::format("INSERT INTO team_runs (id, lead_session_id, project_path, workspace_path, multiplier, status, "
                        "mode, config_json, created_at) VALUES ('{}', '{}', '/project', '{}', 3, 'running', "
                        "'strict', '{{}}', {});",
                        r.run, r.lead, workspace, team::now_ms()));
        for (auto [id, role, slot] : {std::tuple{r.lead, "lead", 0}, {r.worker, "worker", 1}}) {
            sql(fmt::format("INSERT INTO sessions (id, name, project_path, status, created_at, agent_id, team_run_id, "
                            "team_role) VALUES ('{0}', '{0}', '/project', 'connected', '2026-01-01T00:00:00Z', "
                            "'codex', '{1}', '{2}');",
                            id, r.run, role));
            sql(fmt::format("INSERT INTO team_members (id, run_id, session_id, slot, role, status, created_at) "
                            "VALUES ('{1}-{0}', '{1}', '{0}', {2}, '{3}', 'idle', 0);",
                            id, r.run, slot, role));
        }
        auto board = team::TeamCoordinator::with_injection_cap(r.run, r.lead, true, 100);
        board.add_member(r.lead, "Lead", 0, false, team::now_ms());
        board.add_member(r.worker, "One", 1, true, team::now_ms());
        board.set_member_status(r.lead, team::MemberStatus::Idle);
        board.set_member_status(r.worker, team::MemberStatus::Working);
        teams->insert_run(r.run, team::RunRuntime::with_runtime_config(std::move(board),
                                                                      team::MessagingPortKind::InjectedTurns, 5, 3,
                                                                      true));
        for (auto const& id : {r.lead, r.worker}) {
            auto& member = agent(id);
            member.idle = false;
            // The id is captured by value because the list in the loop is gone when a cancel
            // arrives. The agent is captured by reference, since its idle flag has to change where
            // the stop reads it.
            member.on_cancel = [this, &member, id] {
                bus->notify("codex-chat-" + id, Json{{"type", "text_delta"}, {"delta", "half a sent"}});
                // The agent turns idle between its last delta and its turn end. The stop can
                // therefore see an idle process and move on while the turn end is still waiting to
                // be handled, which is the overlap these tests need.
                member.idle = true;
                bus->notify("codex-chat-" + id, Json{{"type", "turn_complete"}, {"status", "interrupted"}});
            };
            // Listening starts before any turn is admitted, so no event of the turn is missed.
            attach_member(*teams, app, r.run, id);
        }
        for (auto const& [id, kind] : {std::pair{r.lead, "user"}, {r.worker, "assignment"}}) {
            // The result has two layers: an error outside, and inside it possibly no admission.
            // EXPECT_TRUE is used because the ASSERT form needs a function that returns nothing,
            // and this one returns the run.
            auto turn = teams->admit_member_turn(db(), id, kind);
            EXPECT_TRUE(turn && *turn) << id << ": " << (turn ? "no admission" : turn.error());
        }
        return r;
    }

    // Waits until every event the member was sent so far has been handled: a
    // marker event behind them is seen.
    bool handled_all_of(MidTurnRun const& r, std::string const& id) {
        std::string const marker = "marker-" + id;
        // The model name of a session_init event ends up in the member's usage record, which makes
        // it a visible marker. As it is sent last, finding it there means that the earlier events
        // were handled.
        bus->notify("codex-chat-" + id, Json{{"type", "session_init"}, {"model", marker}});
        return ravel::test::eventually([&] {
            bool seen = false;
            // The entry is looked up with find so that polling does not create one. If the run is
            // not live the callback does not set seen, and the wait goes on.
            teams->with_run(r.run, [&](team::RunRuntime& runtime) {
                auto it = runtime.control.member_usage.find(id);
                seen = it != runtime.control.member_usage.end() && it->second.model == marker;
            });
            return seen;
        });
    }
};

TEST_F(StopAllMidTurn, TheLateTurnEndsOfStoppedMembersBelongToTheStop) {
    // Several runs stopped at once, round after round: each stop ends the
    // members' turns while their late reports wait behind it.
    for (int round = 0; round < 5; ++round) {
        std::vector<MidTurnRun> runs;
        // Five rounds of three runs get the tags 0-0 to 4-2, so no id is used twice even though
        // nothing is deleted between rounds.
        for (int n = 0; n < 3; ++n) runs.push_back(mid_turn_run(fmt::format("{}-{}", round, n)));
        // There is one result slot per run before the threads start. Each thread writes its own
        // element and the vector does not grow, so no lock is needed.
        std::vector<std::expected<void, std::string>> stopped(runs.size());
        {
            // A jthread joins when it is destroyed, so the end of this block waits for all the
            // stops, and the results are read only after that.
            std::vector<std::jthread> stops;
            for (std::size_t i = 0; i < runs.size(); ++i)
                stops.emplace_back([&, i] { stopped[i] = team_stop_all(app, runs[i].run); });
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            auto const& r = runs[i];
            SCOPED_TRACE(r.run);
            ASSERT_TRUE(stopped[i]) << stopped[i].error();
            // Both members' events must be handled before anything is counted. Without this wait,
            // zero violations could simply mean that the late turn ends had not arrived yet.
            ASSERT_TRUE(handled_all_of(r, r.lead));
            ASSERT_TRUE(handled_all_of(r, r.worker));
            auto const where = fmt::format(" WHERE run_id = '{}'", r.run);
            EXPECT_EQ(scalar(fmt::format("SELECT status FROM team_runs WHERE id = '{}'", r.run)), "draining");
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events" + where + " AND kind = 'runtime_safety_violation'"),
                      "0");
            // The two entries are the lead's turn and the worker's turn. Both must end as
            // interrupted by the stop, whatever their late reports do.
            EXPECT_EQ(scalar("SELECT group_concat(status) FROM team_turn_ledger" + where), "interrupted,interrupted");
            EXPECT_EQ(scalar("SELECT admission_state FROM team_run_control" + where), "closed");
        }
        for (auto const& r : runs) {
            // The members are detached after the checks, so the listeners of finished rounds do
            // not pile up beside the next ones.
            teams->detach_member(r.lead);
            teams->detach_member(r.worker);
        }
    }
}

TEST_F(StopAllMidTurn, AMemberWithANewAdmittedTurnIsNoLongerCoveredByTheStop) {
    // Admission is reopened here by hand, as only a later start would: a turn
    // end without its ledger turn is then a violation again.
    auto r = mid_turn_run("again");
    ASSERT_TRUE(team_stop_all(app, r.run));
    // The late turn end from the stop must be out of the way first, so that the violation found
    // below can only come from the event sent later.
    ASSERT_TRUE(handled_all_of(r, r.lead));
    bool stopped = false;
    teams->with_run(r.run, [&](team::RunRuntime& runtime) { stopped = runtime.stopped_members.contains(r.lead); });
    EXPECT_TRUE(stopped);
    // The closed state is held twice, in the control row and in the live run, so both are opened
    // before a turn is admitted.
    sql("UPDATE team_run_control SET admission_state = 'open'");
    teams->with_run(r.run, [](team::RunRuntime& runtime) {
        runtime.control.cancellation = team::CancellationState::Active;
    });
    auto turn = teams->admit_member_turn(db(), r.lead, "user");
    ASSERT_TRUE(turn && *turn) << (turn ? "no admission" : turn.error());
    // The new turn is ended in the ledger behind the runtime's back. The completion sent next then
    // finds no open turn to belong to, and since the new admission ended the stop's cover, it is
    // reported.
    sql("UPDATE team_turn_ledger SET status = 'interrupted'");
    bus->notify("codex-chat-" + r.lead, Json{{"type", "turn_complete"}, {"status", "completed"}});
    // The event is handled in the background, so the test polls for the stored violation instead
    // of reading it once.
    EXPECT_TRUE(ravel::test::eventually([&] {
        return scalar("SELECT json_extract(payload_json, '$.violation') FROM team_events WHERE kind = "
                      "'runtime_safety_violation'") == "terminal_turn_without_attribution";
    }));
}

TEST_F(RunStop, StopAllReportsALeadThatIsGoneOrBusy) {
    live_run();
    // Without a lead process the workers are still stopped and the run still moves to draining.
    // The error only tells the caller that the lead could not be shown to be idle.
    state->process_handles.lock()->erase("lead");
    auto gone = team_stop_all(app, "run");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Team workers were stopped with zero owned processes, but the preserved lead did not "
                            "become idle: preserved Team lead lead has no live process");
    EXPECT_EQ(scalar("SELECT status FROM team_runs"), "draining");

    // The lead has a process again, but no on_cancel is set here, so cancelling does not make it
    // idle and the wait runs out.
    agent("lead").idle = false;
    auto busy = team_stop_all(app, "run");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Team workers were stopped with zero owned processes, but the preserved lead did not "
                            "become idle: preserved Team lead lead did not become idle within 2000 ms");
    // The grace wait gave up on the busy lead first and said so.
    EXPECT_NE(event_payload("stop_quiescence_timeout").find("lead still has an active turn"), std::string::npos);

    auto unknown = team_stop_all(app, "ghost");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown team run");
}

TEST_F(RunStop, CompletionGivesTheLeadItsMultiAgentSettingBackOnlyWhenTheRunTookItOver) {
    // A preTeamLead record in the configuration means that the run took the lead's setting over.
    // An empty optional stands for no entry in the multi-agent map: with the setting on, the entry
    // is added as true, and with it off, an existing entry is removed and not stored as false.
    struct Case {
        char const* what;
        std::string config;
        std::optional<bool> flag_before;
        std::vector<std::string> switched;
        std::optional<bool> flag_after;
    } const cases[] = {
        {"taken over with it on", R"({"preTeamLead":{"isolation":"shared","wasConnected":true},"nativeMultiAgentEnabled":true})",
         std::nullopt, {"multi:on"}, true},
        {"taken over with it off", R"({"preTeamLead":{"isolation":"shared","wasConnected":true},"nativeMultiAgentEnabled":false})",
         true, {"multi:off"}, std::nullopt},
        // A direct run never switched the lead: its setting stays as it is.
        {"a direct run, lead off", "{}", std::nullopt, {}, std::nullopt},
        {"a direct run, lead on", "{}", true, {}, true},
    };
    for (auto const& c : cases) {
        sql("DELETE FROM team_runs; DELETE FROM team_members; DELETE FROM team_events; DELETE FROM team_run_control;");
        // The map outlives the rows deleted above, so a flag left by the previous case has to be
        // cleared before this case's own starting value is put in.
        state->codex_multi_agent.lock()->clear();
        if (c.flag_before) state->codex_multi_agent.lock()->insert_or_assign("lead", *c.flag_before);
        live_run(c.config);
        auto done = team_complete_run(app, "run");
        ASSERT_TRUE(done) << c.what << ": " << done.error();
        EXPECT_EQ(agent_of("lead").settings(), c.switched) << c.what;
        std::optional<bool> flag;
        // The lock taken in the if statement is released at its end, before the checks that
        // follow.
        if (auto flags = state->codex_multi_agent.lock(); flags->contains("lead")) flag = flags->at("lead");
        EXPECT_EQ(flag, c.flag_after) << c.what;
        EXPECT_EQ(scalar("SELECT status || '/' || (completed_at > 0) FROM team_runs"), "completed/1") << c.what;
        EXPECT_EQ(scalar("SELECT COALESCE(team_run_id, 'none') FROM sessions WHERE id = 'lead'"), "none") << c.what;
        EXPECT_FALSE(teams->snapshot("run")) << c.what;
    }
    // The events are read after the loop, so this is the last case's completion. It has no acting
    // session and an empty payload.
    auto const last = shell->events().back();
    EXPECT_EQ(last.name, "team:event");
    EXPECT_EQ(last.payload["kind"], "run_completed");
    EXPECT_TRUE(last.payload["actorSessionId"].is_null());
    EXPECT_EQ(last.payload["payload"], "{}");

    // The run row still exists as completed, so the answer is that it is not live. For ghost there
    // is no row at all, and the message says unknown.
    auto again = team_complete_run(app, "run");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "unknown live Team run");
    auto unknown = team_complete_run(app, "ghost");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown Team run ghost");
}

TEST_F(RunStop, CompletionWaitsForABusyMemberAndCanBeRepeated) {
    live_run();
    agent_of("w2").idle = false;
    auto started = std::chrono::steady_clock::now();
    auto busy = team_complete_run(app, "run");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Team did not become quiescent within 5000 ms: w2 still has an active turn");
    // The elapsed time shows that the full 5000 ms were waited for w2 and that the refusal did not
    // come at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
    // The join needs no condition because each table holds one row here. The failed attempt leaves
    // admission closing but the run still running, and from that state the second call below can
    // finish.
    EXPECT_EQ(scalar("SELECT admission_state || '/' || status FROM team_run_control JOIN team_runs"),
              "closing/running");
    agent_of("w2").idle = true;
    ASSERT_TRUE(team_complete_run(app, "run"));
}

TEST_F(RunStop, IdlenessWaitsNameWhatBlocksThem) {
    live_run();
    agent_of("w2").idle = false;
    agent_of("w1").idle = false;
    // The names are passed out of order with the idle lead among them. The result leaves the lead
    // out and is sorted, so w2, lead, w1 gives w1, w2.
    auto roots = authoritative_active_team_roots(*state, pool, {"w2", "lead", "w1"});
    ASSERT_TRUE(roots) << roots.error();
    EXPECT_EQ(*roots, (std::vector<std::string>{"w1", "w2"}));
    // A member without a process is an error here, because it cannot be said whether it has a
    // turn. The quiescence wait below takes the opposite view and lets ghost pass as quiet.
    auto missing = authoritative_active_team_roots(*state, pool, {"lead", "ghost"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Team member ghost has no process during recovery");

    // The w2 given twice appears once in the message, and the names are sorted, so the text does
    // not depend on the order of the input.
    auto quiet = await_team_quiescence(*state, pool, {"w2", "w1", "w2", "ghost"}, 200ms);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(),
              "Team did not become quiescent within 200 ms: w1 still has an active turn; w2 still has an active turn");
    EXPECT_TRUE(await_team_quiescence(*state, pool, {"lead", "ghost"}, 200ms));
    EXPECT_TRUE(await_team_quiescence(*state, pool, {}, 200ms));

    // The board is asked before any process: a working member is refused by name.
    auto board = teams->snapshot("run");
    ASSERT_TRUE(board);
    // Index 1 is w1, shown by its name One. Its process is busy as well, so the message about
    // working proves that the board's status was looked at first.
    board->members[1].status = team::MemberStatus::Working;
    auto working = prove_team_members_idle(*state, pool, *board);
    ASSERT_FALSE(working);
    EXPECT_EQ(working.error(), "One is still working; Team checkpoints require every member idle");
    // With the board saying idle, the check goes on to the process and finds the turn that is
    // still active.
    board->members[1].status = team::MemberStatus::Idle;
    auto busy = prove_team_members_idle(*state, pool, *board);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "One still has an active turn");
    // Both workers' processes still report a turn, yet the proof succeeds: members that are
    // crashed or closed on the board are not asked, and the lead is idle.
    board->members[1].status = team::MemberStatus::Crashed;
    board->members[2].status = team::MemberStatus::Closed;
    EXPECT_TRUE(prove_team_members_idle(*state, pool, *board));
}

}  // namespace
}  // namespace ravel::team_effects::test
