// Orchestration-managed Claude Code sessions through the headless
// application, end to end: a running version-2 run whose attempt is admitted
// and bound to a session that create_session started for it; the fake CLI's
// init attests the locked-down policy, its tool hooks are decided by the
// backend alone, and cancelling the run stops the session (grandchildren and
// a CLI that ignores TERM included), proves it gone and settles it. And the
// same sessions when the application is killed outright: the next start
// leaves no process behind and settles nothing it cannot prove.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "blackbox/fake_claude_project.h"
#include "blackbox/running_orchestration_run.h"
#include "fake_cli/fake_cli_support.h"
#include "process/process_probe.h"
#include "storage/storage_test_support.h"
#include "support/harness.h"
#include "support/sync.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPlanSession = "5a1e0d0c-0b0a-4908-8706-050403020100";
constexpr std::string_view kOtherSession = "6b1e0d0c-0b0a-4908-8706-050403020100";
constexpr std::string_view kRun = "run-managed";
constexpr std::string_view kOtherRun = "run-managed-2";

struct ManagedSessionBlackBox : FakeClaudeProjectTest {
    fs::path records = dir / "records";
    fs::path managed_scenario = dir / "managed.jsonl";

    void SetUp() override {
        FakeClaudeProjectTest::SetUp();
        fs::create_directories(records);
        // A managed CLI gets a scrubbed environment, so the fake's settings
        // travel in a wrapper: locked-down runs (they ask for "dontAsk") play
        // the managed scenario, every other run the default one.
        fs::path const wrapper = dir / "home/.local/bin/claude";
        fs::remove(wrapper);
        {
            std::ofstream out(wrapper);
            out << "#!/bin/sh\n"
                << "export FAKE_CLAUDE_RECORD='" << records.string() << "'\n"
                << "case \" $* \" in *\" dontAsk \"*) export FAKE_CLAUDE_SCENARIO='" << managed_scenario.string()
                << "' ;; esac\n"
                << "exec '" << fake_claude_binary().string() << "' \"$@\"\n";
        }
        fs::permissions(wrapper, fs::perms::owner_all);
        // The managed CLI attests its policy at once, leaves a sleeper in its
        // group, stops answering TERM, then serves its one prompt: a Read in
        // the workspace and one outside it, each through the approval hook.
        write_scenario(managed_scenario,
                       {
                           Json{{"auto_control", "success"}},
                           Json{{"emit_init", {{"permissionMode", "dontAsk"}}}},
                           Json{{"spawn", "exec sleep 600"}},
                           Json{{"ignore_term", true}},
                           Json{{"expect", "user"}, {"contains", "read the readme"}},
                           Json{{"hook", "PreToolUse"},
                                {"input",
                                 {{"tool_name", "Read"},
                                  {"permission_mode", "dontAsk"},
                                  {"tool_input", {{"file_path", "README.md"}}}}},
                                {"save_as", "inside"}},
                           Json{{"hook", "PreToolUse"},
                                {"input",
                                 {{"tool_name", "Read"},
                                  {"permission_mode", "dontAsk"},
                                  {"tool_input", {{"file_path", "/etc/hostname"}}}}},
                                {"save_as", "outside"}},
                           Json{{"emit_turn", {{"text", "inside ${inside.decision}, outside ${outside.decision}"}}}},
                           Json{{"hang", true}},
                       });
    }

    Harness::Options managed_options() {
        auto o = options();
        o.env.erase("FAKE_CLAUDE_RECORD");
        return o;
    }
    fs::path db_path() { return dir / "data/ravelthorn.db"; }
    std::string project() { return fs::canonical(repo->path()).string(); }
    static Json owner(std::string const& step, std::string_view run = kRun) {
        return Json{{"runId", run}, {"stepId", step}, {"attempt", 1}};
    }

    std::optional<FakeRun> run_of(std::string_view id, bool spawned = true) {
        return wait_for_fake_run(records, [&](FakeRun const& r) {
            return r.mode() == "session" && r.start["env"].value("RAVELTHORN_SESSION_ID", "") == id &&
                   (!spawned || r.event("spawned").has_value());
        });
    }
    static pid_t grandchild_of(FakeRun const& run) {
        auto e = run.event("spawned");
        return e && (*e)["spawned"].is_number_integer() ? (*e)["spawned"].get<pid_t>() : 0;
    }
    static bool alive(pid_t pid) {
        auto st = proc::read_stat(pid);
        return st && !st->zombie();
    }
    static bool group_gone(pid_t pgid) {
        auto members = proc::group_members(pgid);
        return std::none_of(members.begin(), members.end(), [](auto const& m) { return !m.zombie(); });
    }

