// A Team worker that is a real Codex session over the fake app-server: the
// assignment reaches it as a turn, and the turn's own events (its reply with
// a team-report block, usage, the turn's end) drive the board through the
// member listeners.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include "agents/codex/codex_adapter.h"
#include "agents/session_config.h"
#include "fake_cli/fake_cli_support.h"
#include "storage/team_control.h"
#include "support/sync.h"
#include "team/effects/team_control.h"
#include "team/effects/team_effects.h"
#include "team/effects/team_effects_fixture.h"
#include "team/effects/team_listeners.h"

namespace ravel::team_effects::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ravel::test::eventually;

// Takes params by value so that it can add the thread id to its own copy. The id is a placeholder,
// because a scenario is written to disk before the session it scripts has started and been given a
// thread.
Json notification(std::string const& method, Json params) {
    params["threadId"] = "${thread_id}";
    return Json{{"emit", {{"method", method}, {"params", std::move(params)}}}};
}

// Puts one real Codex session, w1, into the Team fixture. spawn_worker starts it from a scripted
// scenario, turn_starts reads back the turns it was asked to run, and TearDown shuts the process
// down.
struct CodexMember : TeamEffectsFixture {
    ravel::test::ScopedEnv env;
    fs::path records = dir / "records";
    fs::path scenarios = dir / "scenarios";
    std::string fake;
    std::unique_ptr<agents::AgentProcessHandle>* worker = nullptr;

    // The directories, the environment and the fake executable are prepared before the base SetUp
    // runs. The workspace is set after it, so that the base cannot overwrite the value that
    // spawn_worker and the rebuild test rely on.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        // Every path lies below the fixture's own directory, and the environment set next points
        // the home, application data and Codex directories there, away from the user's real ones.
        for (auto const& d : {records, scenarios, dir / "codex-home", dir / "data", dir / "home", dir / "work"})
            fs::create_directories(d);
        env.set("HOME", (dir / "home").string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("CODEX_HOME", (dir / "codex-home").string())
            .set("FAKE_CODEX_RECORD", records.string())
            .set("FAKE_CODEX_SCENARIO", scenarios.string())
            .unset("ZQ_CODEX_WIRE_LOG");
        fake = ravel::test::install_fake_codex(dir / "bin").string();
        TeamEffectsFixture::SetUp();
        workspace = (dir / "work").string();
    }

    void TearDown() override {
        // The handle is moved out and its entry erased while the map is locked, and the lock is
        // released before the shutdown, so stopping the process never holds up other users of the
        // map. A test without a live w1 skips the block, and a rebuilt worker is covered too,
        // since it is stored under the same id.
        if (auto handles = state->process_handles.lock(); handles->contains("w1")) {
            auto handle = std::move(handles->at("w1"));
            handles->erase("w1");
            handles.unlock();
            std::move(*handle).shutdown();
        }
        TeamEffectsFixture::TearDown();
    }

    // Writes the scenario before the adapter starts the process, then registers the handle under
    // w1, the id by which the Team code looks the worker up. It returns void because ASSERT_TRUE
    // can only be used in a void function, so callers have to test HasFatalFailure themselves.
    void spawn_worker(std::vector<Json> steps) {
        ravel::test::write_scenario(scenarios / "101.jsonl", steps);
        agents::SessionConfig config;
        config.session_id = "w1";
        config.project_path = "/project";
        config.workspace_path = workspace;
        agents::codex::CodexAdapter adapter(agents::codex::default_codex_launch_settings());
        auto handle = adapter.spawn_session(app, fake, std::nullopt, std::move(config));
        ASSERT_TRUE(handle) << handle.error().message();
        state->process_handles.lock()->insert_or_assign("w1", std::move(*handle));
    }

    // Collects the turn/start requests the session wrote to the fake's standard input, in the
    // order recorded. The result is empty while no app-server run or no such request has been
    // seen, so tests poll it with eventually before they index the first element.
    std::vector<Json> turn_starts() {
        auto run = ravel::test::wait_for_fake_run(records, [](ravel::test::FakeRun const& r) {
            return r.mode() == "app-server";
        });
        std::vector<Json> out;
        if (!run) return out;
        for (auto const& line : run->stdin_lines) {
            // Parsing with exceptions turned off yields a discarded value for a line that is not
            // valid JSON. The is_object test then skips it, and the default for method skips
            // messages that carry none, such as responses.
            Json parsed = Json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.value("method", "") == "turn/start") out.push_back(parsed);
        }
        return out;
    }
};

