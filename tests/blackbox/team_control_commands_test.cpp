// The Team control and query commands through the headless harness, on a
// run stored before start-up and therefore not live: every steering command
// answers its own text (or null) without touching the stored rows, the
// queries read the stored run, and benchmark samples are recorded and listed.
#include <gtest/gtest.h>

#include "blackbox/planted_database.h"
#include "storage/database.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Flattens a reply to one line so that a table row can hold it as plain text. An err wins over ok;
// a string error is written without quotes and any other error as JSON. An ok value is always
// written as JSON, so null becomes "ok: null" and a list keeps its brackets and quotes. The reply
// must carry one of the two keys.
std::string answer_text(Json const& reply) {
    if (reply.contains("err")) return "err: " + (reply["err"].is_string() ? reply["err"].get<std::string>() : reply["err"].dump());
    return "ok: " + reply["ok"].dump();
}

// Plants a run with status interrupted, a lead, two workers and one finished turn, then starts the
// application on that database. The stored run is read before and after the table of steering
// calls and must be equal. The queries then read the planted turn, and last a benchmark sample
// makes the round trip through record and list.
TEST(TeamControlCommands, ARunThatIsNotLiveIsRefusedUntouchedAndStillReadable) {
    TempDir dir;
    // The data folder has to exist before the database is planted in it, as the application that
    // will use it has not started yet.
    fs::create_directories(dir / "data");
    // The worker w2 is inserted before w1 with the same creation time, so the expected list
    // ["w1","w2"] cannot come from insertion order. The single turn belongs to w1 and carries 10
    // input and 5 output tokens, which the metrics below add up.
    plant(dir / "data" / "ravelthorn.db",
          "INSERT INTO team_runs (id, lead_session_id, project_path, workspace_path, multiplier, status, mode, "
          "config_json, created_at) VALUES ('tr', 'lead', '/p', '/p', 3, 'interrupted', 'strict', "
          "'{\"requestedMultiplier\":3}', 1000);"
          "INSERT INTO sessions (id, name, project_path, status, created_at, agent_id, team_run_id, team_role) VALUES "
          "('lead', 'Lead', '/p', 'connected', '2026-01-01T00:00:00Z', 'codex', 'tr', 'lead'), "
          "('w2', 'Two', '/p', 'connected', '2026-01-01T00:00:00Z', 'codex', 'tr', 'worker'), "
          "('w1', 'One', '/p', 'connected', '2026-01-01T00:00:00Z', 'codex', 'tr', 'worker');"
          "INSERT INTO team_turn_ledger (id, run_id, session_id, provider_turn_id, member_role, task_id, "
          "assignment_generation, turn_kind, model, effort, mode, rework, status, input_tokens, output_tokens, "
          "cancellation_epoch, started_at, completed_at) VALUES ('tt-1', 'tr', 'w1', 'p1', 'worker', 'A', 1, "
          "'assignment', 'gpt-5', 'high', 'standard', 0, 'completed', 10, 5, 0, 2000, 3000);");
    // Started only after the rows are in place, so the application meets the run as one left over
    // from earlier.
    Harness h({.data_dir = dir / "data", .home = dir / "home"});
    // Kept as the reference for the comparison after the table. The assertion on its id stops the
    // test early if the planted run was not found, since the rows below would then prove nothing.
    auto const stored_run = h.call("team_run_for_lead", {{"leadSessionId", "lead"}});
    ASSERT_EQ(stored_run["ok"]["id"], "tr") << stored_run.dump();

    struct Case {
        std::string cmd;
        Json args;
        // The reply as answer_text writes it, prefix included.
        std::string answer;
    };
    Json const run = {{"runId", "tr"}};
    // Copies the shared run id and merges the row's own arguments into the copy, so run itself
    // stays unchanged for the calls that need nothing else.
    auto with = [&](Json extra) {
        Json args = run;
        args.update(extra);
        return args;
    };
    // Pairs of rows show which check comes first. Multiplier 6 is refused by range, while 3 is in
    // range and is refused for the interrupted status. "Strict" fails as a mode name because of
    // its capital, while "advisory" is accepted and fails on the run. Lifting the worker
    // restriction is refused outright, but setting it gets as far as the liveness check. In the
    // scale text the literal is split before "1" because a hex escape takes in every hex digit
    // after it, and the 1 would become part of \x97.
    Case const cases[] = {
        {"team_stop_member", with({{"sessionId", "w1"}, {"force", true}}), "err: unknown team run"},
        {"team_stop_member", {{"runId", "nowhere"}, {"sessionId", "w1"}, {"force", false}},
         "err: unknown team run nowhere"},
        {"team_interrupt_member", with({{"sessionId", "w1"}}), "err: unknown team run"},
        {"team_reassign_task", with({{"taskLabel", "A"}, {"targetSessionId", "w2"}}), "err: unknown team run"},
        {"team_rebuild", with({{"sessionId", "w1"}}), "err: w1 is not a live member of tr"},
        {"team_set_worker_agent_restriction", with({{"restricted", false}}),
         "err: Team Runtime v2 keeps native agents disabled for workers so \xC3\x97N remains a global model-turn cap. "
         "Complete the Team before enabling native Multi-Agent."},
        {"team_set_worker_agent_restriction", with({{"restricted", true}}), "err: unknown live team run"},
        {"team_set_native_multi_agent", with({{"enabled", true}}), "err: unknown live team run"},
        {"team_set_mode", with({{"mode", "Strict"}}), "err: unknown ownership mode Strict"},
        {"team_set_mode", with({{"mode", "advisory"}}), "err: unknown team run"},
        {"team_quota_resumed", run, "ok: null"},
        {"team_tick", run, "ok: null"},
        {"team_set_paused", with({{"paused", true}}), "err: unknown team run"},
        {"team_scale", with({{"targetMultiplier", 6}, {"adaptive", false}}),
         "err: active Team multiplier 6 is outside 2..=5; use Stop all for \xC3\x97" "1"},
        {"team_scale", with({{"targetMultiplier", 3}, {"adaptive", false}}), "err: Team run tr cannot scale while interrupted"},
        {"team_send_to_member", with({{"sessionId", "lead"}, {"text", "hi"}}), "err: unknown team run"},
        {"team_get_state", run, "err: Team run tr has no live economic controller"},
        {"team_get_state", {{"runId", "nowhere"}}, "ok: null"},
        {"team_list_turns", {{"runId", "nowhere"}}, "err: Unknown Team run nowhere"},
        {"team_worker_session_ids", Json::object(), R"(ok: ["w1","w2"])"},
        {"team_run_for_lead", {{"leadSessionId", "w1"}}, "ok: null"},
        {"team_list_economic_benchmarks", {{"workloadFingerprint", " "}},
         "err: Team benchmark workload fingerprint cannot be empty"},
        {"team_record_economic_benchmark", {{"input", {{"workloadFingerprint", "wf"}}}},
         "err: invalid args `input` for command `team_record_economic_benchmark`: missing field `cohortId`"},
        {"team_record_economic_benchmark",
         {{"input", Json::array({"c1", "wf", "diff", 2, "parallel", 3, 4, 60000, 9, 1200, 0, 0, 2, 1, nullptr})}},
         "err: Database error: Invalid Team economic benchmark sample"},
    };
    // The arguments are printed with the command because several commands occur more than once in
    // the table.
    for (auto const& c : cases) EXPECT_EQ(answer_text(h.call(c.cmd, c.args)), c.answer) << c.cmd << " " << c.args.dump();

    // Nothing the refusals touched changed the stored run.
    EXPECT_EQ(h.call("team_run_for_lead", {{"leadSessionId", "lead"}})["ok"], stored_run["ok"]);

    // From here on the queries read stored rows, which works although the same run was refused as
    // not live above.
    auto turns = h.call("team_list_turns", run);
    ASSERT_EQ(turns["ok"].size(), 1u) << turns.dump();
    EXPECT_EQ(turns["ok"][0]["id"], "tt-1");
    auto p1 = h.call("team_get_p1_metrics", run);
    EXPECT_EQ(p1["ok"]["totalTurns"], 1) << p1.dump();
    // 10 input plus 5 output tokens of the one planted turn.
    EXPECT_EQ(p1["ok"]["knownTokens"], 15);
    auto p2 = h.call("team_get_p2_metrics", run);
    EXPECT_EQ(p2["ok"]["modelTurns"], 1) << p2.dump();
    // The spending is reported as null and not as zero, so a reader of the metrics has to handle
    // both.
    EXPECT_TRUE(p2["ok"]["creditsSpent"].is_null());
    // An unknown run is an error here, unlike team_get_state, which answers null for the same id.
    // Only the start of the message is compared, leaving the database's own wording after it open.
    auto missing = h.call("team_get_p1_metrics", {{"runId", "nowhere"}});
    EXPECT_TRUE(missing["err"].get<std::string>().starts_with("Database error: Read Team metric epoch failed: "))
        << missing.dump();

    // A sample recorded by position is listed under its exact fingerprint.
    auto recorded = h.call(
        "team_record_economic_benchmark",
        {{"input", Json::array({"c1", "wf", "diff", 3, "parallel", 3, 4, 60000, 9, 1200, 0, 0, 2, 1, 1.5})}});
    // Stops the test if the sample was refused, because the lines below read the recorded entry.
    ASSERT_TRUE(recorded.contains("ok")) << recorded.dump();
    // Only the prefix is checked; the rest of the id is left open.
    EXPECT_TRUE(recorded["ok"]["id"].get<std::string>().starts_with("teb-"));
    auto listed = h.call("team_list_economic_benchmarks", {{"workloadFingerprint", "wf"}});
    // Exactly one entry also shows that the sample refused in the table, which had the same
    // fingerprint "wf", was not stored.
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    // Compares the whole entry: the answer to the recording call has to equal what a later listing
    // reads, id included.
    EXPECT_EQ(listed["ok"][0], recorded["ok"]);
    // The trailing space makes this a different fingerprint, so nothing matches and the list is
    // empty. A fingerprint of only a space is refused in the table, so blank input is an error but
    // surrounding spaces are not trimmed for the lookup.
    EXPECT_EQ(h.call("team_list_economic_benchmarks", {{"workloadFingerprint", "wf "}})["ok"].size(), 0u);
    // An exit code of 0 shows that the refused calls left the application able to shut down
    // normally.
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