    /// Waits until an ordinary session's CLI is given the approval server's
    /// port (a managed start refuses without it), then closes it again.
    void wait_for_approval_server(Harness& h) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            Json reply = h.call("create_session", {{"projectPath", project()}, {"isolation", "shared"}});
            ASSERT_TRUE(reply.contains("ok")) << dump_json(reply);
            std::string const id = reply["ok"]["id"];
            auto run = run_of(id, false);
            ASSERT_TRUE(run);
            ASSERT_TRUE(h.call("close_session", {{"sessionId", id}}).contains("ok"));
            if (run->start["env"].contains("RAVELTHORN_APPROVAL_PORT")) return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the approval server never listened";
    }

    /// create_session for the managed planner attempt of the run.
    Json create_managed(Harness& h, std::string_view id, std::string_view run_id, std::string const& project_path) {
        return h.call("create_session",
                      {{"projectPath", project_path},
                       {"requestedSessionId", id},
                       {"agentId", "claude_code"},
                       {"model", "claude_code-model"},
                       {"isolation", "worktree"},
                       {"orchestrationOwner", owner("plan", run_id)}},
                      60s);
    }

    std::string marker(std::string_view id) {
        return scalar(db_path(), fmt::format("SELECT purpose || '/' || (settled_at IS NOT NULL) FROM "
                                             "orchestration_managed_sessions WHERE session_id = '{}'",
                                             id));
    }
};

