// The Team control commands on a live run of scriptable member agents: stop,
// interrupt, reassignment, scaling, pause and quota resumption, messages,
// the native multi-agent policy and the ownership mode.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "runtime/own_task.h"
#include "storage/team_control.h"
#include "storage/team_turns.h"
#include "support/git_repo.h"
#include "support/sync.h"
#include "team/effects/team_control.h"
#include "team/effects/team_effects_fixture.h"
#include "team/effects/team_run_config.h"
#include "team/effects/team_services.h"

namespace ravel::team_effects::test {
namespace {

// Starts each test with the run both stored and live: a lead and two idle workers, multiplier 3,
// strict mode, an empty stored configuration and a live turn cap of 5. No member has a process
// until the test calls agent() for it, and several refusals depend on that.
struct TeamControl : TeamEffectsFixture {
    void SetUp() override {
        TeamEffectsFixture::SetUp();
        store_run();
        go_live();
    }

    /// Puts task label on the board, assigned to the worker, who works on it.
    void assign(std::string const& label, std::string const& worker, std::vector<std::string> files = {"src/**"}) {
        // Writes both sides of the assignment in one with_run call: the task and its claims name
        // the worker, and the worker names the task and is Working. The task starts at generation
        // 1, and wave 0 counts as admitted, so a returned task can be handed out again at once.
        teams->with_run("run", [&](team::RunRuntime& r) {
            r.admitted_wave = 0;
            r.coordinator.restore_task(label, label, "", files, {}, 0, team::TaskStatus::Assigned, worker,
                                       std::nullopt, 1);
            r.coordinator.claims.add_claims(label, worker, files);
            auto* member = r.coordinator.member_mut(worker);
            member->current_task = label;
            member->status = team::MemberStatus::Working;
        });
    }
    // Sets the status on the live board only. No effects are applied and the stored member row is
    // left as it was.
    void set_status(std::string const& id, team::MemberStatus status) {
        teams->with_run("run", [&](team::RunRuntime& r) { r.coordinator.set_member_status(id, status); });
    }
    // Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value. When
    // the run is not live the failure is recorded and an empty snapshot returned, so callers do
    // not dereference nothing.
    team::TeamSnapshot board() {
        auto snap = teams->snapshot("run");
        EXPECT_TRUE(snap);
        return snap ? *snap : team::TeamSnapshot{};
    }
    // Takes a fresh snapshot on each call and returns a copy, so a result kept in a variable does
    // not follow later changes. An unknown id fails the test and gives a default member.
    team::MemberState member(std::string const& id) {
        for (auto const& m : board().members)
            if (m.session_id == id) return m;
        ADD_FAILURE() << "no member " << id;
        return {};
    }
    // The query names no run, so it suits tests that have a single run stored when they call it.
    TeamRunConfig stored_config() { return decode_run_config(scalar("SELECT config_json FROM team_runs")); }
    // Reads the cap in force on the live run, which can differ from the one in stored_config when
    // a write fails. It stays 0 if the run is not live.
    std::uint64_t live_cap() {
        std::uint64_t cap = 0;
        teams->with_run("run", [&](team::RunRuntime& r) { cap = r.control.model_turn_cap; });
        return cap;
    }
    std::vector<std::string> stored_kinds() {
        std::vector<std::string> kinds;
        auto guard = db().lock();
        // Events written within the same millisecond share a timestamp, so the row id settles
        // their order.
        auto stmt = guard->conn().prepare("SELECT kind FROM team_events ORDER BY ts, rowid");
        while (stmt && stmt->step().value_or(false)) kinds.push_back(*stmt->column_optional_text(0));
        return kinds;
    }
};

// ---- stop and interrupt -----------------------------------------------------

TEST_F(TeamControl, ForceStopReturnsTheTaskAndShrinksTheRunToItsRunningWorkers) {
    // Both workers are given tasks with separate file claims, T1 for the worker to be stopped and
    // T2 for the one that stays.
    assign("T1", "w1");
    assign("T2", "w2", {"docs/**"});  // busy, so the returned task stays on the board
    auto& w1 = agent("w1");
    auto stopped = stop_team_member(app, *state, *teams, "run", "w1", true);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(team_stop_member_json(*stopped).dump(), R"({"closeNow":true,"returnedTask":"T1"})");
    EXPECT_EQ(member("w1").status, team::MemberStatus::Closed);
    auto const task = board().tasks.at(0);
    EXPECT_EQ(task.label, "T1");
    EXPECT_EQ(task.status, team::TaskStatus::Todo);
    EXPECT_FALSE(task.assigned);
    EXPECT_EQ(w1.cancels.load(), 1);
    // One running worker (w2) and the lead.
    EXPECT_EQ(scalar("SELECT multiplier FROM team_runs"), "2");
    // The stored cap, the requested multiplier and the live cap all drop to 2 together with the
    // run's multiplier, so none of them still allows for the closed worker.
    EXPECT_EQ(stored_config().global_model_turn_cap, 2u);
    EXPECT_EQ(stored_config().requested_multiplier, 2u);
    EXPECT_EQ(live_cap(), 2u);
    EXPECT_EQ(scalar("SELECT status FROM team_members WHERE session_id = 'w1'"), "closed");
    EXPECT_EQ(scalar("SELECT payload_json FROM team_events WHERE kind = 'member_force_stopped'"),
              R"({"returnedTask":"T1"})");

    // With w1 closed, w2 is the last active worker, and even a drain, which the final false asks
    // for, is refused.
    auto final_worker = stop_team_member(app, *state, *teams, "run", "w2", false);
    ASSERT_FALSE(final_worker);
    EXPECT_EQ(final_worker.error(), "use Stop all to remove the final Team worker");
}

// Contrasts an idle worker with a busy one. w1 holds no task, so it may close at once and returns
// nothing; w2 holds T2, so it drains, keeps its task and is not to be closed yet.
TEST_F(TeamControl, DrainingBothWorkersInTurnLeavesTheLeadAlone) {
    assign("T2", "w2");
    auto first = stop_team_member(app, *state, *teams, "run", "w1", false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(team_stop_member_json(*first).dump(), R"({"closeNow":true,"returnedTask":null})");
    // A draining worker still counts as active, so the second drain is allowed.
    auto second = stop_team_member(app, *state, *teams, "run", "w2", false);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->close_now);
    EXPECT_EQ(scalar("SELECT payload_json FROM team_events WHERE actor_session_id = 'w2' AND kind = 'member_draining'"),
              R"({"closeNow":false,"task":"T2"})");
    // A draining worker counts as active for the final-worker rule but not towards the run's size.
    // With both draining, only the lead is counted, so the multiplier falls from 3 to 1.
    EXPECT_EQ(scalar("SELECT multiplier FROM team_runs"), "1");
    EXPECT_EQ(stored_config().requested_multiplier, 1u);
    EXPECT_EQ(live_cap(), 1u);
    // Once a drained worker has closed, the other is the final one.
    set_status("w1", team::MemberStatus::Closed);
    EXPECT_EQ(refusal(stop_team_member(app, *state, *teams, "run", "w2", true)),
              "use Stop all to remove the final Team worker");
}

TEST_F(TeamControl, StopRefusalsChangeNothing) {
    // This run is stored but never made live. It separates the two lookups: a run absent from
    // storage is refused with its id in the message, while a stored run that is not live gets the
    // message without one.
    store_run("idle-run");
    struct Case {
        std::string run;
        std::string session;
        bool force;
        std::string error;
    };
    Case const cases[] = {
        {"run", "lead", true, "the Team lead cannot be force-stopped individually"},
        {"run", "lead", false, "the Team lead cannot be drained individually"},
        {"run", "ghost", true, "unknown team member ghost"},
        {"missing", "w1", true, "unknown team run missing"},
        {"idle-run", "w1", false, "unknown team run"},
    };
    for (auto const& c : cases) {
        auto refused = stop_team_member(app, *state, *teams, c.run, c.session, c.force);
        ASSERT_FALSE(refused) << c.session;
        EXPECT_EQ(refused.error(), c.error);
    }
    // Crashed workers are not active, so none is left to remove. The same forced stop of the lead
    // now gets the final-worker refusal and not the one in the table, which shows that this rule
    // is checked first.
    set_status("w2", team::MemberStatus::Crashed);
    set_status("w1", team::MemberStatus::Crashed);
    EXPECT_EQ(refusal(stop_team_member(app, *state, *teams, "run", "lead", true)),
              "use Stop all to remove the final Team worker");
    // Two runs are stored in this test, so the query has to name the one it means.
    EXPECT_EQ(scalar("SELECT multiplier FROM team_runs WHERE id = 'run'"), "3");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events"), "0");
}

TEST_F(TeamControl, AForceStopThatAsksForAWaveAdmissionDoesNotWaitForItself) {
    // The returned task's wave is not admitted yet, so the stop's effects ask
    // for an admission, which takes the run's configuration lock. The run
    // works in a clean checkout at its checkpoint, so the wave is admitted.
    ravel::test::GitRepo repo(dir / "repo");
    // The commit gives the checkout a head to serve as the checkpoint. Committing everything
    // leaves the working tree clean, and the run's row is then pointed at this path and commit.
    repo.write("README.md", "hello\n");
    std::string const head = repo.commit_all("base");
    sql(fmt::format(R"(UPDATE team_runs SET workspace_path = '{}', config_json = '{{"checkpointSha":"{}"}}';)",
                    std::filesystem::canonical(repo.path()).string(), head));
    assign("T1", "w1");
    // Undoes the admission that assign() recorded, so that handing T1 out again has to go through
    // an admission.
    teams->with_run("run", [](team::RunRuntime& r) { r.admitted_wave.reset(); });
    agent("w1");
    agent("w2");
    agent("lead");
    // The stop runs on its own task so that the test can limit the wait. If the stop waited for a
    // lock it already held, the failure would show as a timeout after 20 seconds and not as a test
    // that hangs at this call.
    auto stopped = start_on_own_task(pool, [&] { return stop_team_member(app, *state, *teams, "run", "w1", true); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto joined = join_own_task(stopped);
    // There are two results to check: joined tells whether the task ran to its end, and the value
    // inside it whether the stop succeeded.
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'task_assigned'"), "1");
}

TEST_F(TeamControl, TheWatchdogInterruptsOnlyAWorkerSilentForTenMinutes) {
    auto& w1 = agent("w1");
    assign("T1", "w1");
    // Places the last item activity a given time before now. The limit is 600,000 ms: 599,000
    // leaves a second for the test itself to run before the worker counts as silent, and 600,500
    // is already past it.
    auto silent_for = [&](std::int64_t ms) {
        teams->with_run("run", [&](team::RunRuntime& r) {
            r.coordinator.member_mut("w1")->last_item_activity_ms = team::now_ms() - ms;
        });
    };
    silent_for(599'000);
    EXPECT_EQ(refusal(interrupt_team_member(app, *state, *teams, "run", "w1")),
              "One has not reached the 10 minute item-activity watchdog");
    EXPECT_EQ(w1.cancels.load(), 0);
    silent_for(600'500);
    ASSERT_TRUE(interrupt_team_member(app, *state, *teams, "run", "w1"));
    EXPECT_EQ(w1.cancels.load(), 1);
    Json payload = Json::parse(scalar("SELECT payload_json FROM team_events WHERE kind = 'watchdog_interrupt'"));
    // The clock moves on between setting the activity and measuring the silence, so the recorded
    // figure can be larger than 600,500 but not smaller.
    EXPECT_GE(payload["silentMs"].get<std::int64_t>(), 600'500);
    EXPECT_EQ(scalar("SELECT actor_session_id FROM team_events WHERE kind = 'watchdog_interrupt'"), "w1");

    // An idle worker is never interrupted; nor is one without a live handle.
    set_status("w2", team::MemberStatus::Idle);
    // An activity time of 0 makes w2 silent for far longer than ten minutes, so the refusal can
    // only come from its Idle status. Once it is Working the watchdog is satisfied, and the next
    // refusal comes from its having no process.
    teams->with_run("run", [&](team::RunRuntime& r) { r.coordinator.member_mut("w2")->last_item_activity_ms = 0; });
    EXPECT_EQ(refusal(interrupt_team_member(app, *state, *teams, "run", "w2")),
              "Two has not reached the 10 minute item-activity watchdog");
    set_status("w2", team::MemberStatus::Working);
    EXPECT_EQ(refusal(interrupt_team_member(app, *state, *teams, "run", "w2")), "Two has no interruptible active turn");
    EXPECT_EQ(refusal(interrupt_team_member(app, *state, *teams, "run", "lead")),
              "only Team workers can be interrupted from the watchdog");
    EXPECT_EQ(refusal(interrupt_team_member(app, *state, *teams, "run", "ghost")), "unknown team member");
    EXPECT_EQ(refusal(interrupt_team_member(app, *state, *teams, "other", "w1")), "unknown team run");
}

// ---- reassignment and rebuild -----------------------------------------------

TEST_F(TeamControl, AReassignedTaskMovesWithANewGenerationAndItsClaims) {
    // The label is stored in lower case and the command asks for T1, so the lookup has to ignore
    // case. The event records the label as it is stored.
    assign("t1", "w1");
    auto& w2 = agent("w2");
    ASSERT_TRUE(reassign_team_task(app, *teams, "run", "T1", "w2"));
    auto const snap = board();
    EXPECT_EQ(snap.tasks.at(0).assigned, "w2");
    // The task was restored at generation 1, and moving it to another worker raises it to 2.
    EXPECT_EQ(snap.tasks.at(0).assignment_generation, 2u);
    EXPECT_EQ(member("w1").status, team::MemberStatus::Idle);
    EXPECT_FALSE(member("w1").current_task);
    for (auto const& claim : snap.claims) EXPECT_EQ(claim.session_id, "w2");
    EXPECT_EQ(scalar("SELECT payload_json FROM team_events WHERE kind = 'task_reassigned'"),
              R"({"task":"t1","previousSessionId":"w1"})");
    // The new worker gets exactly one prompt. No agent was registered for w1, so the move does not
    // depend on a live process of the previous worker.
    ASSERT_EQ(w2.prompts().size(), 1u);
    EXPECT_NE(w2.prompts()[0].find("t1"), std::string::npos);

    // The target must be an idle worker; the target is checked before the task.
    EXPECT_EQ(refusal(reassign_team_task(app, *teams, "run", "t1", "w2")), "worker w2 is not available for reassignment");
    EXPECT_EQ(refusal(reassign_team_task(app, *teams, "run", "nope", "lead")),
              "worker lead is not available for reassignment");
    EXPECT_EQ(refusal(reassign_team_task(app, *teams, "other", "t1", "w1")), "unknown team run");
}

TEST_F(TeamControl, RebuildRefusalsAndAFailedRestartCrashTheWorker) {
    assign("T1", "w1");
    struct Case {
        std::string run;
        std::string session;
        std::string error;
    };
    // Each row gets one step further than the row before: the run must be stored, the session must
    // be a live member, and the member must be a worker.
    Case const cases[] = {
        {"missing", "w1", "unknown Team run missing"},
        {"run", "ghost", "ghost is not a live member of run"},
        {"run", "lead", "Only a non-closed Team worker can be rebuilt."},
    };
    for (auto const& c : cases) EXPECT_EQ(refusal(rebuild_team_worker(app, *state, *teams, c.run, c.session)), c.error);
    sql("UPDATE team_runs SET status = 'completed'");
    EXPECT_EQ(refusal(rebuild_team_worker(app, *state, *teams, "run", "w1")),
              "Team run run cannot rebuild a worker while completed");
    // An interrupted run passes the status check that stopped the completed one, so this call
    // reaches the stored mode and fails there.
    sql("UPDATE team_runs SET status = 'interrupted', mode = 'loose'");
    EXPECT_EQ(refusal(rebuild_team_worker(app, *state, *teams, "run", "w1")),
              "unknown persisted Team ownership mode loose");

    // The worker's session lost its durable binding: the restart fails and
    // the worker is crashed with its task back on the board.
    set_status("w2", team::MemberStatus::Working);  // nobody takes the returned task
    // Restores a valid mode so that the rebuild gets past the earlier checks, and clears the
    // session's link to its run so that the restart itself is what fails.
    sql("UPDATE team_runs SET mode = 'strict'; UPDATE sessions SET team_run_id = NULL WHERE id = 'w1'");
    auto failed = rebuild_team_worker(app, *state, *teams, "run", "w1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(member("w1").status, team::MemberStatus::Crashed);
    EXPECT_EQ(board().tasks.at(0).status, team::TaskStatus::Todo);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'member_crashed'"), "1");
    // Closed is final for a worker, and this refusal comes before any restart is tried, although
    // the broken binding is still in place.
    set_status("w1", team::MemberStatus::Closed);
    EXPECT_EQ(refusal(rebuild_team_worker(app, *state, *teams, "run", "w1")),
              "Only a non-closed Team worker can be rebuilt.");
}

// ---- scaling ----------------------------------------------------------------

TEST_F(TeamControl, ScalingReservesTheLowestFreeSlotsOrDrainsTheHighest) {
    // Each case gives the workers with their slots, the target, the slots expected to be filled
    // and the workers expected to close, in order. The lead counts towards the target. One worker
    // with target 3 needs one more, in slot 1 if the worker holds slot 2. Four workers make five
    // members, so target 3 closes two, first d in slot 4 and then c in slot 3.
    struct Case {
        std::vector<std::pair<std::string, std::uint32_t>> workers;  // (session, slot), all idle
        std::uint32_t target;
        std::vector<std::uint32_t> slots;
        std::vector<std::string> close_now;
    };
    // Without benchmark evidence a run may grow to three.
    Case const cases[] = {
        {{{"a", 2}}, 3, {1}, {}},
        {{{"a", 1}}, 3, {2}, {}},
        {{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, 3, {}, {"d", "c"}},
        {{{"a", 1}, {"b", 2}, {"c", 3}}, 2, {}, {"c", "b"}},
        {{{"a", 1}, {"b", 2}}, 3, {}, {}},
    };
    int n = 0;
    for (auto const& c : cases) {
        // Every case gets a run of its own, so that the multiplier and event read back below
        // belong to that case alone.
        std::string const run = fmt::format("scale-{}", n++);
        sql(fmt::format("INSERT INTO team_runs (id, lead_session_id, project_path, workspace_path, multiplier, status, "
                        "mode, config_json, created_at) VALUES ('{}', 'lead', '/p', '/w', {}, 'running', 'strict', "
                        "'{{}}', 0);",
                        run, c.workers.size() + 1));
        // Builds the live run by hand to match the stored row, with the lead in slot 0 and every
        // worker set to Idle. A newly added worker would otherwise still be Spawning.
        auto board = team::TeamCoordinator::with_injection_cap(run, "lead", true, 100);
        board.add_member("lead", "Lead", 0, false, 0);
        for (auto const& [id, slot] : c.workers) {
            board.add_member(id, id, slot, true, 0);
            board.set_member_status(id, team::MemberStatus::Idle);
        }
        teams->insert_run(run, team::RunRuntime::with_runtime_config(std::move(board),
                                                                     team::MessagingPortKind::InjectedTurns, 5, 5, true));
        auto scaled = scale_team(app, *state, *teams, run, c.target, false);
        ASSERT_TRUE(scaled) << run << ": " << scaled.error();
        EXPECT_EQ(scaled->spawn_slots, c.slots) << run;
        EXPECT_EQ(scaled->close_now_session_ids, c.close_now) << run;
        // The workers are all idle, so those to be removed appear in the list to close now and
        // none has to finish a task first.
        EXPECT_TRUE(scaled->draining_session_ids.empty()) << run;
        EXPECT_EQ(scalar(fmt::format("SELECT multiplier FROM team_runs WHERE id = '{}'", run)),
                  std::to_string(c.target))
            << run;
        Json payload = Json::parse(scalar(fmt::format("SELECT payload_json FROM team_events WHERE run_id = '{}' AND "
                                                      "kind = 'team_scaled'",
                                                      run)));
        EXPECT_EQ(payload["targetMultiplier"], c.target) << run;
        EXPECT_EQ(payload["adaptive"], false) << run;
    }
}

TEST_F(TeamControl, ScalingStaysWithinTheEvidenceAndTheRange) {
    // Three members (C = 3); with no plan yet the evidence allows three.
    auto limited = scale_team(app, *state, *teams, "run", 5, false);
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ(limited->economic_cap, 3u);
    EXPECT_EQ(limited->target_multiplier, 3u);
    EXPECT_TRUE(limited->policy_limited);
    // The stored request and cap keep the 5 that was asked for, while the target actually applied
    // is limited to 3. What the user wanted is thus not lost when policy allows less.
    EXPECT_EQ(stored_config().requested_multiplier, 5u);
    EXPECT_EQ(stored_config().global_model_turn_cap, 5u);
    EXPECT_EQ(team_scale_json(*limited)["policyReason"], limited->policy_reason);

    // A one-task plan is serial: the guard holds it at two, so an adaptive
    // request drains the highest slot even though its worker is busy.
    assign("T2", "w2");
    auto down = scale_team(app, *state, *teams, "run", 3, true);
    ASSERT_TRUE(down) << down.error();
    EXPECT_EQ(down->economic_cap, 2u);
    EXPECT_EQ(down->target_multiplier, 2u);
    // w1 is idle and w2 is busy, yet w2 is the one to go, because the choice is made by slot.
    // Having a task, it drains and is not closed at once.
    EXPECT_EQ(down->draining_session_ids, std::vector<std::string>{"w2"});
    EXPECT_EQ(member("w2").status, team::MemberStatus::Draining);
    EXPECT_EQ(scalar("SELECT multiplier FROM team_runs"), "2");
    EXPECT_EQ(stored_config().requested_multiplier, 5u);  // an adaptive request keeps the stored one

    // These are the values just outside the accepted range on either side.
    for (std::uint32_t bad : {1u, 6u}) {
        auto refused = scale_team(app, *state, *teams, "run", bad, false);
        ASSERT_FALSE(refused);
        // The string is split before the final 1 because a hexadecimal escape takes in every hex
        // digit that follows it; unsplit, the 1 would become part of the last byte.
        EXPECT_EQ(refused.error(),
                  fmt::format("active Team multiplier {} is outside 2..=5; use Stop all for \xC3\x97" "1", bad));
    }
    sql("UPDATE team_runs SET status = 'draining'");
    auto draining = scale_team(app, *state, *teams, "run", 2, false);
    ASSERT_FALSE(draining);
    EXPECT_EQ(draining.error(), "Team run run cannot scale while draining");
}

// The closed w1 is not counted and the draining w2 still is, which with the lead makes two
// members. Target 3 would therefore be growth, even though the stored multiplier is already 3.
TEST_F(TeamControl, NoScaleUpWhileAScaleDownDrains) {
    set_status("w2", team::MemberStatus::Draining);
    set_status("w1", team::MemberStatus::Closed);
    // C = 2 with w2 still draining.
    auto refused = scale_team(app, *state, *teams, "run", 3, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "finish the current scale-down before scaling up");
    EXPECT_EQ(scalar("SELECT multiplier FROM team_runs"), "3");
}

TEST_F(TeamControl, AScaleDownWithTooFewCandidatesIsRefused) {
    set_status("w1", team::MemberStatus::Draining);
    set_status("w2", team::MemberStatus::Draining);
    // Adds a third worker straight to the live board, where it starts as Spawning. It is the only
    // worker not already draining, and so the only candidate for removal.
    teams->with_run("run", [](team::RunRuntime& r) { r.coordinator.add_member("w3", "Three", 3, true, 0); });
    // C = 4 (two draining, one spawning), T = 2: one candidate, two needed.
    EXPECT_EQ(refusal(scale_team(app, *state, *teams, "run", 2, false)), "a previous Team scale-down is still draining");
    // The refusal comes before any candidate is touched, so w3 is not left draining by a request
    // that could not be met in full.
    EXPECT_EQ(member("w3").status, team::MemberStatus::Spawning);
    EXPECT_EQ(scalar("SELECT multiplier FROM team_runs"), "3");
}

TEST_F(TeamControl, AFailedRunWriteUndoesTheProcessesAndStoresNothing) {
    for (auto id : {"lead", "w1", "w2"}) agent(id).codex_settings = true;
    // The trigger aborts each update of a run's row but lets reads and other tables work, so the
    // commands get as far as switching the processes and fail only when they store the result.
    sql("CREATE TRIGGER refuse_run_updates BEFORE UPDATE ON team_runs BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");
    // Holds the map lock only during the call and returns a copy of the recorded settings, so the
    // commands between the checks can take the lock themselves.
    auto settings = [&](char const* id) {
        auto handles = state->process_handles.lock();
        return static_cast<MemberAgent&>(*handles->at(id)).settings();
    };
    auto storage_failure = [](std::string const& text) {
        return text.starts_with("Database error: ") && text.ends_with("disk on fire");
    };

    auto mode = set_team_mode(app, *state, *teams, "run", "advisory");
    EXPECT_TRUE(storage_failure(refusal(mode))) << refusal(mode);
    EXPECT_TRUE(board().strict);
    // The first entry is the change and the second its undoing. They look alike because workers
    // get the read-only policy in both ownership modes, so the count is what proves the rollback.
    EXPECT_EQ(settings("w1"), (std::vector<std::string>{"policy:read-only", "policy:read-only"}));
    EXPECT_TRUE(shell->events("team:state").empty());

    auto native = set_team_native_multi_agent(app, *state, *teams, "run", false);
    EXPECT_TRUE(storage_failure(refusal(native))) << refusal(native);
    // The same holds here: the lead was off before and the command sends off, so switching and
    // restoring record the same value twice.
    EXPECT_EQ(settings("lead"), (std::vector<std::string>{"multi:off", "multi:off"}));

    // A scale's drains stay on the live board; its limits do not move.
    auto scale = scale_team(app, *state, *teams, "run", 2, false);
    EXPECT_TRUE(storage_failure(refusal(scale))) << refusal(scale);
    EXPECT_EQ(member("w2").status, team::MemberStatus::Draining);
    // The scale changes its live cap only once the row is stored, so the 5 is still in force. The
    // stop below lowers the live cap before its write fails, and with both workers draining only
    // the lead is counted, which gives 1.
    EXPECT_EQ(live_cap(), 5u);
    // A stop's drain and its live limits (no running worker left) stay.
    auto stop = stop_team_member(app, *state, *teams, "run", "w1", false);
    EXPECT_TRUE(storage_failure(refusal(stop))) << refusal(stop);
    EXPECT_EQ(member("w1").status, team::MemberStatus::Draining);
    EXPECT_EQ(live_cap(), 1u);

    // Nothing was stored or announced.
    EXPECT_EQ(scalar("SELECT multiplier || ' ' || mode || ' ' || config_json FROM team_runs"), "3 strict {}");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events"), "0");
    // The drains made on the live board did not reach the stored member rows either, which still
    // read idle for both workers.
    EXPECT_EQ(scalar("SELECT group_concat(status) FROM team_members WHERE session_id <> 'lead'"), "idle,idle");
}

// ---- pause, tick and quota --------------------------------------------------

TEST_F(TeamControl, PausingRecordsOnlyChanges) {
    // The second call finds the run already paused and succeeds without recording anything, so
    // three calls leave two events.
    ASSERT_TRUE(set_team_paused(app, *teams, "run", true));
    ASSERT_TRUE(set_team_paused(app, *teams, "run", true));
    EXPECT_TRUE(board().paused);
    ASSERT_TRUE(set_team_paused(app, *teams, "run", false));
    EXPECT_FALSE(board().paused);
    EXPECT_EQ(stored_kinds(), (std::vector<std::string>{"automation_paused", "automation_resumed"}));
    EXPECT_EQ(refusal(set_team_paused(app, *teams, "other", true)), "unknown team run");
    team_tick(app, *teams, "other");  // not live: nothing at all
}

TEST_F(TeamControl, AQuotaPausedRunResumesOnlyThroughTheQuotaResumption) {
    // The fence that is closed and reopened below lives in this control row, so the row has to
    // exist first.
    ASSERT_TRUE(storage::ensure_team_run_control(db(), "run", team::now_ms()));
    teams->with_run("run", [&](team::RunRuntime& r) {
        // This assertion returns from the lambda only. If it failed, the test would be marked as
        // failed but would still go on.
        ASSERT_TRUE(close_team_admission_locked_inner(db(), "run", r, true));
    });
    sql("UPDATE team_runs SET status = 'quota_paused'");
    auto refused = set_team_paused(app, *teams, "run", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Team run run cannot resume automation while its cancellation is requested; resume it after the quota "
              "pause with the quota resumption");
    EXPECT_TRUE(board().paused);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind LIKE 'automation_%'"), "0");

    // Turns still counted from the closed epoch keep it closed.
    teams->with_run("run", [](team::RunRuntime& r) { r.control.active_roots.insert("w1"); });
    EXPECT_EQ(refusal(team_quota_resumed(app, *state, *teams, "run")),
              "Team cannot reopen its budget while turns from the closed epoch are active");
    teams->with_run("run", [](team::RunRuntime& r) { r.control.active_roots.clear(); });
    ASSERT_TRUE(team_quota_resumed(app, *state, *teams, "run"));
    EXPECT_EQ(scalar("SELECT admission_state FROM team_run_control"), "open");
    EXPECT_EQ(scalar("SELECT status FROM team_runs"), "running");
    EXPECT_FALSE(board().paused);
    EXPECT_EQ(board().runtime->phase, team::RuntimePhase::Planning);
    // The resumption lifts the pause itself but records only its own event, not
    // automation_resumed, so the history tells the two ways of resuming apart.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind LIKE 'automation_%'"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'quota_resumed'"), "1");
    // Open again: a second resumption is refused by the fence.
    auto again = team_quota_resumed(app, *state, *teams, "run");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("only a quota-paused closing fence may reopen"), std::string::npos) << again.error();
    // A run that is not live counts as success here, unlike in the other commands, which refuse
    // it.
    EXPECT_TRUE(team_quota_resumed(app, *state, *teams, "other"));
}

TEST_F(TeamControl, ATickNudgesASilentWorker) {
    assign("T1", "w1");
    auto& w1 = agent("w1");
    // An activity time of 0 makes the worker silent since the start of the clock, well past any
    // threshold, so only the pause can hold the nudge back.
    teams->with_run("run", [](team::RunRuntime& r) { r.coordinator.member_mut("w1")->last_activity_ms = 0; });
    ASSERT_TRUE(set_team_paused(app, *teams, "run", true));
    team_tick(app, *teams, "run");
    EXPECT_TRUE(w1.prompts().empty());
    ASSERT_TRUE(set_team_paused(app, *teams, "run", false));
    team_tick(app, *teams, "run");
    // The paused tick sent nothing, so this single prompt comes from after the pause was lifted. A
    // worker gets one nudge here, not one for each tick that passed.
    ASSERT_EQ(w1.prompts().size(), 1u);
    EXPECT_EQ(scalar("SELECT payload_json FROM team_events WHERE kind = 'nudge'"), R"({"task":"T1"})");
}

// ---- messages ---------------------------------------------------------------

TEST_F(TeamControl, MessagesAreEnvelopedNumberedAndRecordedAsAdmittedTurns) {
    // Message numbers run across the whole team and not per member: the lead gets 1 and w2 gets 2.
    // An empty text is still delivered, as an envelope with nothing after its line break.
    ASSERT_TRUE(storage::ensure_team_run_control(db(), "run", team::now_ms()));
    auto& lead = agent("lead");
    auto& w2 = agent("w2");
    ASSERT_TRUE(send_to_team_member(app, *state, *teams, "run", "lead", "status?"));
    ASSERT_TRUE(send_to_team_member(app, *state, *teams, "run", "w2", ""));
    EXPECT_EQ(lead.prompts(), std::vector<std::string>{"[team #1 from:user re:question]\nstatus?"});
    EXPECT_EQ(w2.prompts(), std::vector<std::string>{"[team #2 from:user re:question]\n"});
    // The events record that messages were sent but not what they said, hence the empty payload.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'user_message' AND payload_json = '{}'"), "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_turn_ledger WHERE turn_kind = 'user' AND status = 'active'"), "2");

    // A failed delivery gives its turn back and records nothing.
    auto& w1 = agent("w1");
    w1.refuse = "pipe closed";
    auto failed = send_to_team_member(app, *state, *teams, "run", "w1", "hi");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Send failed: pipe closed");
    // The turn is admitted before the delivery is tried, so a failure leaves a ledger row marked
    // dispatch_failed and not an active turn. That is why the same worker can be sent another
    // message at the end of the test.
    EXPECT_EQ(scalar("SELECT status FROM team_turn_ledger WHERE session_id = 'w1'"), "dispatch_failed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'user_message'"), "2");

    EXPECT_EQ(refusal(send_to_team_member(app, *state, *teams, "run", "stranger", "x")), "stranger is not a member of run");
    EXPECT_EQ(refusal(send_to_team_member(app, *state, *teams, "other", "lead", "x")), "unknown team run");
    // The failed message took its number: the next one is the fourth.
    w1.refuse.reset();
    ASSERT_TRUE(send_to_team_member(app, *state, *teams, "run", "w1", "again"));
    EXPECT_EQ(w1.prompts(), std::vector<std::string>{"[team #4 from:user re:question]\nagain"});
}

// ---- native multi-agent policy and ownership mode ---------------------------

TEST_F(TeamControl, LiftingTheWorkerRestrictionIsRefusedOutright) {
    // The run named here does not exist, yet the answer is the policy refusal, so the request is
    // turned down before any run is looked up.
    auto refused = set_team_worker_agent_restriction(app, *state, *teams, "nowhere", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Team Runtime v2 keeps native agents disabled for workers so \xC3\x97N remains a global model-turn cap. "
              "Complete the Team before enabling native Multi-Agent.");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events"), "0");
}

TEST_F(TeamControl, TheRestrictionSwitchesEveryLiveWorkerOffAndIsRecorded) {
    for (auto id : {"lead", "w1", "w2"}) agent(id).codex_settings = true;
    // Marks w1 as switched on beforehand, so the check further down can show that the restriction
    // clears its entry.
    state->codex_multi_agent.lock()->insert_or_assign("w1", true);
    ASSERT_TRUE(set_team_worker_agent_restriction(app, *state, *teams, "run", true));
    auto handles = state->process_handles.lock();
    auto settings = [&](char const* id) { return static_cast<MemberAgent&>(*handles->at(id)).settings(); };
    // The restriction concerns workers only, so the lead's process is sent nothing, although it
    // could take the setting.
    EXPECT_TRUE(settings("lead").empty());
    EXPECT_EQ(settings("w1"), std::vector<std::string>{"multi:off"});
    EXPECT_EQ(settings("w2"), std::vector<std::string>{"multi:off"});
    // Released by hand because the guard would otherwise hold the map until the end of the test.
    handles.unlock();
    EXPECT_FALSE(state->codex_multi_agent.lock()->contains("w1"));
    EXPECT_TRUE(stored_config().restrict_workers_to_single_agent);
    auto events = shell->events("team:event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["kind"], "worker_agent_restriction_changed");
    // The payload is a JSON text inside the event and not a nested object, so it is compared as a
    // string. No actor is given, as the change belongs to no single member.
    EXPECT_EQ(events[0].payload["payload"], R"({"restricted":true})");
    EXPECT_TRUE(events[0].payload["actorSessionId"].is_null());
}

TEST_F(TeamControl, AMemberThatCannotSwitchRollsTheSwitchedOnesBackInReverse) {
    // Board order: lead, w1, w2. w2 is not a Codex agent.
    auto& lead = agent("lead");
    auto& w1 = agent("w1");
    agent("w2");
    // The lead and w1 can take the setting and w2 cannot, so the failure comes after two members
    // have already been switched.
    lead.codex_settings = w1.codex_settings = true;
    auto failed = set_team_native_multi_agent(app, *state, *teams, "run", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Team native multi-agent update failed: Team member w2 cannot update native multi-agent mode");
    // Even a request to enable the setting sends off to each member. Neither had an entry in the
    // shared map, so the rollback restores off as well, and the two equal entries are the switch
    // and its undoing.
    EXPECT_EQ(lead.settings(), (std::vector<std::string>{"multi:off", "multi:off"}));
    EXPECT_EQ(w1.settings(), (std::vector<std::string>{"multi:off", "multi:off"}));
    EXPECT_TRUE(stored_config().native_multi_agent_enabled);  // unchanged default
    EXPECT_EQ(scalar("SELECT config_json FROM team_runs"), "{}");

    // A switched member whose process has gone is named in the rollback.
    state->process_handles.lock()->erase("w2");
    // The second list holds the states to return to. The lead is switched off and then restored to
    // the on given there. w1 is switched on but is not in that list, so the rollback falls back to
    // off.
    auto vanished = apply_team_multi_agent_states(*state, {{"lead", false}, {"w1", true}, {"w2", false}},
                                                  {{"lead", true}});
    ASSERT_FALSE(vanished);
    EXPECT_EQ(vanished.error(), "Team native multi-agent update failed: no live process for Team member w2");
    EXPECT_EQ(lead.settings().back(), "multi:on");
    EXPECT_EQ(w1.settings().back(), "multi:off");
}

TEST_F(TeamControl, TheNativeSettingIsStoredWithEveryMemberOff) {
    for (auto id : {"lead", "w1", "w2"}) agent(id).codex_settings = true;
    state->codex_multi_agent.lock()->insert_or_assign("lead", true);
    ASSERT_TRUE(set_team_native_multi_agent(app, *state, *teams, "run", false));
    EXPECT_FALSE(stored_config().native_multi_agent_enabled);
    // No members are left in the map: the entry put in for the lead is removed as well, so the
    // run's setting reaches the lead and not just the workers.
    EXPECT_TRUE(state->codex_multi_agent.lock()->empty());
    EXPECT_EQ(scalar("SELECT actor_session_id FROM team_events WHERE kind = 'native_multi_agent_changed'"), "lead");
    EXPECT_EQ(scalar("SELECT payload_json FROM team_events WHERE kind = 'native_multi_agent_changed'"),
              R"({"enabled":false})");
    EXPECT_EQ(refusal(set_team_native_multi_agent(app, *state, *teams, "missing", true)), "unknown team run missing");
    // A run that is stored but not live passes the storage lookup and fails at the live one, which
    // gives a different message from the one for an unknown run.
    store_run("stored-only");
    EXPECT_EQ(refusal(set_team_native_multi_agent(app, *state, *teams, "stored-only", true)), "unknown live team run");
}

TEST_F(TeamControl, TheOwnershipModeChangesOnlyWithEveryMemberIdle) {
    for (auto id : {"lead", "w1", "w2"}) agent(id).codex_settings = true;
    // The mode must match exactly: capitals, a leading space and an empty text are all refused
    // rather than tidied up.
    for (auto bad : {"Strict", " strict", ""})
        EXPECT_EQ(refusal(set_team_mode(app, *state, *teams, "run", bad)), fmt::format("unknown ownership mode {}", bad));

    set_status("w2", team::MemberStatus::Working);
    EXPECT_EQ(refusal(set_team_mode(app, *state, *teams, "run", "advisory")),
              "Two is still working; Team checkpoints require every member idle");
    set_status("w2", team::MemberStatus::Idle);
    {
        auto handles = state->process_handles.lock();
        // The board says Idle but the process says otherwise, which exercises the second check on
        // its own. The lock is held only inside this block, because the command that follows has
        // to reach the handles too.
        static_cast<MemberAgent&>(*handles->at("w1")).idle = false;
    }
    EXPECT_EQ(refusal(set_team_mode(app, *state, *teams, "run", "advisory")), "One still has an active turn");
    {
        auto handles = state->process_handles.lock();
        static_cast<MemberAgent&>(*handles->at("w1")).idle = true;
    }
    EXPECT_EQ(scalar("SELECT mode FROM team_runs"), "strict");

    ASSERT_TRUE(set_team_mode(app, *state, *teams, "run", "advisory"));
    EXPECT_EQ(scalar("SELECT mode FROM team_runs"), "advisory");
    EXPECT_FALSE(board().strict);
    auto handles = state->process_handles.lock();
    EXPECT_TRUE(static_cast<MemberAgent&>(*handles->at("lead")).settings().empty());
    // A single entry shows that the two refused attempts above sent nothing to the workers'
    // processes. The lead gets no policy at all, since ownership rules are applied to workers
    // only.
    EXPECT_EQ(static_cast<MemberAgent&>(*handles->at("w2")).settings(), std::vector<std::string>{"policy:read-only"});
    handles.unlock();
    ASSERT_FALSE(shell->events("team:state").empty());
    EXPECT_EQ(shell->events("team:state").back().payload["mode"], "advisory");
}

TEST_F(TeamControl, AWorkerThatCannotTakeThePolicyIsSetBackWithTheOthers) {
    auto& w1 = agent("w1");
    auto& w2 = agent("w2");
    // The lead is left without Codex settings on purpose: a mode change does not touch its
    // process, so this cannot be what fails.
    agent("lead");
    w1.codex_settings = w2.codex_settings = true;
    // The refusal stays in force for the rollback as well, so w2 fails twice, and the error
    // carries both the original failure and the one met while setting it back.
    w2.refuse_settings = "busy";
    auto failed = set_team_mode(app, *state, *teams, "run", "advisory");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Team ownership-policy update failed: Send failed: busy; process rollback failed for w2: Send failed: busy");
    // w1 took the policy before w2 failed and was then set back, hence two entries, which are
    // equal because the workers' policy is the same in both modes.
    EXPECT_EQ(w1.settings(), (std::vector<std::string>{"policy:read-only", "policy:read-only"}));
    EXPECT_EQ(scalar("SELECT mode FROM team_runs"), "strict");
    EXPECT_TRUE(board().strict);
    // No board is announced for a change that was undone, so listeners do not see a mode that
    // never took effect.
    EXPECT_TRUE(shell->events("team:state").empty());
}

}  // namespace
}  // namespace ravel::team_effects::test
