// A Team run through the headless application as a new user drives it, over
// the fake Codex app-server and a real repository: a connected Codex session
// becomes the lead of a reserved run in its own Team worktree, a worker
// joins, the run is registered, stopped (no worker process left) and
// completed; and a start that is abandoned gives the lead back as it was.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "fake_cli/fake_cli_support.h"
#include "storage/storage_test_support.h"
#include "support/build_paths.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Signal 0 delivers nothing and only asks whether the process can be signalled. The guard on pid
// matters because kill takes zero and negative numbers as process groups. A process that has died
// but is not yet reaped still counts as alive, which is why several checks below poll instead of
// looking once.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Members are destroyed in reverse order of declaration, so the harness goes first, then the
// repository, and last the folder both of them use. Keep dir at the top: records is initialised
// from it.
struct TeamLifecycle : ::testing::Test {
    TempDir dir;
    fs::path records = dir / "records";
    std::unique_ptr<GitRepo> repo;
    std::unique_ptr<Harness> h;

    // The harness is constructed last because the application gets its paths from options() at
    // once: the codex link, the sessions folder and the scenario have to exist by then. A test may
    // still replace the scenario file, as long as it does so before its first session.
    void SetUp() override {
        fs::path const bin = dir / "home/.local/bin";
        fs::create_directories(bin);
        // options() puts this folder first on PATH, so the name codex resolves to the fake even on
        // a machine with a real one in /usr/bin.
        fs::create_symlink(build_program("fake_codex"), bin / "codex");
        fs::create_directories(records);
        // Codex keeps a rollout file per thread; the fake's threads get theirs
        // up front, as a Codex that has run them would.
        fs::create_directories(dir / "codex-home/sessions");
        // The loop makes nine empty files, ending in fake_1 to fake_9. A test whose sessions open
        // more threads than that needs a higher bound here.
        for (int i = 1; i < 10; ++i) write_text(dir / "codex-home/sessions" / ("rollout-2026-fake_" + std::to_string(i) + ".jsonl"), "");
        // Every app-server leaves a long sleeper behind in its process group.
        write_scenario(dir / "codex.jsonl", {Json{{"spawn", "exec sleep 600"}}});
        repo = std::make_unique<GitRepo>(dir / "project");
        repo->write("README.md", "hello\n");
        repo->commit_all("base");
        h = std::make_unique<Harness>(options());
    }
    // Used by SetUp and again by the restart test. Both calls name the same data folder, so a
    // second application finds what the first one stored.
    Harness::Options options() {
        return Harness::Options{.data_dir = dir / "data",
                                .home = dir / "home",
                                .env = {{"FAKE_CODEX_RECORD", records.string()},
                                        {"PATH", (dir / "home/.local/bin").string() + ":/usr/bin:/bin"},
                                        {"CODEX_HOME", (dir / "codex-home").string()},
                                        {"FAKE_CODEX_SCENARIO", (dir / "codex.jsonl").string()},
                                        {"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }
    // Set by registered_run, since that returns only the run's id. Each further call overwrites
    // it, so copy it before registering another run.
    std::string last_worker;  // the worker of the last registered run
    // A registered run of the lead and one worker; its id.
    std::string registered_run(std::string const& lead) {
        // Multiplier 2 stands for the whole team, the lead in slot 0 and one worker in slot 1. The
        // run carries its configuration as a string holding JSON, hence the second parse below to
        // reach the worktree path and branch.
        Json const run = ok("team_start", {{"leadSessionId", lead}, {"multiplier", 2}, {"mode", "strict"}})["run"];
        Json const config = *parse_json(run.value("configJson", "{}"));
        // The worker is created on the run's existing worktree and branch instead of a new
        // checkout. The run id and slot given here have to agree with the member entry sent at
        // registration.
        Json worker = ok("create_session", {{"projectPath", repo->path().string()},
                                            {"agentId", "codex"},
                                            {"teamRunId", run["id"]},
                                            {"teamSlot", 1},
                                            {"isolation", "worktree"},
                                            {"resumeWorktreePath", config["worktreePath"]},
                                            {"resumeBranch", config["branch"]}});
        last_worker = worker.value("id", "");
        ok("team_register_run",
           {{"runId", run["id"]},
            {"leadSessionId", lead},
            {"projectPath", run["projectPath"]},
            {"workspacePath", run["workspacePath"]},
            {"multiplier", 2},
            {"mode", "strict"},
            {"members",
             {{{"sessionId", lead}, {"slot", 0}, {"role", "lead"}, {"name", "Lead"}},
              {{"sessionId", worker.value("id", "")}, {"slot", 1}, {"role", "worker"}, {"name", "W1"}}}}});
        return run.value("id", "");
    }

    // Sends a command that is expected to succeed and unwraps its answer. An error reply is
    // recorded as a non-fatal failure and comes back as null, so the test runs on. Because a
    // successful command may answer null too, an is_null() check at a caller says nothing of
    // success by itself; the expectation in here does. Commands expected to fail go through
    // h->call directly.
    Json ok(std::string const& cmd, Json args) {
        Json reply = h->call(cmd, std::move(args), std::chrono::seconds(60));
        EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << dump_json(reply);
        return reply.contains("ok") ? reply["ok"] : Json();
    }
    // No run, slot or isolation is given: this is an ordinary session, and it becomes a lead only
    // when its id is passed to team_start.
    std::string lead_session() {
        Json lead = ok("create_session", {{"projectPath", repo->path().string()}, {"agentId", "codex"}});
        return lead.value("id", "");
    }
    // Records stay in the folder for the whole test, those of ended processes too, so the count
    // comes from probing each recorded pid and not from the number of records.
    std::vector<pid_t> live_fakes() {
        std::vector<pid_t> out;
        for (auto const& run : read_fake_runs(records))
            if (alive(run.pid)) out.push_back(run.pid);
        return out;
    }
    // The sleepers the app-servers left, as /proc sees them.
    std::vector<pid_t> live_sleepers() {
        // A sleeper's pid comes from the spawned event its app-server recorded; runs without one
        // are skipped. The sleep lasts 600 seconds, far beyond the waits here, so a sleeper that
        // disappears was ended and did not simply finish.
        std::vector<pid_t> out;
        for (auto const& run : read_fake_runs(records))
            if (auto e = run.event("spawned"); e && (*e)["spawned"].is_number_integer()) {
                pid_t const pid = (*e)["spawned"].get<pid_t>();
                if (fs::exists(fs::path("/proc") / std::to_string(pid) / "stat") && alive(pid)) out.push_back(pid);
            }
        return out;
    }
};

TEST_F(TeamLifecycle, ALeadStartsRegistersStopsAndCompletesARun) {
    std::string const lead = lead_session();
    ASSERT_FALSE(lead.empty());
    Json started = ok("team_start", {{"leadSessionId", lead}, {"multiplier", 3}, {"mode", "strict"}});
    ASSERT_TRUE(started.contains("run"));
    Json const run = started["run"];
    std::string const run_id = run["id"];
    Json const config = *parse_json(run["configJson"].get<std::string>());
    // Three were asked for and two granted; the configuration keeps the original request beside
    // the granted number.
    EXPECT_EQ(run["multiplier"], 2);
    EXPECT_EQ(config["requestedMultiplier"], 3);
    // The branch takes eight characters of the run id after skipping the first three: an id of
    // "abc0123456789" would give "zq/team-01234567".
    EXPECT_EQ(config["branch"], "zq/team-" + run_id.substr(3, 8));
    EXPECT_EQ(started["scansOnly"], false);
    EXPECT_EQ(started["session"]["workspace_path"], run["workspacePath"]);
    // Git itself is asked in the workspace, which shows that the branch is really checked out
    // there and not merely named in the reply.
    EXPECT_EQ(GitRepo(run["workspacePath"].get<std::string>(), false).git({"branch", "--show-current"}),
              config["branch"].get<std::string>());
    // Asking again returns the same reservation.
    EXPECT_EQ(ok("team_start", {{"leadSessionId", lead}, {"multiplier", 5}, {"mode", "advisory"}})["run"]["id"],
              run_id);

    Json worker = ok("create_session", {{"projectPath", repo->path().string()},
                                        {"agentId", "codex"},
                                        {"teamRunId", run_id},
                                        {"teamSlot", 1},
                                        {"isolation", "worktree"},
                                        {"resumeWorktreePath", config["worktreePath"]},
                                        {"resumeBranch", config["branch"]}});
    std::string const worker_id = worker.value("id", "");
    ASSERT_FALSE(worker_id.empty());
    Json registered = ok("team_register_run", {{"runId", run_id},
                                               {"leadSessionId", lead},
                                               {"projectPath", run["projectPath"]},
                                               {"workspacePath", run["workspacePath"]},
                                               {"multiplier", 2},
                                               {"mode", "strict"},
                                               {"members",
                                                {{{"sessionId", lead}, {"slot", 0}, {"role", "lead"}, {"name", "Lead"}},
                                                 {{"sessionId", worker_id}, {"slot", 1}, {"role", "worker"}, {"name", "W1"}}}}});
    ASSERT_EQ(registered["snapshot"]["members"].size(), 2u);
    // This listing also shows a run that is still live. The tests use it to see whether a run is
    // unfinished: it is listed here and gone once team_complete_run has succeeded.
    Json listed = ok("team_recover_interrupted", Json::object());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], run_id);
    EXPECT_EQ(live_fakes().size(), 2u);

    // Both sleepers must be seen before the stop. Otherwise the later wait for one could be met by
    // a sleeper that had not been recorded yet, and would prove nothing about the stop.
    ASSERT_TRUE(eventually([&] { return live_sleepers().size() == 2; }));
    EXPECT_TRUE(ok("team_stop_all", {{"runId", run_id}}).is_null());
    // Only the lead's app-server is left, with its sleeper; the worker's
    // process and its descendant are gone.
    EXPECT_EQ(live_fakes().size(), 1u);
    // Polled, unlike the app-server count above: a killed sleeper can stay visible for a moment
    // until it is reaped.
    EXPECT_TRUE(eventually([&] { return live_sleepers().size() == 1; })) << live_sleepers().size();
    // Stopping ends the workers but leaves the run live, so it still has to be completed, and the
    // rollback meant for an unregistered start is refused.
    Json again = h->call("team_abort_start", {{"runId", run_id}});
    EXPECT_EQ(again.value("err", ""), "A live Team run cannot use start rollback.");

    EXPECT_TRUE(ok("team_complete_run", {{"runId", run_id}}).is_null());
    EXPECT_TRUE(ok("team_recover_interrupted", Json::object()).empty());
    // Completion is not repeatable: the first call takes the run out of the live ones, so the
    // second no longer finds it.
    Json done = h->call("team_complete_run", {{"runId", run_id}});
    EXPECT_EQ(done.value("err", ""), "unknown live Team run");
    EXPECT_EQ(h->close_and_wait(), 0);
    EXPECT_TRUE(live_fakes().empty());
    EXPECT_TRUE(eventually([&] { return live_sleepers().empty(); }));
}

TEST_F(TeamLifecycle, AnAbandonedStartGivesTheLeadBack) {
    std::string const lead = lead_session();
    ASSERT_FALSE(lead.empty());
    Json started = ok("team_start", {{"leadSessionId", lead}, {"multiplier", 2}, {"mode", "advisory"}});
    std::string const run_id = started["run"]["id"];
    fs::path const worktree = started["run"]["workspacePath"].get<std::string>();
    ASSERT_TRUE(fs::exists(worktree));

    Json restored = ok("team_abort_start", {{"runId", run_id}});
    // The answer is the lead's session itself, back to shared isolation and without a workspace
    // path, as it was before team_start moved it into the worktree.
    EXPECT_EQ(restored["id"], lead);
    EXPECT_EQ(restored["isolation"], "shared");
    EXPECT_TRUE(restored["workspace_path"].is_null());
    // The Team checkout is swept when it can be proven unused; an automatic
    // sweep on this platform keeps it, which does not hold the abort up.
    Json listed = ok("team_recover_interrupted", Json::object());
    EXPECT_TRUE(listed.empty()) << dump_json(listed);
    Json twice = h->call("team_abort_start", {{"runId", run_id}});
    EXPECT_EQ(twice.value("err", ""), "Only a running Team start reservation can be aborted.");
    // The lead can lead a new run afterwards.
    Json next = ok("team_start", {{"leadSessionId", lead}, {"multiplier", 2}, {"mode", "strict"}});
    // The fallback is the old id on purpose: a reply without an id then compares equal and fails
    // the check instead of passing it.
    EXPECT_NE(next["run"].value("id", run_id), run_id);
    EXPECT_EQ(h->close_and_wait(), 0);
}

TEST_F(TeamLifecycle, AfterAKilledApplicationTheRunIsListedAndNotLive) {
    std::string const lead = lead_session();
    std::string const run_id = registered_run(lead);
    ASSERT_FALSE(run_id.empty());
    // The pids are taken before the kill, so that the check after the restart follows these very
    // processes and not ones started later.
    auto const members = live_fakes();
    ASSERT_EQ(members.size(), 2u);
    // Death by a signal is reported the way a shell does it, as 128 plus the signal number: 128 +
    // 9 = 137 for SIGKILL.
    EXPECT_EQ(h->signal_and_wait(SIGKILL), 128 + SIGKILL);

    h = std::make_unique<Harness>(options());
    for (pid_t pid : members) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid << " outlived the restart";
    Json listed = ok("team_recover_interrupted", Json::object());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], run_id);
    // The run is stored but not live in the new process. Stop, complete and member-closed
    // therefore do not know it, while abort recognises it as registered and resume names the lead
    // that has to be restored first.
    struct Case {
        char const* cmd;
        Json args;
        std::string error;
    } const cases[] = {
        {"team_stop_all", {{"runId", run_id}}, "unknown team run"},
        {"team_complete_run", {{"runId", run_id}}, "unknown live Team run"},
        {"team_member_closed", {{"runId", run_id}, {"sessionId", lead}}, "unknown team run"},
        {"team_abort_start", {{"runId", run_id}}, "A registered Team run cannot use start rollback."},
        {"team_resume", {{"runId", run_id}}, "Restore the visible Team lead " + lead + " before resuming its workers"},
    };
    // A command that unexpectedly succeeds has no err, yields the empty string and so fails its
    // case.
    for (auto const& c : cases) EXPECT_EQ(h->call(c.cmd, c.args).value("err", ""), c.error) << c.cmd;
    EXPECT_EQ(h->close_and_wait(), 0);
}

