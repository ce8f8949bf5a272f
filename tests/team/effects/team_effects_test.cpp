/*
 * Runs the Team effects layer against a real database, with a shell double that records what would
 * reach the front end. Many tests store a run's rows with store_run, make it live with go_live,
 * and then either pass a DriveEffects to apply_effects or post provider events on the bus.
 * apply_effects has done its work when it returns, so its tests check results at once. Bus events
 * are handled on the pool, so the listener tests poll with `eventually` before they read rows,
 * pushed events or registry state. The last test calls the event and configuration readers
 * directly, without a fixture.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "storage/team_control.h"
#include "storage/team_events.h"
#include "storage/team_turns.h"
#include "support/sync.h"
#include "team/effects/team_effects.h"
#include "team/effects/team_listeners.h"
#include "team/effects/team_prompt_guards.h"
#include "team/effects/team_services.h"
#include "support/git_repo.h"
#include "team/effects/team_effects_fixture.h"

namespace ravel::team_effects::test {
namespace {

using ravel::test::eventually;

// Builds a lead's reply with the task array inside a fenced team-plan block. The doubled braces
// are fmt escapes: "[]" comes out as {"tasks":[]} between the fences.
std::string plan_reply(std::string_view tasks) {
    return fmt::format("Plan:\n```team-plan\n{{\"tasks\":{}}}\n```\n", tasks);
}

struct ApplyEffects : TeamEffectsFixture {};

// Default effects carry no operations, injections or change mark, so neither the front end nor the
// journal may see anything, even though the run is live.
TEST_F(ApplyEffects, NothingToDoTouchesNothing) {
    store_run();
    go_live();
    apply_effects(app, "run", team::DriveEffects{});
    EXPECT_TRUE(shell->events().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events"), "0");
}

TEST_F(ApplyEffects, OnlyChangedPushesOneStateAndEventsKeepTheirOrderAndTime) {
    store_run();
    go_live();
    // The change mark alone, with no row operation or prompt, is enough for one push of the board.
    team::DriveEffects changed;
    changed.changed = true;
    apply_effects(app, "run", changed);
    EXPECT_EQ(event_kinds(), (std::vector<std::string>{"state"}));

    team::DriveEffects two;
    // The missing actor must reach the front end as an explicit JSON null, not as an absent key.
    // The second event names w1 to cover the other case.
    two.db_ops.emplace_back(team::InsertEvent{R"({"task":"t1"})", std::nullopt, "first"});
    two.db_ops.emplace_back(team::InsertEvent{R"({"n":2})", "w1", "second"});
    // A failing row write still reaches the front end.
    two.db_ops.emplace_back(team::UpdateRunStatus{"running"});
    apply_effects(app, "run", two);
    auto events = shell->events("team:event");
    ASSERT_EQ(events.size(), 2u);
    // Compares the whole dump, which also fixes the order of the keys. The payload travels as a
    // string holding JSON, hence the escaped quotes. The time stamp cannot be predicted, so it is
    // taken from the event itself.
    EXPECT_EQ(events[0].payload.dump(),
              fmt::format(R"({{"runId":"run","ts":{},"kind":"first","actorSessionId":null,"payload":"{{\"task\":\"t1\"}}"}})",
                          events[0].payload["ts"].get<std::int64_t>()));
    EXPECT_EQ(events[1].payload["actorSessionId"], "w1");
    // Events applied in one call share one time stamp, so their order has to come from their
    // position and not from `ts`.
    EXPECT_EQ(events[0].payload["ts"], events[1].payload["ts"]);
    auto rows = storage::list_team_events(db(), "run");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // Equal time stamps must not lead to equal row ids.
    EXPECT_NE((*rows)[0].id, (*rows)[1].id);
    for (auto const& row : *rows) EXPECT_TRUE(row.id.starts_with("te-")) << row.id;
    // Nothing is pushed for a run that is no longer live.
    teams->remove_run("run");
    auto before = shell->events().size();
    // The same effects pushed a state at the top of this test, so the missing runtime is what
    // keeps the count unchanged here.
    apply_effects(app, "run", changed);
    EXPECT_EQ(shell->events().size(), before);
}

// A prompt can fail because the member has no process or because the run's port cannot deliver.
// Both must report the reason, count one delivery failure and leave w2 without an active turn.
TEST_F(ApplyEffects, UndeliverablePromptsFailWithTheirReasonAndGiveTheTurnBack) {
    struct Case {
        char const* name;
        team::MessagingPortKind port;
        bool live_process;
        std::string error;
        std::string port_name;
    };
    store_run();
    for (auto const& c : {Case{"no process", team::MessagingPortKind::InjectedTurns, false,
                               "no live process for session w2", "injected_turns"},
                          Case{"mcp bus", team::MessagingPortKind::McpBus, true,
                               "Team MCP bus is reserved but not configured; use injected_turns", "mcp_bus"}}) {
        SCOPED_TRACE(c.name);
        go_live("run", c.port);
        // The bus case gets a working agent, so its failure can only come from the port and not
        // from a missing process.
        if (c.live_process) agent("w2");
        // The shell's record grows over both rounds. Events already there are counted first and
        // cut off below, so each round judges its own single failure.
        auto const seen = shell->events("team:event").size();
        team::DriveEffects effects;
        effects.injections.push_back(team::Injection{"w2", "[team #1 from:harness re:nudge]\nstatus?", "nudge"});
        apply_effects(app, "run", effects);
        auto failed = shell->events("team:event");
        failed.erase(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(seen));
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].payload["kind"], "injection_failed");
        Json payload = Json::parse(failed[0].payload["payload"].get<std::string>());
        EXPECT_EQ(payload["error"], c.error);
        EXPECT_EQ(payload["port"], c.port_name);
        // The size reported is that of the whole prompt, header line included.
        EXPECT_EQ(payload["bytes"], effects.injections[0].text.size());
        auto snapshot = teams->snapshot("run");
        ASSERT_TRUE(snapshot);
        // It is 1 in both rounds because go_live replaced the runtime, and its counters with it.
        EXPECT_EQ(snapshot->injection.delivery_failures, 1u);
        // The admitted turn was given back: its ledger row failed to dispatch.
        if (c.port == team::MessagingPortKind::InjectedTurns)
            EXPECT_EQ(scalar("SELECT status FROM team_turn_ledger WHERE session_id = 'w2'"), "dispatch_failed");
        // Starts as true, so the check also fails if with_run never calls the lambda.
        bool active = true;
        teams->with_run("run", [&](team::RunRuntime& r) { active = r.control.active_roots.contains("w2"); });
        EXPECT_FALSE(active);
    }
}

// No agent is registered for the lead, so the digest cannot be delivered. Of its four lines after
// the header, "Decide: next" is dropped, while "w1 finished A", the blank line and "w2 is idle" go
// back to the queue in their old order. The header is not queued either.
TEST_F(ApplyEffects, AFailedDigestRequeuesItsLinesButNotTheDecisions) {
    store_run();
    go_live();
    team::DriveEffects effects;
    effects.injections.push_back(
        team::Injection{"lead", "[team #1 from:harness re:digest]\nw1 finished A\n\nDecide: next\nw2 is idle", "digest"});
    apply_effects(app, "run", effects);
    std::vector<std::string> queued;
    teams->with_run("run", [&](team::RunRuntime& r) { queued = r.pending_digest; });
    EXPECT_EQ(queued, (std::vector<std::string>{"w1 finished A", "", "w2 is idle"}));
}

TEST_F(ApplyEffects, AFailedVerificationCompletionPausesTheRunAndIsJournaledOnly) {
    store_run();
    go_live();
    team::DriveEffects effects;
    // No verification was stored under this key, so there is nothing to complete and the write
    // fails.
    effects.db_ops.emplace_back(team::CompleteVerification{"sha256:none", "{}", "pass", 0});
    apply_effects(app, "run", effects);
    // The failure goes into the journal table but not to the front end as an event. The run is
    // stopped in memory as well: the snapshot below is paused and in the Failed phase.
    EXPECT_TRUE(shell->events("team:event").empty());
    EXPECT_EQ(scalar("SELECT kind FROM team_events"), "verification_persistence_failed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_verification_cache"), "0");
    auto snapshot = teams->snapshot("run");
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->paused);
    EXPECT_EQ(snapshot->runtime->phase, team::RuntimePhase::Failed);
}

struct PromptGuards : TeamEffectsFixture {};

TEST_F(PromptGuards, TakeEachSessionOnceInOrderAndReleaseAllOnATimeOut) {
    // "b" is asked for twice but gives one guard, so the three names yield two guards and the call
    // does not end up waiting for itself.
    auto guards = acquire_team_prompt_guards(*state, {"b", "a", "b"});
    ASSERT_TRUE(guards);
    EXPECT_EQ(guards->size(), 2u);
    EXPECT_TRUE(state->session_message_locks.get("a")->is_locked());
    // Dropping the guards releases both sessions. Without this the second half would find "a" and
    // "b" locked by the test itself.
    guards->clear();

    auto held = HandoffMutex::lock_owned(state->session_message_locks.get("c"));
    // "c" is held by the test, so the call must give up after 50 ms and name that session.
    // Whatever it had taken of "a" and "b" by then must be free again, since a partial set left
    // behind would block those sessions' prompts.
    auto refused = acquire_team_prompt_guards(*state, {"c", "a", "b"}, std::chrono::milliseconds(50));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Timed out waiting for Team prompt lock for c");
    EXPECT_FALSE(state->session_message_locks.get("a")->is_locked());
    EXPECT_FALSE(state->session_message_locks.get("b")->is_locked());
}

struct Registry : TeamEffectsFixture {};

TEST_F(Registry, AResourceLockWithoutBudgetFailsAtOnceAndCountsTheTimeOut) {
    store_run("run", "{}", team::now_ms() + 3'600'000);  // no wall-clock time yet: no budget
    // The lock is free, so it is granted even without a time budget. `held` has to stay in scope,
    // because it is what the second request runs into.
    auto held = teams->lock_team_resource(db(), "run", "git:/w", std::chrono::seconds(60));
    ASSERT_TRUE(held) << held.error();
    // The request allows 60 seconds, but a run that starts an hour in the future has no elapsed
    // time to draw a wait from. It is refused without waiting.
    auto refused = teams->lock_team_resource(db(), "run", "git:/w", std::chrono::seconds(60));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Timed out waiting for Team resource `git:/w`");
    // One lock granted, one timed out, and 0 ms spent waiting.
    EXPECT_EQ(scalar("SELECT lock_acquisitions || '/' || lock_timeouts || '/' || lock_wait_ms FROM team_runtime_metrics"),
              "1/1/0");
    // "nope" has no stored run, so the call fails while reading the run's metrics, before the
    // question of waiting arises.
    auto unknown = teams->lock_team_resource(db(), "nope", "git:/x", std::chrono::seconds(1));
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("Read Team metric epoch failed"), std::string::npos) << unknown.error();
}

TEST_F(Registry, GuardsOutliveTheRunAndItsLocksAreMadeAfresh) {
    store_run();
    go_live();
    // Both guards are still held when the run is removed, so the mutexes behind them must live on
    // until the guards let go.
    auto config = teams->lock_config_mutation("run");
    auto dispatch = teams->lock_turn_dispatch("run");
    teams->remove_run("run");
    EXPECT_FALSE(teams->snapshot("run"));
    // Were this still the mutex that `config` holds, the test would block on this line. Getting
    // past it shows that the lock was made anew.
    auto fresh = teams->lock_config_mutation("run");
    EXPECT_TRUE(fresh.owns_lock());
    // Unlocking after the run is gone must still reach a living mutex. The guards are released in
    // the reverse of the order they were taken.
    dispatch.unlock();
    config.unlock();
    auto again = teams->lock_turn_dispatch("run");
    EXPECT_TRUE(again.owns_lock());
}

TEST_F(Registry, RefreshesFillTheSnapshotAndBoundTheRunByItsEvidence) {
    store_run();
    // The run's rows exist at this point but its runtime does not, and the refresh needs the live
    // controller to put its result in.
    EXPECT_EQ(teams->refresh_economics(db(), "run").error(), "Team run run has no live economic controller");
    go_live();
    auto before = teams->snapshot("run");
    ASSERT_TRUE(before && before->runtime);
    // Going live does not compute the figures: they stay at zero until the first refresh.
    EXPECT_EQ(before->runtime->observability.wall_clock_ms, 0u);
    auto figures = teams->refresh_observability(db(), "run");
    ASSERT_TRUE(figures) << figures.error();
    // store_run dates the run an hour back, so at least 3,600,000 ms must have passed. The
    // returned figure and the one in the snapshot have to agree.
    EXPECT_GE(figures->wall_clock_ms, 3'600'000u);
    EXPECT_EQ(teams->snapshot("run")->runtime->observability.wall_clock_ms, figures->wall_clock_ms);

    // Without a plan the gate allows at most 3x: min(3, requested 3, cap 5).
    teams->with_run("run", [](team::RunRuntime& r) { r.control.configure_limits(5, 5); });
    auto economics = teams->refresh_economics(db(), "run");
    ASSERT_TRUE(economics) << economics.error();
    EXPECT_EQ(economics->evidence_state, team::EconomicEvidenceState::NoPlan);
    // Starts at 0, so the 3 expected below must have been read from the run's control.
    std::uint64_t limit = 0;
    teams->with_run("run", [&](team::RunRuntime& r) { limit = r.control.evidence_limit; });
    EXPECT_EQ(limit, 3u);
}

TEST_F(Registry, AdmissionNamesWhyATurnCannotStart) {
    store_run();
    // Stored in a run that is not live.
    auto refused = teams->admit_member_turn(db(), "w1", "user");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Session w1 belongs to Team run run but has no live admission binding");
    // Not a Team member at all.
    sql("INSERT INTO sessions (id, name, project_path, status, created_at, agent_id) VALUES ('solo', 'n', '/p', "
        "'connected', '2026-01-01T00:00:00Z', 'codex');");
    // The result has two levels. An error means the turn is refused, while success with an empty
    // optional means that the session needs no Team admission and may go ahead.
    auto none = teams->admit_member_turn(db(), "solo", "user");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    go_live();
    teams->record_member("run", "w1", {}, {});
    auto admitted = teams->admit_member_turn(db(), "w1", "assignment");
    ASSERT_TRUE(admitted) << admitted.error();
    ASSERT_TRUE(*admitted);
    EXPECT_TRUE((*admitted)->turn_id.starts_with("tt-"));
    // w1 has no task on the board, so its turn is booked under "worker-control" in place of a task
    // id.
    EXPECT_EQ(scalar("SELECT task_id || '/' || turn_kind || '/' || status FROM team_turn_ledger"),
              "worker-control/assignment/active");
    // Giving the admission back closes its row as dispatch_failed and frees w1's slot, which is
    // why the next admission succeeds.
    ASSERT_TRUE(teams->release_member_turn_reservation(db(), **admitted, "w1"));
    EXPECT_EQ(scalar("SELECT status FROM team_turn_ledger"), "dispatch_failed");
    // Giving an admission back whose row is no longer the member's open one
    // leaves the slot taken.
    auto again = teams->admit_member_turn(db(), "w1", "assignment");
    ASSERT_TRUE(again && *again);
    // `admitted` was already given back, and the open row now belongs to `again`. The error names
    // the old turn id, and the slot stays with the newer turn.
    auto stale = teams->release_member_turn_reservation(db(), **admitted, "w1");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Team dispatch rollback lost attribution row " + (*admitted)->turn_id);
    bool held = false;
    teams->with_run("run", [&](team::RunRuntime& r) { held = r.control.active_roots.contains("w1"); });
    EXPECT_TRUE(held);

    // Admission is closed in the database alone, without telling the registry. The refusal that
    // follows shows that the stored state is consulted. It is also the reason reported, although
    // w1 still holds its slot from `again`.
    ASSERT_TRUE(storage::close_team_admission_inner(db(), "run", "[]", team::now_ms(), false));
    auto closed = teams->admit_member_turn(db(), "w1", "assignment");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Team run run admission is closing; no new model turn may start");
}

struct Listeners : TeamEffectsFixture {
    // A clean checkout at the run's checkpoint, so a planned wave is admitted.
    void store_run_on_a_checkout() {
        ravel::test::GitRepo repo(dir / "repo");
        repo.write("README.md", "hello\n");
        std::string const head = repo.commit_all("base");
        // The workspace must be set before store_run, which copies it into the run's row. The
        // canonical form removes symbolic links, which temporary directories may contain.
        workspace = std::filesystem::canonical(repo.path()).string();
        store_run("run", fmt::format(R"({{"checkpointSha":"{}"}})", head));
    }
    void attach_all() {
        // Subscribes the run's three members to the bus. The tests here do this after go_live, and
        // an agent may still be registered later.
        for (auto id : {"lead", "w1", "w2"}) attach_member(*teams, app, "run", id);
    }
};

TEST_F(Listeners, ALeadPlanBecomesAssignmentsDeliveredToTheWorkers) {
    store_run_on_a_checkout();
    go_live();
    auto& lead = agent("lead");
    auto& w1 = agent("w1");
    auto& w2 = agent("w2");
    attach_all();
    // The lead's own turn was admitted when its prompt went out.
    auto turn = teams->admit_member_turn(db(), "lead", "user");
    ASSERT_TRUE(turn && *turn) << (turn ? "none" : turn.error());

    bus->notify("codex-chat-lead",
                Json{{"type", "text_complete"},
                     {"full_text", plan_reply(R"([{"id":"A","files":["a/**"]},{"id":"B","files":["b/**"]}])")}});
    // Handling happens on the pool, so the test waits until the plan text is stored before it ends
    // the turn. The end of the turn is what turns that text into assignments.
    ASSERT_TRUE(eventually([&] {
        bool seen = false;
        teams->with_run("run", [&](team::RunRuntime& r) { seen = r.last_text.contains("lead"); });
        return seen;
    }));
    lead.idle = true;
    bus->notify("codex-chat-lead",
                Json{{"type", "turn_complete"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});

    ASSERT_TRUE(eventually([&] { return !w1.prompts().empty() && !w2.prompts().empty(); }));
    EXPECT_NE(w1.prompts()[0].find("re:assignment"), std::string::npos) << w1.prompts()[0];
    // The lead's ledger row is closed with the usage of the final event, 10 input tokens.
    EXPECT_EQ(scalar("SELECT status || '/' || input_tokens FROM team_turn_ledger WHERE session_id = 'lead'"),
              "completed/10");
    // The prompt reaches the agent before the bookkeeping around it is certain to be visible, so
    // the ledger rows and the journal are polled separately.
    ASSERT_TRUE(eventually([&] {
        return scalar("SELECT COUNT(*) FROM team_turn_ledger WHERE turn_kind = 'assignment' AND status = 'active'") ==
               "2";
    }));
    ASSERT_TRUE(eventually([&] {
        return scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'injection_delivered'") == "2";
    }));
    // The subquery sorts by task id, but both values are the same, so the check shows that two
    // tasks exist and that each is assigned.
    EXPECT_EQ(scalar("SELECT group_concat(status) FROM (SELECT status FROM team_tasks ORDER BY id)"),
              "assigned,assigned");
    // The deliveries are announced before the board that follows them.
    EXPECT_TRUE(eventually([&] {
        // Looks for a board push somewhere after the first delivery. An earlier push does not
        // count, because the search starts at that delivery.
        auto kinds = event_kinds();
        auto delivered = std::find(kinds.begin(), kinds.end(), "injection_delivered");
        return delivered != kinds.end() && std::find(delivered, kinds.end(), "state") != kinds.end();
    }));
}

TEST_F(Listeners, StreamingWithoutAnAdmittedTurnFencesTheRunAndCancelsTheTurn) {
    store_run();
    go_live();
    auto& w1 = agent("w1");
    // The event has to find a member in mid-turn. An idle one is treated as sending a late delta,
    // as w2 shows further down.
    w1.idle = false;
    attach_all();
    bus->notify("codex-chat-w1", Json{{"type", "thinking_delta"}});
    // Once the run's row is interrupted, the closed admission and the single cancellation are
    // checked without polling. The pushed event is waited for on its own.
    ASSERT_TRUE(eventually([&] { return scalar("SELECT status FROM team_runs") == "interrupted"; }));
    EXPECT_EQ(scalar("SELECT admission_state FROM team_run_control"), "closing");
    EXPECT_EQ(w1.cancels.load(), 1);
    ASSERT_TRUE(eventually([&] { return !shell->events("team:event").empty(); }));
    Json payload = Json::parse(shell->events("team:event")[0].payload["payload"].get<std::string>());
    EXPECT_EQ(payload["violation"], "unadmitted_root_turn");

    // An idle member's late delta changes nothing; unknown types are ignored.
    auto& w2 = agent("w2");
    bus->notify("codex-chat-w2", Json{{"type", "text_delta"}});
    bus->notify("codex-chat-w2", Json{{"type", "tool_use_start"}});
    // That nothing happens cannot be polled for. Shutting the pool down first means that no
    // handler is left to cancel w2 after the check.
    pool.shutdown();
    EXPECT_EQ(w2.cancels.load(), 0);
}

TEST_F(Listeners, AnEditOutsideTheClaimsOfAnAdmittedWorkerIsStruckWithoutAFence) {
    store_run();
    go_live();
    auto& w1 = agent("w1");
    w1.idle = false;
    attach_all();
    teams->with_run("run", [&](team::RunRuntime& r) {
        std::vector<std::string> const globs{"src/**"};
        r.coordinator.claims.add_claims("A", "w1", globs);
    });
    // The admitted turn separates this from the fencing case: the member may work, it just wrote
    // in the wrong place.
    auto turn = teams->admit_member_turn(db(), "w1", "assignment");
    ASSERT_TRUE(turn && *turn);
    // The path begins inside the claim as plain text, but resolves outside it:
    // /nonexistent/workspace/src/../../escape.txt is /nonexistent/escape.txt. A prefix comparison
    // without resolving ".." would let it pass.
    bus->notify("codex-activity-w1", Json{{"type", "tool_use_start"},
                                          {"tool_name", "Write"},
                                          {"tool_input", {{"file_path", workspace + "/src/../../escape.txt"}}}});
    // The pushed board is the sign that the edit was handled. After it, admission must still be
    // open and the worker not cancelled.
    ASSERT_TRUE(eventually([&] { return !shell->events("team:state").empty(); }));
    EXPECT_EQ(scalar("SELECT admission_state FROM team_run_control"), "open");
    EXPECT_EQ(w1.cancels.load(), 0);
}

TEST_F(Listeners, QuotaExhaustionClosesAdmissionWithTheStoredFence) {
    store_run();
    go_live();
    attach_all();
    // No agent is registered in this test, so closing admission must work without a live process.
    bus->notify("codex-chat-w1", Json{{"type", "quota_exhausted"}});
    ASSERT_TRUE(eventually([&] {
        return scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'budget_admission_closed'") == "1";
    }));
    // This is the run's first fence, so its epoch is 1, and no turn was admitted, so the list is
    // empty.
    EXPECT_EQ(scalar("SELECT payload_json FROM team_events WHERE kind = 'budget_admission_closed'"),
              R"({"cancellationEpoch":1,"activeTurns":[]})");
    // Quota exhaustion has a status of its own, while the safety violations in the neighbouring
    // tests leave the run "interrupted". Admission is closing in both cases.
    EXPECT_EQ(scalar("SELECT status FROM team_runs"), "quota_paused");
    EXPECT_EQ(scalar("SELECT admission_state FROM team_run_control"), "closing");
    // Nothing new may start under the closed fence.
    auto refused = teams->admit_member_turn(db(), "w2", "assignment");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Team run run admission is closing; no new model turn may start");
}

// A child that the member started without the ledger's knowledge fences the run whether the member
// is busy or idle. What differs is the child itself: under a busy member it is recorded as active
// and counted, under an idle one it is recorded as interrupted and not counted.
TEST_F(Listeners, ANativeChildTheLedgerDidNotKnowFencesTheRun) {
    struct Case {
        char const* name;
        bool idle;
        std::string child_status;  // of the child's ledger row afterwards
        bool counted;
    };
    for (auto const& c : {Case{"working member", false, "active", true}, Case{"idle member", true, "interrupted", false}}) {
        SCOPED_TRACE(c.name);
        std::string const run = c.idle ? "run-idle" : "run-busy";
        // Clears the previous round's rows, members before the runs they belong to. The queries
        // below read team_runs without a filter, so an older run could answer in place of the new
        // one.
        sql("DELETE FROM team_members; DELETE FROM team_runs;");
        store_run(run);
        go_live(run);
        ASSERT_TRUE(storage::ensure_team_run_control(db(), run, team::now_ms()));
        // A new agent replaces the one from the previous round, so its count starts at zero again.
        auto& w1 = agent("w1");
        w1.idle = c.idle;
        attach_member(*teams, app, run, "w1");
        auto const cancels = w1.cancels.load();
        bus->notify("codex-activity-w1",
                    Json{{"type", "subagent_started"}, {"tool_use_id", "child-1"}, {"model", "m"}});
        ASSERT_TRUE(eventually([&] { return scalar("SELECT status FROM team_runs") == "interrupted"; }));
        EXPECT_EQ(scalar("SELECT status FROM team_turn_ledger WHERE provider_turn_id = 'child-1'"), c.child_status);
        bool counted = false;
        teams->with_run(run, [&](team::RunRuntime& r) {
            counted = r.control.active_native_children.contains({"w1", "child-1"});
        });
        EXPECT_EQ(counted, c.counted);
        // One cancellation is expected in both rounds, even for the idle member. It runs as
        // detached work, so it is polled for.
        ASSERT_TRUE(eventually([&] { return w1.cancels.load() == cancels + 1; }));
        EXPECT_TRUE(eventually([&] {
            return scalar("SELECT json_extract(payload_json, '$.violation') FROM team_events WHERE kind = "
                          "'runtime_safety_violation'") == "unexpected_native_child";
        }));
        // w1 is the one member attached here, so detaching it must leave the bus empty. A listener
        // left behind would also handle the next round's event.
        teams->detach_member("w1");
        EXPECT_EQ(bus->size(), 0u);
        // The next round queries these tables without naming a run, except for the child's row, so
        // leftovers would satisfy its checks too early.
        sql("DELETE FROM team_events; DELETE FROM team_turn_ledger; DELETE FROM team_run_control;");
    }
}

TEST_F(Listeners, AnUndeliveredAssignmentIsRolledBackAfterTheBoardIsShown) {
    store_run();
    go_live();
    teams->with_run("run", [](team::RunRuntime& r) {
        // The assignment is recorded on both sides, as the task's owner and as the member's
        // current task, as it would stand after the lead's plan was taken up.
        r.coordinator.restore_task("A", "A", "", {"src/**"}, {}, 0, team::TaskStatus::Assigned, "w2", std::nullopt, 1);
        r.coordinator.member_mut("w2")->current_task = "A";
        r.coordinator.set_member_status("w2", team::MemberStatus::Working);
    });
    team::DriveEffects effects;
    // w2 has no agent, so this prompt cannot be delivered and the assignment has to be undone.
    effects.injections.push_back(team::Injection{"w2", "[team #1 from:harness re:assignment]\nDo A", "assignment"});
    apply_effects(app, "run", effects);
    auto kinds = event_kinds();
    auto rolled = std::find(kinds.begin(), kinds.end(), "assignment_delivery_rolled_back");
    ASSERT_NE(rolled, kinds.end());
    // Needed before the step back below: with the rollback in first place, `rolled - 1` would
    // point before the list.
    ASSERT_NE(rolled, kinds.begin());
    EXPECT_EQ(*(rolled - 1), "state");
    EXPECT_EQ(kinds.front(), "injection_failed");
    bool back = false;
    teams->with_run("run", [&](team::RunRuntime& r) { back = r.coordinator.task("A")->status == team::TaskStatus::Todo; });
    EXPECT_TRUE(back);
}

TEST_F(Listeners, OneMembersEventsAreHandledInTheOrderTheyArrived) {
    // Each event is handled on the pool; a member's later event must not
    // overtake an earlier one that waits (a turn's text would otherwise be
    // read after the turn's end was driven). Here the earlier handler waits
    // for the run's turn-dispatch lock, which the test holds.
    store_run();
    go_live();
    agent("lead");
    attach_all();
    // Gives an empty string while no text is stored for the lead, which is the state the check
    // under the lock expects.
    auto seen = [&] {
        std::string text;
        teams->with_run("run", [&](team::RunRuntime& r) {
            if (auto it = r.last_text.find("lead"); it != r.last_text.end()) text = it->second;
        });
        return text;
    };
    {
        auto dispatch = teams->lock_turn_dispatch("run");
        bus->notify("codex-chat-lead", Json{{"type", "text_delta"}, {"text", "th"}});
        bus->notify("codex-chat-lead", Json{{"type", "text_complete"}, {"full_text", "the reply"}});
        // A fixed pause gives the second handler time to overtake, if it could. There is no
        // condition to wait for, since the correct outcome is that nothing changes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(seen(), "") << "a later event was handled before an earlier one";
    }
    // The dispatch lock went away with the block above, so both handlers can now run in turn and
    // the complete text ends up stored.
    EXPECT_TRUE(eventually([&] { return seen() == "the reply"; })) << seen();
}

TEST_F(Listeners, AccountWindowsAndCreditsAreTakenAsReported) {
    store_run();
    go_live();
    attach_all();
    // The utilization is a fraction and is stored as a percentage, 0.42 becoming 42.0. The event
    // does not say which window it means, so the key is filled with placeholders. The balance of
    // -5 is negative and is not kept, which leaves the credits unset.
    bus->notify("codex-chat-w1", Json{{"type", "rate_limit_warning"}, {"utilization", 0.42}, {"credits_balance", -5}});
    ASSERT_TRUE(eventually([&] { return !shell->events("team:state").empty(); }));
    std::map<std::string, double> windows;
    std::optional<double> credits;
    teams->with_run("run", [&](team::RunRuntime& r) {
        windows = r.control.account_windows;
        credits = r.control.account_credit_balance;
    });
    EXPECT_EQ(windows, (std::map<std::string, double>{{"unscoped:usage:unknown", 42.0}}));
    EXPECT_FALSE(credits);
}

TEST(TeamServices, EventReadersFollowTheirRules) {
    // The stop reason is matched without regard to case.
    EXPECT_EQ(terminal_team_turn_status(Json{{"stop_reason", "Interrupted"}}), "interrupted");
    // An error outweighs a cancellation: with both present the turn counts as failed, not as
    // interrupted.
    EXPECT_EQ(terminal_team_turn_status(Json{{"reason", "cancel"}, {"error", "boom"}}), "failed");
    EXPECT_EQ(terminal_team_turn_status(Json{{"stopReason", "end_turn"}}), "completed");
    EXPECT_EQ(terminal_native_child_status(Json{{"status", "ERRORED"}}), "failed");
    // "path" and "paths" are merged, and the result is sorted without duplicates: "b" with {"a",
    // "b"} gives a, b.
    EXPECT_EQ(observed_write_paths_from_activity(Json{{"type", "tool_use_start"},
                                                      {"tool_name", "MultiEdit"},
                                                      {"tool_input", {{"path", "b"}, {"paths", {"a", "b"}}}}}),
              (std::vector<std::string>{"a", "b"}));
    // Reading is not a write, so the tool name alone is enough to yield no paths.
    EXPECT_TRUE(observed_write_paths_from_activity(Json{{"type", "tool_use_start"}, {"tool_name", "Read"}}).empty());
    // Blanks and a leading currency sign are stripped before the number is read, and both
    // spellings of the key are accepted.
    EXPECT_EQ(provider_credit_balance(Json{{"credits_balance", " $12.50 "}}), 12.5);
    // The literal is split so that the 3 is not taken as another hex digit of the escape before
    // it.
    EXPECT_EQ(provider_credit_balance(Json{{"creditsBalance", "\xE2\x82\xAC" "3"}}), 3.0);
    // Text that is not one whole number gives no balance, and neither does a negative amount. An
    // empty result keeps an unusable report apart from a balance of zero.
    EXPECT_FALSE(provider_credit_balance(Json{{"credits_balance", "1.2.3"}}));
    EXPECT_FALSE(provider_credit_balance(Json{{"credits_balance", "-4"}}));
    // Trims the blanks and turns backslashes into slashes, so both spellings of a path lead to the
    // same lock key.
    EXPECT_EQ(workspace_resource_key("  C:\\work\\repo \n"), "git:C:/work/repo");
    EXPECT_TRUE(active_messaging_port(R"({"messagingPort":"injected_turns"})"));
    // A configuration that cannot be parsed is accepted like one that names injected_turns, while
    // a readable one naming an unknown port is refused with that name in the message.
    EXPECT_TRUE(active_messaging_port("not json"));
    EXPECT_EQ(active_messaging_port(R"({"messagingPort":"mcp_bus"})").error(),
              "Team MCP bus groundwork is present but not configured; use injected_turns");
    EXPECT_EQ(active_messaging_port(R"({"messagingPort":"pigeon"})").error(), "unknown Team messaging port pigeon");
}

}  // namespace
}  // namespace ravel::team_effects::test
