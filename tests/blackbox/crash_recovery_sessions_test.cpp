// Recovery after the application is killed outright: the agents it started
// (and what they started in their own process groups) do not outlive the
// next start, the sessions that were open are offered for recovery, and
// closing one of them afterwards keeps its conversation id for a resume.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_cli/fake_cli_support.h"
#include "process/process_probe.h"
#include "blackbox/fake_claude_project.h"
#include "support/harness.h"
#include "support/sync.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

struct CrashRecoveryBlackBox : FakeClaudeProjectTest {
    fs::path scenario = dir / "grandchild.jsonl";

    void SetUp() override {
        FakeClaudeProjectTest::SetUp();
        // Each agent leaves a long sleeper in its own process group, then
        // answers every prompt with a turn.
        write_scenario(scenario, {
                                     Json{{"auto_control", "success"}},
                                     Json{{"spawn", "exec sleep 600"}},
                                     Json{{"serve_turns", {{"text", "ok"}, {"count", 0}}}},
                                 });
    }

    Harness::Options crash_options() {
        auto o = options();
        o.env["FAKE_CLAUDE_SCENARIO"] = scenario.string();
        return o;
    }

    std::optional<FakeRun> run_of(std::string const& id) {
        return wait_for_fake_run(dir / "records", [&](FakeRun const& r) {
            return r.mode() == "session" && r.start["env"].value("RAVELTHORN_SESSION_ID", "") == id &&
                   r.event("spawned").has_value();
        });
    }

    /// The pid the run recorded for its grandchild.
    static pid_t grandchild_of(FakeRun const& run) {
        auto e = run.event("spawned");
        return e && (*e)["spawned"].is_number_integer() ? (*e)["spawned"].get<pid_t>() : 0;
    }

    /// True while pid names a process that is not a zombie.
    static bool alive(pid_t pid) {
        auto st = proc::read_stat(pid);
        return st && !st->zombie();
    }

    static std::optional<Json> persisted_row(Harness& h, std::string const& id) {
        Json rows = h.call("list_persisted_sessions");
        if (!rows.contains("ok") || !rows["ok"].is_array()) return std::nullopt;
        for (auto const& row : rows["ok"])
            if (row.value("id", "") == id) return row;
        return std::nullopt;
    }

    /// Waits for a completed text turn of the session.
    static bool answered(Harness& h, std::string const& id) {
        return h
            .wait_for([&](Json const& j) {
                return j.value("event", "") == "claude-chat-" + id && j["payload"].value("type", "") == "text_complete";
            })
            .has_value();
    }
};

TEST_F(CrashRecoveryBlackBox, AKilledAppLeavesNoAgentBehindAndOffersItsOpenSessions) {
    std::vector<std::string> ids;
    std::vector<pid_t> groups, grandchildren;
    {
        Harness h(crash_options());
        for (int i = 0; i < 2; ++i) {
            Json created = h.call("create_session", {{"projectPath", repo->path().string()}});
            ASSERT_TRUE(created.contains("ok")) << dump_json(created) << h.stderr_text();
            std::string const id = created["ok"]["id"];
            auto run = run_of(id);
            ASSERT_TRUE(run) << "no agent run with a grandchild for " << id;
            ASSERT_EQ(h.call("send_message", {{"sessionId", id}, {"prompt", "hello"}})["ok"], nullptr);
            ASSERT_TRUE(answered(h, id)) << h.stderr_text();
            pid_t const grandchild = grandchild_of(*run);
            ASSERT_GT(grandchild, 0) << dump_json(run->events);
            ids.push_back(id);
            groups.push_back(run->start["pgid"].get<pid_t>());
            grandchildren.push_back(grandchild);
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ASSERT_TRUE(alive(groups[i]));
            ASSERT_TRUE(alive(grandchildren[i]));
            auto st = proc::read_stat(grandchildren[i]);
            ASSERT_TRUE(st);
            EXPECT_EQ(st->pgrp, groups[i]);
        }
        EXPECT_EQ(h.signal_and_wait(SIGKILL), 128 + SIGKILL);
    }
    // The agents end with their input, but nothing ended their grandchildren.
    for (pid_t grandchild : grandchildren) EXPECT_TRUE(alive(grandchild));

    Harness h(crash_options());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return !alive(groups[i]) && !alive(grandchildren[i]); }))
            << "agent group " << groups[i] << " survived the restart";
        EXPECT_TRUE(eventually([&] {
            auto members = proc::group_members(groups[i]);
            return std::none_of(members.begin(), members.end(), [](auto const& m) { return !m.zombie(); });
        }));
    }

    // Rows still marked open stay as they were; both are offered for recovery
    // with their conversation ids.
    for (auto const& id : ids) {
        auto row = persisted_row(h, id);
        ASSERT_TRUE(row) << id;
        EXPECT_EQ(row->value("cli_session_id", ""), "cli-fake") << dump_json(*row);
    }
    Json crashed = h.call("list_crashed_sessions");
    ASSERT_TRUE(crashed.contains("ok") && crashed["ok"].is_array()) << dump_json(crashed);
    std::vector<std::string> offered;
    for (auto const& e : crashed["ok"]) offered.push_back(e.value("session_id", ""));
    std::sort(offered.begin(), offered.end());
    auto expected = ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected) << dump_json(crashed);

    // Closing a recovered row keeps the id a resume needs.
    Json closed = h.call("close_session", {{"sessionId", ids[0]}});
    ASSERT_TRUE(closed.contains("ok")) << dump_json(closed);
    auto row = persisted_row(h, ids[0]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value("cli_session_id", ""), "cli-fake") << dump_json(*row);
    Json durable = h.call("get_durable_cli_session_id", {{"sessionId", ids[0]}});
    EXPECT_EQ(durable["ok"], "cli-fake") << dump_json(durable);
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