// Builds one scenario step that makes the fake send a notification. The thread id stays a
// placeholder because the same scenario file serves several app-servers, each with its own thread.
// It overwrites a threadId already in params.
Json notification(std::string const& method, Json params) {
    params["threadId"] = "${thread_id}";
    return Json{{"emit", {{"method", method}, {"params", std::move(params)}}}};
}

// A worker in the middle of a turn when Stop is asked: its app-server ends the
// turn as interrupted when told to, and that late turn end belongs to the
// stop, not to a turn without admission.
TEST_F(TeamLifecycle, StoppingAWorkerMidTurnLeavesTheRunDrainingWithoutAViolation) {
    // Replaces the scenario from SetUp before any session exists. The turn's end stands behind the
    // expected turn/interrupt, so the turn stays open, its message half sent, until the
    // application interrupts it. This scenario spawns no sleeper.
    write_scenario(dir / "codex.jsonl",
                   {Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}},
                    notification("turn/started", {{"turn", {{"id", "t1"}}}}),
                    notification("item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "half a sent"}}),
                    Json{{"expect", "request"}, {"method", "turn/interrupt"}},
                    notification("turn/completed", {{"turn", {{"id", "t1"}, {"status", "interrupted"}}}})});
    std::string const lead = lead_session();
    ASSERT_FALSE(lead.empty());
    std::vector<std::string> runs;
    // The same lead goes through two runs, each with a new worker. The first is completed, which
    // frees the lead for the next; the second is only stopped, so that its stored status can be
    // read below.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string const run_id = registered_run(lead);
        ASSERT_FALSE(run_id.empty());
        std::string const worker = last_worker;
        ASSERT_FALSE(worker.empty());
        EXPECT_TRUE(ok("send_message", {{"sessionId", worker}, {"prompt", "work"}, {"skipContextEnrichment", true}})
                        .is_null());
        ASSERT_TRUE(wait_for_fake_run(records, [](FakeRun const& run) {
            return std::any_of(run.stdin_lines.begin(), run.stdin_lines.end(), [](std::string const& line) {
                return line.find("\"turn/start\"") != std::string::npos;
            });
        })) << h->stderr_text();
        EXPECT_TRUE(ok("team_stop_all", {{"runId", run_id}}).is_null());
        runs.push_back(run_id);
        if (round + 1 < 2) EXPECT_TRUE(ok("team_complete_run", {{"runId", run_id}}).is_null());
    }
    // The application is closed before its database is read, so the queries see its final state.
    EXPECT_EQ(h->close_and_wait(), 0);
    auto const db = dir / "data/ravelthorn.db";
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM team_events WHERE kind = 'runtime_safety_violation'"), "0");
    // Text comes back from scalar in SQL quotes, numbers without them. The run checked is the
    // second one, stopped but never completed. The 2 expected below is one proof for each round's
    // stop.
    EXPECT_EQ(scalar(db, "SELECT status FROM team_runs WHERE id = '" + runs.back() + "'"), "'draining'");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM team_events WHERE kind = 'stop_zero_orphan_proven'"), "2");
}

