// The parts of a Team start and its rollback that need no live lead: the
// request checks, a repeated start, the lead's instructions and what a
// rollback refuses before it touches anything.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/team_start.h"
#include "team/effects/team_effects_fixture.h"
#include "team/effects/team_run_start.h"

namespace ravel::team_effects::test {
namespace {

using TeamStart = TeamEffectsFixture;

TEST_F(TeamStart, TheRequestIsCheckedMultiplierFirst) {
    // The lower bound here is 2, whereas direct registration also takes 1. The row with 9 and
    // Strict is wrong twice and reports the multiplier, which fixes the order of the checks. An
    // empty mode leaves the message ending in a space.
    struct Case {
        std::uint32_t multiplier;
        std::string mode;
        std::string error;
    } const cases[] = {
        {1, "strict", "multiplier 1 out of range 2..=5"},
        {6, "strict", "multiplier 6 out of range 2..=5"},
        {9, "Strict", "multiplier 9 out of range 2..=5"},
        {3, "Strict", "unknown ownership mode Strict"},
        {2, "", "unknown ownership mode "},
    };
    for (auto const& c : cases) {
        auto started = team_start(app, "lead", c.multiplier, c.mode);
        ASSERT_FALSE(started) << c.error;
        EXPECT_EQ(started.error(), c.error);
    }
}

TEST_F(TeamStart, ALeadWithAnUnfinishedRunGetsThatRunBack) {
    // The run is stored in mode strict with these two configuration values, and the repeated start
    // must hand all of them back.
    store_run("run", R"({"scansOnly":true,"fallbackReason":"uncommitted work"})");
    for (std::string status : {"running", "quota_paused", "draining", "interrupted"}) {
        sql(fmt::format("UPDATE team_runs SET status = '{}';", status));
        // The previous round loaded the lead, so it is removed again to test the refusal under
        // each status.
        state->sessions.lock()->erase("lead");
        auto unloaded = team_start(app, "lead", 4, "advisory");
        ASSERT_FALSE(unloaded);
        EXPECT_EQ(unloaded.error(), "The active Team lead is not loaded.");

        SessionInfo lead;
        lead.id = "lead";
        lead.agent_id = agents::AgentId::Codex;
        state->sessions.lock()->insert_or_assign("lead", lead);
        // The request asks for multiplier 4 and advisory, yet the answer still says strict. While
        // an unfinished run exists, the new request's values do not alter it.
        auto again = team_start(app, "lead", 4, "advisory");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ((*again)["run"]["id"], "run") << status;
        EXPECT_EQ((*again)["run"]["mode"], "strict") << status;
        EXPECT_EQ((*again)["session"]["id"], "lead");
        EXPECT_EQ((*again)["scansOnly"], true);
        EXPECT_EQ((*again)["fallbackReason"], "uncommitted work");
    }
    // After four rounds of repeated starts there is still one run row, so none of them made a
    // second run.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_runs"), "1");
}

TEST(TeamLeadInstructions, NameTheWorkersThePlanBlockAndItsLimit) {
    // The argument is the multiplier, which counts the lead, so 3 gives 2 workers in the text.
    std::string const text = team_lead_instructions(3);
    EXPECT_TRUE(text.starts_with("TEAM MODE: you lead a Ravelthorn team with 2 worker session(s) sharing this exact "
                                 "working tree.\n"));
    // The block is matched together with the line breaks around its fences, so it must stand on
    // lines of its own. The ellipsis is spelled as its UTF-8 bytes, which keeps the comparison
    // independent of the source encoding.
    EXPECT_NE(text.find("\n```team-plan\n{\"tasks\":[{\"id\":\"T1\",\"title\":\"\xE2\x80\xA6\",\"goal\":\"what done "
                        "means\",\"files\":[\"repo/relative/globs\"],\"dependsOn\":[]}],\"notes\":\"optional\"}\n```\n"),
              std::string::npos);
    EXPECT_NE(text.find("32 tasks maximum"), std::string::npos);
    EXPECT_NE(text.find("`[team \xE2\x80\xA6]` status digests"), std::string::npos);
    // Five line breaks and none at the end make six lines. An added or dropped line changes this
    // count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_FALSE(text.ends_with("\n"));
}

struct StartAbort : TeamEffectsFixture {
    // This is a fragment without its outer braces, so that a case can close it as it is or append
    // further keys such as teamCreatedWorktree.
    std::string const pre_team = R"("preTeamLead":{"isolation":"shared","wasConnected":true})";
    void reserve(std::string const& config) {
        storage::TeamReservation r{"run", "tm-lead", "te-start", "lead", "/project", "/project", 2, "strict", config,
                                   team::now_ms()};
        // The worker is stored as closed because a connected one is a reason for refusal of its
        // own. One case below sets it back to connected to get that answer.
        sql("INSERT INTO sessions (id, name, project_path, status, created_at, agent_id) VALUES ('lead', 'lead', "
            "'/project', 'connected', '2026-01-01T00:00:00Z', 'codex'), ('w1', 'w1', '/project', 'closed', "
            "'2026-01-01T00:00:00Z', 'codex');");
        ASSERT_TRUE(storage::reserve_team_run_with_lead(db(), r));
        sql("UPDATE sessions SET team_run_id = 'run', team_role = 'worker' WHERE id = 'w1';");
    }
};

TEST_F(StartAbort, WhatARollbackRefusesBeforeItClaimsAnything) {
    // A case changes either the configuration or the rows, and an empty sql string means that the
    // configuration alone is at fault. Missing lead metadata and unreadable JSON end in the same
    // message, so a broken configuration is treated like one without the record.
    struct Case {
        char const* what;
        std::string config;
        std::string sql;
        std::string error;
    } const cases[] = {
        {"no pre-Team record of the lead", "{}", "", "This Team reservation predates durable lead rollback metadata."},
        {"an unreadable configuration", "{", "", "This Team reservation predates durable lead rollback metadata."},
        {"a worktree marker without its path", "{" + pre_team + R"(,"teamCreatedWorktree":true})", "",
         "The Team-created worktree marker has no checkout path."},
        {"a worker still connected", "{" + pre_team + "}", "UPDATE sessions SET status = 'connected' WHERE id = 'w1';",
         "Provisional Team worker w1 is still connected; close it before aborting startup."},
        {"a registered run", "{" + pre_team + "}",
         "INSERT INTO team_events (id, run_id, ts, kind, payload_json) VALUES ('te-r', 'run', 1, 'run_registered', "
         "'{}');",
         "A registered Team run cannot use start rollback."},
        {"a finished reservation", "{" + pre_team + "}", "UPDATE team_runs SET status = 'completed';",
         "Only a running Team start reservation can be aborted."},
    };
    for (auto const& c : cases) {
        // All the cases use the run id run and the same two sessions, so the rows of the previous
        // case must go before reserve() inserts them again.
        sql("DELETE FROM team_runs; DELETE FROM team_members; DELETE FROM team_events; DELETE FROM sessions; "
            "DELETE FROM team_run_control;");
        reserve(c.config);
        if (!c.sql.empty()) sql(c.sql);
        auto aborted = team_abort_start(app, "run");
        ASSERT_FALSE(aborted) << c.what;
        EXPECT_EQ(aborted.error(), c.error) << c.what;
        // The claim event marks the point where the rollback takes hold of the reservation. Its
        // absence shows that the refusal came before that.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'run_abort_claimed'"), "0") << c.what;
    }
    auto missing = team_abort_start(app, "ghost");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Team reservation ghost was not found.");
}

TEST_F(StartAbort, ALiveRunOrAWorkerStillRunningIsRefused) {
    reserve("{" + pre_team + "}");
    // The stored reservation stays as it is and only the registry gets a live run, so it is the
    // registry entry that causes the refusal. It is removed again below to let the next attempts
    // get further.
    teams->insert_run("run", team::RunRuntime::with_runtime_config(
                                 team::TeamCoordinator::with_injection_cap("run", "lead", true, 30),
                                 team::MessagingPortKind::InjectedTurns, 2, 2, true));
    auto live = team_abort_start(app, "run");
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error(), "A live Team run cannot use start rollback.");
    teams->remove_run("run");

    // A worker stored as closed that still has a live process: the claim is
    // made (once), the proof refuses.
    agent("w1");
    // The second attempt finds the claim of the first and goes on with it, failing on the same
    // process. That is why the event count below is 1 and not 2.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto running = team_abort_start(app, "run");
        ASSERT_FALSE(running);
        EXPECT_EQ(running.error(), "Provisional Team worker w1 still has a live process.");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_events WHERE kind = 'run_abort_claimed'"), "1");
    // The failed rollback must not have deleted the worker's session, since its process is still
    // there.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE id = 'w1'"), "1");
}

}  // namespace
}  // namespace ravel::team_effects::test