TEST_F(CodexMember, AnAssignedWorkersReportMovesItsTaskThroughItsOwnEvents) {
    store_run();
    go_live();
    agent("lead");
    // The task id and generation in the block match the task restored below, which is A at
    // generation 1. The fenced block follows ordinary reply text, so the report has to be picked
    // out of the whole message.
    std::string const report =
        "Implemented A.\n```team-report\n{\"taskId\":\"A\",\"assignmentGeneration\":1,\"status\":\"done\","
        "\"summary\":\"A works\"}\n```";
    Json const message = {{"type", "agentMessage"}, {"id", "msg1"}};
    // The script begins with the turn/start request and answers it with turn t1, and the
    // notifications that follow use the same turn and item ids. The report text travels only in
    // the delta; the started and completed items carry just a type and an id.
    spawn_worker({
        Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}},
        notification("turn/started", {{"turn", {{"id", "t1"}}}}),
        notification("item/started", {{"item", message}}),
        notification("item/agentMessage/delta", {{"itemId", "msg1"}, {"delta", report}}),
        notification("item/completed", {{"item", message}}),
        notification("thread/tokenUsage/updated",
                     {{"tokenUsage", {{"last", {{"inputTokens", 10}, {"outputTokens", 2}}}}}}),
        notification("turn/completed", {{"turn", {{"id", "t1"}, {"status", "completed"}}}}),
    });
    // A failed ASSERT inside spawn_worker returns from that helper alone, so the test has to stop
    // here by itself.
    if (HasFatalFailure()) return;
    // Sets the board directly to the state just after an assignment. The task names w1, w1 names
    // the task, and w1 is Working; the three have to agree for the later report to count as this
    // worker's.
    teams->with_run("run", [](team::RunRuntime& r) {
        r.coordinator.restore_task("A", "Do A", "", {"src/**"}, {}, 0, team::TaskStatus::Assigned, "w1", std::nullopt,
                                   1);
        r.coordinator.member_mut("w1")->current_task = "A";
        r.coordinator.set_member_status("w1", team::MemberStatus::Working);
    });
    // The listeners are attached before the assignment goes out, so that the events of the turn it
    // starts cannot pass unheard.
    for (auto id : {"lead", "w1", "w2"}) attach_member(*teams, app, "run", id);

    team::DriveEffects effects;
    effects.injections.push_back(team::Injection{"w1", "[team #1 from:harness re:assignment]\nDo A", "assignment"});
    effects.changed = true;
    apply_effects(app, "run", std::move(effects));

    // The worker's Codex session received the assignment as its turn.
    ASSERT_TRUE(eventually([&] { return !turn_starts().empty(); }));
    EXPECT_NE(turn_starts()[0].dump().find("re:assignment"), std::string::npos);
    // Its turn's end closed the ledger row (Codex reports usage apart from
    // the turn's end, so the row carries no token figures) and read its report.
    ASSERT_TRUE(eventually([&] {
        // In SQL, joining NULL to a string gives NULL, so ifnull replaces the empty token column
        // with a dash. That lets one comparison check both the status and the absence of a figure.
        return scalar("SELECT status || '/' || ifnull(input_tokens, '-') FROM team_turn_ledger WHERE session_id = "
                      "'w1'") == "completed/-";
    }));
    ASSERT_TRUE(eventually([&] {
        bool awaiting = false;
        teams->with_run("run", [&](team::RunRuntime& r) {
            // A report of done does not finish the task by itself; it moves it on to await
            // verification. The flag starts as false again on each poll.
            awaiting = r.coordinator.task("A")->status == team::TaskStatus::AwaitingVerification;
        });
        return awaiting;
    }));
    // No fence was raised: the worker's stream belonged to its admitted turn.
    EXPECT_EQ(scalar("SELECT admission_state FROM team_run_control"), "open");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'runtime_safety_violation'"), "0");
    // The delivery is announced first, the report after it, each followed by the board.
    ASSERT_TRUE(eventually([&] {
        // The search for the board event starts at the report, so a board announced earlier, after
        // the delivery, does not satisfy it. The test for an empty list comes first because
        // front() is undefined on an empty vector.
        auto kinds = event_kinds();
        auto report = std::find(kinds.begin(), kinds.end(), "report_received");
        return !kinds.empty() && kinds.front() == "injection_delivered" && report != kinds.end() &&
               std::find(report, kinds.end(), "state") != kinds.end();
    }));
}

