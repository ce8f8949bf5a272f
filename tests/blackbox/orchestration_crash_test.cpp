// The orchestration store under SIGKILL: the application is killed at random
// moments while runs start, events append and definitions save. After every
// kill the database passes its integrity check, every run has its attempts,
// its "run.created" and its start request, each run's events are numbered
// 1..last_event_seq without a gap, and every acknowledged write is present.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "orchestration/plan_fixture.h"
#include "storage/storage_test_support.h"
#include "support/harness.h"
#include "support/temp_dir.h"
#include "support/v2_plan_compiler.h"

namespace ravel::test {
namespace {

// Unset gives 25 rounds. Text that atoi reads as 0, or a negative number, runs no round at all, so
// only the setup save is exercised.
int kill_rounds() {
    char const* rounds = std::getenv("RAVEL_ORCHESTRATION_KILL_ROUNDS");
    return rounds ? std::atoi(rounds) : 25;
}

// Builds the arguments of orchestration_start_run. The definition id, policy and budget are copied
// out of the compiled plan, and the objective and base commit come from the binding it was
// compiled with, so request and plan agree. Two requests differ by run id and project; the hash is
// the same for all of them. The binding must hold a base_sha, since it is dereferenced unchecked.
Json start_line(std::string const& project, std::string const& id) {
    V2PlanBinding binding;
    binding.project_path = project;
    Json plan = compile_v2_plan(plan_fixture_definition(), binding);
    return Json{{"input",
                 {{"id", id},
                  {"requestHash", std::string(64, 'f')},
                  {"definitionId", plan["definitionId"]},
                  {"projectPath", project},
                  {"objective", binding.objective},
                  {"plan", plan},
                  {"policy", plan["policy"]},
                  {"budget", plan["budget"]},
                  {"baseSha", *binding.base_sha}}}};
}

TEST(OrchestrationCrash, KilledAtRandomMomentsTheJournalStaysWholeAndAcknowledgedWritesStay) {
    TempDir dir;
    // Every harness below gets these same options, so each round reopens the database the previous
    // kill left behind and the stored state piles up.
    Harness::Options options{.data_dir = dir / "data", .home = dir / "home"};
    std::filesystem::path const db_path = dir / "data/ravelthorn.db";
    // The fixed seed repeats the same series of delays in every execution; where in the
    // application's work a kill lands still varies with scheduling.
    std::mt19937 random(20261217);
    std::map<std::string, std::int64_t> acked_versions;  // definition id -> version
    std::vector<std::pair<std::string, std::int64_t>> acked_events;  // run id, seq
    std::vector<std::string> acked_runs;
    {
        // This first session is closed rather than killed, so the rounds start from a database
        // that was shut down in order.
        Harness h(options);
        ASSERT_TRUE(h.call("orchestration_save_definition",
                           {{"input", {{"id", "def-release"}, {"name", "Release"}, {"plan", plan_fixture_definition()}}}})
                        .contains("ok"));
        h.close_and_wait();
    }
    for (int round = 0; round < kill_rounds(); ++round) {
        SCOPED_TRACE(round);
        // canonical fails on a path that does not exist, so the folder has to be made first.
        std::filesystem::create_directories(dir / fmt::format("p{}", round));
        std::string const project = std::filesystem::canonical(dir / fmt::format("p{}", round)).string();
        std::string const run_id = fmt::format("run-{}", round);
        {
            Harness h(options);
            // Acknowledged writes: a start, an event and a definition save.
            auto started = h.call("orchestration_start_run", start_line(project, run_id));
            ASSERT_TRUE(started.contains("ok")) << dump_json(started);
            // Recorded only once the reply said ok: the three containers hold nothing but writes
            // the application has acknowledged.
            acked_runs.push_back(run_id);
            auto event = h.call("orchestration_append_event",
                                {{"input", {{"runId", run_id}, {"eventType", "custom.mark.acked"}}}});
            ASSERT_TRUE(event.contains("ok")) << dump_json(event);
            acked_events.emplace_back(run_id, event["ok"]["seq"].get<std::int64_t>());
            // Five ids take turns, so round 7 saves def-2 again after round 2 and the map keeps
            // the newer version.
            std::string const def_id = fmt::format("def-{}", round % 5);
            auto saved = h.call("orchestration_save_definition",
                                {{"input", {{"id", def_id}, {"name", "d"}, {"plan", {{"round", round}}}}}});
            ASSERT_TRUE(saved.contains("ok"));
            acked_versions[def_id] = saved["ok"]["version"].get<std::int64_t>();
            // Then a burst nobody waits for, cut off at a random moment.
            std::filesystem::create_directories(dir / fmt::format("q{}", round));
            std::string const other = std::filesystem::canonical(dir / fmt::format("q{}", round)).string();
            long id = 1000;
            // Only writes the request line and reads no reply, so nothing sent through it enters
            // the acknowledged lists.
            auto send = [&](std::string const& cmd, Json args) {
                h.send_line(dump_json(Json{{"id", ++id}, {"cmd", cmd}, {"args", std::move(args)}}));
            };
            send("orchestration_start_run", start_line(other, fmt::format("burst-{}", round)));
            for (int i = 0; i < 40; ++i) {
                send("orchestration_append_event",
                     {{"input", {{"runId", run_id}, {"eventType", "custom.burst.event"}, {"payload", {{"i", i}}}}}});
                // True for i = 0, 8, 16, 24 and 32, which gives def-0, def-3, def-1, def-4 and
                // def-2: each definition is saved once more per burst.
                if (i % 8 == 0)
                    send("orchestration_save_definition",
                         {{"input", {{"id", fmt::format("def-{}", i % 5)}, {"name", "d"}, {"plan", {{"i", i}}}}}});
            }
            // Between 0 and 19999 microseconds, so the kill can come before the burst is taken up
            // or well into it.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
            // SIGKILL cannot be caught, so no shutdown code runs; waiting for the exit keeps the
            // queries below from racing a live writer.
            h.signal_and_wait(SIGKILL);
        }
        ASSERT_EQ(scalar(db_path, "PRAGMA integrity_check"), "'ok'");
        // Selects the offenders, so an empty list passes. The burst's run may be missing
        // altogether, but if its row exists the rest must too.
        EXPECT_EQ(rows(db_path,
                       "SELECT id FROM orchestration_runs r WHERE NOT EXISTS (SELECT 1 FROM orchestration_step_attempts "
                       "a WHERE a.run_id = r.id) OR NOT EXISTS (SELECT 1 FROM orchestration_events e WHERE e.run_id = "
                       "r.id AND e.seq = 1 AND e.event_type = 'run.created') OR NOT EXISTS (SELECT 1 FROM "
                       "orchestration_start_requests s WHERE s.run_id = r.id)"),
                  std::vector<std::string>{});
        // Count and maximum are both needed: events 1, 2, 4 with last_event_seq 4 fail on the
        // count, and 2, 3, 4 with 3 fail on the maximum.
        EXPECT_EQ(rows(db_path,
                       "SELECT r.id FROM orchestration_runs r WHERE (SELECT COUNT(*) FROM orchestration_events e WHERE "
                       "e.run_id = r.id) <> r.last_event_seq OR (SELECT COALESCE(MAX(seq), 0) FROM orchestration_events "
                       "e WHERE e.run_id = r.id) <> r.last_event_seq"),
                  std::vector<std::string>{});
        // Covers the runs of all rounds so far, so a later kill that loses an older write is
        // noticed too.
        for (auto const& run : acked_runs)
            EXPECT_EQ(scalar(db_path, fmt::format("SELECT COUNT(*) FROM orchestration_runs WHERE id = '{}'", run)), "1");
        for (auto const& [run, seq] : acked_events)
            EXPECT_EQ(scalar(db_path, fmt::format("SELECT event_type FROM orchestration_events WHERE run_id = '{}' AND "
                                                  "seq = {}",
                                                  run, seq)),
                      "'custom.mark.acked'");
        // At least, not equal: an unacknowledged save from a burst may have been committed before
        // the kill and raised the version further.
        for (auto const& [def, version] : acked_versions)
            EXPECT_GE(std::stoll(scalar(db_path, fmt::format("SELECT version FROM orchestration_definitions WHERE id = "
                                                            "'{}'",
                                                            def))),
                      version);
        // The next round's project lease must be free: end this round's runs.
        exec(db_path, "UPDATE orchestration_runs SET status = 'cancelled' WHERE status NOT IN ('succeeded', 'failed', "
                      "'cancelled')");
        // The EXPECT checks let the round finish; stopping here keeps later rounds from repeating
        // the same failure on the same database.
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace ravel::test