TEST_F(TeamLifecycle, ARegisteredRunDrivesItselfFromTheLeadsPlanToAWorkersTurn) {
    // Every app-server answers its first turn with the lead's plan.
    std::string const plan =
        "Plan:\n```team-plan\n{\"tasks\":[{\"id\":\"T1\",\"title\":\"A\",\"goal\":\"g\",\"files\":[\"a/**\"],"
        "\"dependsOn\":[]}]}\n```";
    // Started and completed carry the same item without any text; the plan itself arrives only in
    // the delta, tied to it by the id msg1.
    Json const message = {{"type", "agentMessage"}, {"id", "msg1"}};
    write_scenario(dir / "codex.jsonl",
                   {Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}},
                    notification("turn/started", {{"turn", {{"id", "t1"}}}}),
                    notification("item/started", {{"item", message}}),
                    notification("item/agentMessage/delta", {{"itemId", "msg1"}, {"delta", plan}}),
                    notification("item/completed", {{"item", message}}),
                    notification("turn/completed", {{"turn", {{"id", "t1"}, {"status", "completed"}}}})});
    std::string const lead = lead_session();
    std::string const run_id = registered_run(lead);
    ASSERT_FALSE(run_id.empty());
    // Only the lead is prompted. Whatever turn the worker receives must come from the run acting
    // on the plan.
    EXPECT_TRUE(ok("send_message", {{"sessionId", lead}, {"prompt", "build it"}, {"skipContextEnrichment", true}})
                    .is_null());

    // The plan became a wave behind a checkpoint, and its task reached the
    // worker as a turn of its own.
    auto assignment = wait_for_fake_run(records, [](FakeRun const& run) {
        return std::any_of(run.stdin_lines.begin(), run.stdin_lines.end(), [](std::string const& line) {
            // Both strings have to stand in one input line. The first alone would also match the
            // lead's own turn.
            return line.find("\"turn/start\"") != std::string::npos && line.find("re:assignment") != std::string::npos;
        });
    });
    ASSERT_TRUE(assignment) << h->stderr_text();
    auto kinds = [&] {
        // A call reads everything the application wrote before its answer.
        (void)h->call("team_recover_interrupted");
        std::vector<std::string> out;
        for (auto const& e : h->events("team:event")) out.push_back(e["payload"].value("kind", ""));
        return out;
    };
    // The event may follow the worker's input by a moment, so it is polled for. On a timeout the
    // message lists the kinds that did arrive.
    ASSERT_TRUE(eventually([&] {
        auto k = kinds();
        return std::find(k.begin(), k.end(), "injection_delivered") != k.end();
    })) << fmt::format("{}", fmt::join(kinds(), ", "));
    // Read afresh after the delivery was seen. Only the presence of the checkpoint event is
    // checked, not its place in the order.
    auto const k = kinds();
    EXPECT_NE(std::find(k.begin(), k.end(), "checkpoint_created"), k.end());
    EXPECT_TRUE(ok("team_stop_all", {{"runId", run_id}}).is_null());
    EXPECT_TRUE(ok("team_complete_run", {{"runId", run_id}}).is_null());
    EXPECT_EQ(h->close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