TEST_F(CodexMember, TheRunsSettingsReachARealWorkerAndAUserMessageBecomesItsTurn) {
    store_run();
    go_live();
    // Only the lead and w2 are scriptable agents here, marked as accepting Codex settings. The
    // worker w1 is the real session, so the run-wide changes below have to work across both kinds.
    for (auto id : {"lead", "w2"}) agent(id).codex_settings = true;
    spawn_worker({
        Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}},
        notification("turn/started", {{"turn", {{"id", "t1"}}}}),
        notification("turn/completed", {{"turn", {{"id", "t1"}, {"status", "completed"}}}}),
    });
    if (HasFatalFailure()) return;
    {
        // The block releases the handle map before the commands below, which need to reach the
        // same handles. The switch is turned on in the process here and in the shared map just
        // after, so that the run-wide change has something to undo.
        auto handles = state->process_handles.lock();
        ASSERT_TRUE(handles->at("w1")->set_codex_multi_agent(true));
    }
    state->codex_multi_agent.lock()->insert_or_assign("w1", true);
    for (auto id : {"lead", "w1", "w2"}) attach_member(*teams, app, "run", id);
    ASSERT_TRUE(storage::ensure_team_run_control(db(), "run", team::now_ms()));

    // The worker's own process proves itself idle and takes the policy and
    // the multi-agent switch.
    auto native = set_team_native_multi_agent(app, *state, *teams, "run", true);
    ASSERT_TRUE(native) << native.error();
    // Although the run's setting was enabled, the worker's own entry is gone: the run-wide setting
    // does not leave multi-agent mode on in a worker.
    EXPECT_FALSE(state->codex_multi_agent.lock()->contains("w1"));
    auto mode = set_team_mode(app, *state, *teams, "run", "advisory");
    ASSERT_TRUE(mode) << mode.error();

    ASSERT_TRUE(send_to_team_member(app, *state, *teams, "run", "w1", "what is left?"));
    ASSERT_TRUE(eventually([&] { return !turn_starts().empty(); }));
    // Copied out because turn_starts returns a temporary. The message bears number 1, as the first
    // one sent in this run, and even in advisory mode the worker's turn carries a read-only
    // sandbox.
    Json const params = turn_starts()[0]["params"];
    EXPECT_EQ(params["input"][0]["text"], "[team #1 from:user re:question]\nwhat is left?");
    EXPECT_EQ(params["approvalPolicy"], "untrusted");
    EXPECT_EQ(params["sandboxPolicy"]["type"], "readOnly");
    // Reads through value() because indexing a constant JSON object with an absent key is
    // undefined. The check also passes when the turn names no effort at all.
    EXPECT_NE(params.value("effort", ""), "ultra");
    ASSERT_TRUE(eventually([&] {
        return scalar("SELECT status FROM team_turn_ledger WHERE session_id = 'w1' AND turn_kind = 'user'") ==
               "completed";
    }));
    // The event names the member who received the message as its actor, although the user wrote
    // it.
    EXPECT_EQ(scalar("SELECT actor_session_id FROM team_events WHERE kind = 'user_message'"), "w1");
}

TEST_F(CodexMember, ARebuiltWorkerRunsOnAFreshThreadAndGetsItsAssignmentBack) {
    store_run();
    go_live();
    agent("lead");
    // The fake is found on PATH; the worker's row works in the run's workspace.
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    sql(fmt::format("UPDATE sessions SET project_path = '{}', isolation = 'shared' WHERE id = 'w1'", workspace));
    ravel::test::write_scenario(scenarios / "101.jsonl",
                                {Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}}});
    teams->with_run("run", [](team::RunRuntime& r) {
        // Marks wave 0 as admitted, so that the returned task can be handed out again without
        // first asking for an admission.
        r.admitted_wave = 0;
        r.coordinator.restore_task("A", "Do A", "", {"src/**"}, {}, 0, team::TaskStatus::Assigned, "w1", std::nullopt,
                                   1);
        r.coordinator.member_mut("w1")->current_task = "A";
        r.coordinator.set_member_status("w1", team::MemberStatus::Working);
        r.coordinator.set_member_status("w2", team::MemberStatus::Working);  // busy: only w1 can take A again
        (void)team::drive_member_crashed(r, "w1", team::now_ms());
    });
    ASSERT_TRUE(storage::ensure_team_run_control(db(), "run", team::now_ms()));

    // Unlike spawn_worker, this call is given no path to the executable, which is why PATH had to
    // name the fake's directory first. It returns a pair: the resumed worker and a JSON object
    // that names the run.
    auto rebuilt = rebuild_team_worker(app, *state, *teams, "run", "w1");
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_TRUE(team_resumed_worker_json(rebuilt->first)["rebuilt"].get<bool>());
    EXPECT_EQ(rebuilt->first.session.id, "w1");
    EXPECT_TRUE(state->process_handles.lock()->contains("w1"));
    EXPECT_EQ(teams->run_id_for_member("w1"), "run");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'member_rebuilt'"), "1");
    EXPECT_EQ(rebuilt->second["runId"], "run");
    // The fresh thread carries the worker contract, and the returned task is
    // assigned to the worker again as its first turn.
    auto run = ravel::test::wait_for_fake_run(records, [](ravel::test::FakeRun const& r) {
        return r.mode() == "app-server";
    });
    ASSERT_TRUE(run);
    bool contract = false;
    // Both texts must occur in the same recorded line, so the contract counts only if it was sent
    // within the thread/start request itself and not in some later message.
    for (auto const& line : run->stdin_lines)
        if (line.find("thread/start") != std::string::npos && line.find("a WORKER member") != std::string::npos)
            contract = true;
    EXPECT_TRUE(contract);
    ASSERT_TRUE(eventually([&] { return !turn_starts().empty(); }));
    EXPECT_NE(turn_starts()[0].dump().find("re:assignment"), std::string::npos);
}

}  // namespace
}  // namespace ravel::team_effects::test