TEST_F(ManagedSessionBlackBox, AManagedTurnIsDecidedByTheBackendAndItsRunCancelProvesTheSessionGone) {
    Harness h(managed_options());
    wait_for_approval_server(h);
    ASSERT_FALSE(HasFatalFailure());
    start_running_run(h, kRun, project());
    ASSERT_FALSE(HasFatalFailure());
    std::string const id(kPlanSession);

    Json created = create_managed(h, id, kRun, project());
    ASSERT_TRUE(created.contains("ok")) << dump_json(created) << h.stderr_text();
    EXPECT_EQ(created["ok"]["id"], id);
    EXPECT_EQ(marker(id), "'agent_turn/0'");
    auto run = run_of(id);
    ASSERT_TRUE(run) << "no managed CLI run for " << id;
    std::vector<std::string> const argv = run->argv();
    auto const mode = std::find(argv.begin(), argv.end(), "--permission-mode");
    ASSERT_NE(mode, argv.end());
    EXPECT_EQ(*std::next(mode), "dontAsk");
    pid_t const group = run->start["pgid"].get<pid_t>();
    pid_t const grandchild = grandchild_of(*run);
    ASSERT_GT(grandchild, 0);

    // The one prompt waits for the frozen policy and the durable binding.
    Json const send_args = {{"sessionId", id}, {"owner", owner("plan")}, {"prompt", "read the readme"}};
    EXPECT_EQ(h.call("orchestration_send_agent_session_message", send_args)["err"],
              "Orchestration prompt dispatch requires a durably running step, found ready");
    Json configured = h.call("orchestration_configure_agent_session",
                             {{"sessionId", id}, {"owner", owner("plan")}, {"mode", "dont-ask"}});
    ASSERT_EQ(configured, (Json{{"id", configured["id"]}, {"ok", nullptr}})) << dump_json(configured);
    Json bound = h.call("orchestration_try_start_step",
                        {{"input", {{"runId", kRun}, {"stepId", "plan"}, {"attempt", 1}, {"status", "running"},
                                    {"sessionId", id}}}});
    ASSERT_EQ(bound["ok"]["outcome"], "started") << dump_json(bound);
    EXPECT_EQ(bound["ok"]["step"]["sessionId"], id);
    Json sent = h.call("orchestration_send_agent_session_message", send_args);
    ASSERT_EQ(sent, (Json{{"id", sent["id"]}, {"ok", nullptr}})) << dump_json(sent);

    // Both reads reached the approval server and were answered without the
    // user: the workspace file allowed, the file outside it denied.
    std::optional<FakeRun> decided = wait_for_fake_run(records, [&](FakeRun const& r) {
        return r.start.value("pid", 0) == run->start.value("pid", 0) &&
               std::count_if(r.events.begin(), r.events.end(), [](Json const& e) { return e.contains("hook"); }) == 2;
    });
    ASSERT_TRUE(decided) << h.stderr_text();
    std::vector<std::string> decisions;
    for (auto const& e : decided->events)
        if (e.contains("hook")) decisions.push_back(e.value("decision", ""));
    EXPECT_EQ(decisions, (std::vector<std::string>{"allow", "deny"}));
    EXPECT_TRUE(h.events("tool-approval-request").empty());
    EXPECT_EQ(h.call("orchestration_send_agent_session_message", send_args)["err"],
              "Session " + id + " already dispatched its managed orchestration turn");

    // Cancelling the run stops the CLI that ignores TERM and its sleeper,
    // proves them gone, closes the row and settles the marker.
    ASSERT_TRUE(alive(group) && alive(grandchild));
    Json cancelled = h.call("orchestration_cancel_run", {{"runId", kRun}, {"reason", "stop"}}, 60s);
    ASSERT_TRUE(cancelled.contains("ok")) << dump_json(cancelled) << h.stderr_text();
    EXPECT_EQ(cancelled["ok"]["status"], "cancelled");
    EXPECT_FALSE(alive(group));
    EXPECT_FALSE(alive(grandchild));
    EXPECT_TRUE(group_gone(group));
    EXPECT_EQ(marker(id), "'agent_turn/1'");
    EXPECT_EQ(scalar(db_path(), fmt::format("SELECT status FROM sessions WHERE id = '{}'", id)), "'closed'");
    // The owner's close is answered by the durable close; the session is no
    // longer live for anything else.
    EXPECT_EQ(h.call("orchestration_close_agent_session", {{"sessionId", id}, {"owner", owner("plan")}})["ok"], nullptr);
    EXPECT_EQ(h.call("orchestration_interrupt_agent_session", {{"sessionId", id}, {"owner", owner("plan")}})["err"],
              "Session " + id + " is not owned by the orchestrator");
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(ManagedSessionBlackBox, AKilledAppLeavesNoManagedProcessAndSettlesNothingItCannotProve) {
    // Two runs over two projects, each with its planner's managed session.
    GitRepo other(dir / "other");
    other.write("README.md", "other\n");
    other.commit_all("first");
    struct Managed {
        std::string id;
        std::string run;
        std::string project;
    };
    std::vector<Managed> const sessions = {{std::string(kPlanSession), std::string(kRun), project()},
                                           {std::string(kOtherSession), std::string(kOtherRun),
                                            fs::canonical(other.path()).string()}};
    std::vector<pid_t> groups, grandchildren;
    {
        Harness h(managed_options());
        wait_for_approval_server(h);
        ASSERT_FALSE(HasFatalFailure());
        for (auto const& [id, run_id, project_path] : sessions) {
            start_running_run(h, run_id, project_path);
            ASSERT_FALSE(HasFatalFailure());
            Json created = create_managed(h, id, run_id, project_path);
            ASSERT_TRUE(created.contains("ok")) << dump_json(created) << h.stderr_text();
            auto run = run_of(id);
            ASSERT_TRUE(run) << "no managed CLI run for " << id;
            groups.push_back(run->start["pgid"].get<pid_t>());
            grandchildren.push_back(grandchild_of(*run));
            ASSERT_GT(grandchildren.back(), 0);
        }
        for (std::size_t i = 0; i < groups.size(); ++i) {
            ASSERT_TRUE(alive(groups[i]));
            ASSERT_EQ(proc::read_stat(grandchildren[i])->pgrp, groups[i]);
        }
        EXPECT_EQ(h.signal_and_wait(SIGKILL), 128 + SIGKILL);
    }
    // Nothing ended the sleepers yet.
    for (pid_t grandchild : grandchildren) EXPECT_TRUE(alive(grandchild));

    Harness h(managed_options());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return group_gone(groups[i]) && !alive(grandchildren[i]); }))
            << "managed group " << groups[i] << " survived the restart";
    }
    // The markers stay unsettled: no close was proven for them. The new
    // instance knows no live managed session, so the commands refuse.
    for (auto const& [id, run_id, project_path] : sessions) {
        EXPECT_EQ(marker(id), "'agent_turn/0'") << id;
        EXPECT_EQ(h.call("orchestration_close_agent_session", {{"sessionId", id}, {"owner", owner("plan", run_id)}})["err"],
                  "Session " + id + " is not owned by the orchestrator");
        EXPECT_EQ(h.call("orchestration_send_agent_session_message",
                         {{"sessionId", id}, {"owner", owner("plan", run_id)}, {"prompt", "again"}})["err"],
                  "Session " + id + " is not owned by the orchestrator");
        EXPECT_EQ(h.call("cancel_orchestration_agent_sessions_for_run", {{"runId", run_id}})["ok"], 0);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
