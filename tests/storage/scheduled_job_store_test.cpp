/*
 * Checks the stored life of scheduled jobs and their runs, along with how both are read from and
 * written to JSON. A claim takes due jobs by clearing next_run_at, and the returned copies still
 * carry the time, which lets the caller release the claim or arm the job again. Jobs and runs are
 * written by upserts that preserve some first values, and runs are kept apart from jobs so that
 * history survives a job's deletion. Many tests seed rows with raw SQL, then compare the columns
 * afterwards, so they see the effects on jobs that the calls should leave alone.
 */
#include "storage/scheduled_job_store.h"

#include <gtest/gtest.h>

#include "feature_tables_support.h"
#include "json/json.h"
#include "json/read.h"

namespace ravel::test {
namespace {

// The database is declared before the store because members are built in declaration order and the
// store is constructed from it. Every test gets a new fixture and so its own database object.
struct ScheduledJobStoreTest : ::testing::Test {
    OpenedDatabase db;
    ScheduledJobStore store{*db.db};

    // Values are pasted into the SQL as they stand, so next_run may be a number or NULL. Extra
    // columns and values must each start with a comma: ", enabled" with ", 0" ends the column list
    // in "next_run_at, enabled" and the values in "50, 0".
    void job(std::string const& id, std::string const& next_run, std::string const& extra_columns = "",
             std::string const& extra_values = "") {
        db.sql(fmt::format("INSERT INTO scheduled_jobs (id, project_path, name, query, created_at, updated_at, "
                           "next_run_at{}) VALUES ('{}', '/p', 'job {}', 'q', 1, 1, {}{})",
                           extra_columns, id, id, next_run, extra_values));
    }
    // Each row comes back as one text with quoted strings and a bar between columns, such as
    // 'due'|NULL, ordered by id so that whole tables can be compared.
    std::vector<std::string> next_runs() { return db.query("SELECT id, next_run_at FROM scheduled_jobs ORDER BY id"); }
};

// Sorted, so the tests do not depend on the order in which a claim returns its jobs.
std::vector<std::string> ids(std::vector<ScheduledJob> const& jobs) {
    std::vector<std::string> out;
    for (auto const& j : jobs) out.push_back(j.id);
    std::sort(out.begin(), out.end());
    return out;
}

// One job for each reason to be claimed or passed over. The disabled and session_reset jobs are
// long overdue at 50, so only their flag or kind can keep them out.
TEST_F(ScheduledJobStoreTest, ClaimTakesEachDueJobOnce) {
    job("due", "100");
    job("exactly-now", "200");
    job("later", "201");
    job("unarmed", "NULL");
    job("disabled", "50", ", enabled", ", 0");
    job("reset", "50", ", kind", ", 'session_reset'");

    // The limit is inclusive: at time 200 the jobs armed for 100 and 200 are taken and the one for
    // 201 is not.
    auto claimed = store.claim_due_scheduled_jobs(200).value();
    EXPECT_EQ(ids(claimed), (std::vector<std::string>{"due", "exactly-now"}));
    // The returned copies keep the time they were due even though the rows now hold NULL; a caller
    // needs it to release the claim.
    for (auto const& j : claimed) EXPECT_TRUE(j.next_run_at.has_value());
    EXPECT_EQ(next_runs(), (std::vector<std::string>{"'disabled'|50", "'due'|NULL", "'exactly-now'|NULL",
                                                     "'later'|201", "'reset'|50", "'unarmed'|NULL"}));
    // The first claim disarmed its jobs, so a repeated call at the same time cannot start them
    // twice.
    EXPECT_TRUE(store.claim_due_scheduled_jobs(200).value().empty());
}

TEST_F(ScheduledJobStoreTest, AFailedClaimChangesNothing) {
    job("a", "100");
    job("b", "100");
    // Makes the update of "b" fail while "a" can still be updated. Both must stay armed at 100,
    // which shows that the claim is all or nothing.
    db.sql("CREATE TRIGGER refuse BEFORE UPDATE ON scheduled_jobs WHEN OLD.id = 'b' "
           "BEGIN SELECT RAISE(ABORT, 'no'); END;");
    auto claimed = store.claim_due_scheduled_jobs(200);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().message(), "Database error: Claim update: no");
    EXPECT_EQ(next_runs(), (std::vector<std::string>{"'a'|100", "'b'|100"}));
}

TEST_F(ScheduledJobStoreTest, ReleaseRestoresOnlyAJobStillDisarmed) {
    job("a", "100");
    job("b", "100");
    ASSERT_EQ(store.claim_due_scheduled_jobs(200).value().size(), 2u);
    // Job b is armed again between its claim and its release. The release must then report false
    // and keep 500, or it would overwrite the newer schedule with the old time.
    ASSERT_TRUE(store.set_scheduled_job_next_run("b", 500, std::nullopt, std::nullopt, 300));
    EXPECT_TRUE(store.release_scheduled_job_claim("a", 100).value());
    EXPECT_FALSE(store.release_scheduled_job_claim("b", 100).value());
    EXPECT_EQ(next_runs(), (std::vector<std::string>{"'a'|100", "'b'|500"}));
    // Job a is back at 100 and therefore due once more, while b waits for 500.
    EXPECT_EQ(ids(store.claim_due_scheduled_jobs(200).value()), std::vector<std::string>{"a"});
}

// Skipping disarms missed jobs without running them. The cutoff is exclusive, so 99 is stale and
// 100 is not; the other four jobs sit at 10 and are spared by their chain part, type, kind or
// disabled flag.
TEST_F(ScheduledJobStoreTest, StaleSkipLeavesChainsAutoContinueAndTheCutoffItself) {
    job("missed", "99");
    job("at-cutoff", "100");
    job("chain", "10", ", chain_part", ", 3");
    job("auto", "10", ", job_type", ", 'auto_continue'");
    job("reset", "10", ", kind", ", 'session_reset'");
    job("disabled", "10", ", enabled", ", 0");
    EXPECT_EQ(store.skip_stale_scheduled_jobs(100).value(), 1);
    EXPECT_EQ(next_runs(), (std::vector<std::string>{"'at-cutoff'|100", "'auto'|10", "'chain'|10", "'disabled'|10",
                                                     "'missed'|NULL", "'reset'|10"}));
}

// Leaving out the next run disarms the job, whereas leaving out the last run or status keeps what
// is stored. Only the first of the three optional arguments can clear its column.
TEST_F(ScheduledJobStoreTest, RearmKeepsLastRunAndStatusWhenNotGiven) {
    job("a", "100", ", last_run_at, last_status", ", 7, 'ok'");
    ASSERT_TRUE(store.set_scheduled_job_next_run("a", std::nullopt, std::nullopt, std::nullopt, 42));
    EXPECT_EQ(db.query("SELECT next_run_at, last_run_at, last_status, updated_at FROM scheduled_jobs"),
              std::vector<std::string>{"NULL|7|'ok'|42"});
    ASSERT_TRUE(store.set_scheduled_job_next_run("a", 900, 800, "fired", 43));
    EXPECT_EQ(db.query("SELECT next_run_at, last_run_at, last_status, updated_at FROM scheduled_jobs"),
              std::vector<std::string>{"900|800|'fired'|43"});
}

TEST_F(ScheduledJobStoreTest, JobsListOldestFirstAndWriteEveryKey) {
    // Most columns are left out here, so the JSON below shows the table's own defaults, such as
    // kind "daily" and jobType "standard". The newer job is inserted first to prove that the list
    // sorts by creation time.
    db.sql("INSERT INTO scheduled_jobs (id, project_path, name, query, created_at, updated_at) "
           "VALUES ('new', '/p', 'n', 'q', 20, 20), ('old', '/p', 'o', 'q', 10, 11)");
    auto jobs = store.list_scheduled_jobs().value();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].id, "old");
    EXPECT_EQ(dump_json(json::write(jobs[0])),
              R"({"id":"old","projectPath":"/p","name":"o","query":"q","agentId":"claude_code","model":null,)"
              R"("effort":null,"enabled":true,"kind":"daily","timeOfDay":null,"daysOfWeek":null,"runAt":null,)"
              R"("intervalMinutes":null,"nextRunAt":null,"lastRunAt":null,"lastStatus":null,"taskIds":null,)"
              R"("jobType":"standard","parallelTasks":false,"resetTarget":"job_agent","continueUntilDone":true,)"
              R"("chainPart":0,"targetSessionId":null,"createdAt":10,"updatedAt":11})");

    // A text in a numeric column fails the entire listing instead of dropping one job. The index
    // in the message counts from zero: id is 0 and enabled is 7.
    db.sql("UPDATE scheduled_jobs SET enabled = 'yes' WHERE id = 'new'");
    auto bad = store.list_scheduled_jobs();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Database error: Row iterate: Invalid column type Text at index: 7, name: enabled");
}

TEST_F(ScheduledJobStoreTest, UsageWindowsByAgentThenType) {
    // There is no column list, so the values depend on the table's column order: agent, window
    // type, reset time and one more number.
    db.sql("INSERT INTO usage_windows VALUES ('codex', 'primary', 5, 1), ('claude_code', 'seven_day', 7, 1), "
           "('claude_code', 'five_hour', 3, 1)");
    auto windows = store.list_usage_windows().value();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].window_type, "five_hour");
    EXPECT_EQ(windows[1].window_type, "seven_day");
    EXPECT_EQ(windows[2].agent_id, "codex");
    EXPECT_EQ(windows[2].resets_at, 5);
}

// Reports a failed read without ending the test, because the fatal assertions work only in
// functions that return void. The default job lets the caller carry on after the failure is
// recorded.
ScheduledJob read_job(std::string const& text) {
    auto job = json::read<ScheduledJob>(parse_json(text).value());
    EXPECT_TRUE(job) << (job ? "" : job.error());
    return job.value_or(ScheduledJob{});
}

// Absent optional fields take defaults, and an explicit null is accepted for model. The same null
// is refused for jobType, which may be left out but not nulled.
TEST_F(ScheduledJobStoreTest, JobReaderDefaultsAndRefusals) {
    auto job = read_job(R"({"id":"j","projectPath":"/p","name":"n","query":"q","agentId":"codex","model":null,)"
                        R"("enabled":true,"kind":"daily","createdAt":1,"updatedAt":2})");
    EXPECT_EQ(job.job_type, "standard");
    EXPECT_EQ(job.reset_target, "job_agent");
    EXPECT_FALSE(job.parallel_tasks);
    EXPECT_TRUE(job.continue_until_done);
    EXPECT_EQ(job.chain_part, 0);
    EXPECT_FALSE(job.model);

    struct Case {
        char const* text;
        char const* error;
    };
    Case const cases[] = {
        {R"({"id":"j","projectPath":"/p","name":"n","query":"q","agentId":"a","enabled":true,"kind":"d",)"
         R"("updatedAt":2})",
         "missing field `createdAt`"},
        {R"({"id":"j","id":"k","projectPath":"/p"})", "duplicate field `id`"},
        {R"({"id":"j","projectPath":"/p","name":"n","query":"q","agentId":"a","enabled":true,"kind":"d",)"
         R"("jobType":null,"createdAt":1,"updatedAt":2})",
         "invalid type: null"},
    };
    for (auto const& c : cases) {
        // The parser is told to keep repeated keys, so the duplicate id reaches the job reader and
        // the refusal comes from there.
        auto r = json::read<ScheduledJob>(parse_json(c.text, DuplicateKeys::KeepAll).value());
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }

    // A run without a part number counts as part 1.
    auto run = json::read<ScheduledJobRun>(parse_json(
        R"({"id":"r","jobId":"j","projectPath":"/p","jobName":"n","status":"running","outcome":"","startedAt":5})")
                                               .value())
                   .value();
    EXPECT_EQ(run.part_number, 1);
    EXPECT_EQ(run.report, "");
    EXPECT_FALSE(run.finished_at);
}

TEST_F(ScheduledJobStoreTest, UpsertKeepsTheFirstCreationTimeAndOverwritesTheRest) {
    auto job = read_job(R"({"id":"j","projectPath":"/p","name":"first","query":"q","agentId":"codex",)"
                        R"("enabled":true,"kind":"daily","nextRunAt":100,"createdAt":10,"updatedAt":10})");
    ASSERT_TRUE(store.upsert_scheduled_job(job));
    // Changes every kind of field at once: the name, update time and status are replaced, the
    // cleared next run is written as NULL, and created_at stays 10 despite the 99.
    job.name = "second";
    job.created_at = 99;
    job.updated_at = 50;
    job.next_run_at.reset();
    job.last_status = "ok";
    ASSERT_TRUE(store.upsert_scheduled_job(job));
    EXPECT_EQ(db.query("SELECT name, created_at, updated_at, next_run_at, last_status FROM scheduled_jobs"),
              std::vector<std::string>{"'second'|10|50|NULL|'ok'"});

    ASSERT_TRUE(store.set_scheduled_job_enabled("j", false, std::nullopt, 60));
    EXPECT_EQ(db.query("SELECT enabled, next_run_at, updated_at FROM scheduled_jobs"),
              std::vector<std::string>{"0|NULL|60"});
    // Switching a job that does not exist is a success that changes nothing.
    ASSERT_TRUE(store.set_scheduled_job_enabled("nobody", true, 5, 60));
}

TEST_F(ScheduledJobStoreTest, RunsUpdateInPlaceListNewestFirstAndOutliveTheirJob) {
    // Fields are filled by position, so the order must follow the struct's declaration; the JSON
    // further down shows the same order.
    ScheduledJobRun run{"r1", "j", "/p", "job", std::nullopt, "running", "", 10, std::nullopt, "", 1, "", ""};
    ASSERT_TRUE(store.insert_scheduled_job_run(run));
    run.job_name = "renamed";
    run.started_at = 99;
    run.status = "done";
    run.finished_at = 20;
    run.report = "all good";
    // Inserting the same id again updates the run in place. Status, finish time and report are
    // replaced, but the job name and start time stay as first recorded, so renaming a job does not
    // rewrite its history.
    ASSERT_TRUE(store.insert_scheduled_job_run(run));
    ASSERT_TRUE(store.insert_scheduled_job_run(
        {"r2", "j", "/p", "job", "s1", "running", "", 30, std::nullopt, "", 2, "", ""}));
    ASSERT_TRUE(store.insert_scheduled_job_run(
        {"r3", "other", "/q", "o", std::nullopt, "done", "ok", 15, 16, "", 1, "", ""}));

    // Collects run ids in the order the store lists them. Without a job it covers every project,
    // giving start times 30, 15 and 10 for r2, r3 and r1.
    auto runs_of = [&](std::optional<std::string_view> job) {
        std::vector<std::string> out;
        auto const runs = store.list_scheduled_job_runs(job).value();
        for (auto const& r : runs) out.push_back(r.id);
        return out;
    };
    EXPECT_EQ(runs_of(std::nullopt), (std::vector<std::string>{"r2", "r3", "r1"}));
    EXPECT_EQ(runs_of("j"), (std::vector<std::string>{"r2", "r1"}));
    // The list is newest first, so the last entry is r1, the run that was updated above.
    auto first = store.list_scheduled_job_runs("j").value().back();
    EXPECT_EQ(first.job_name, "job");
    EXPECT_EQ(first.started_at, 10);
    EXPECT_EQ(first.status, "done");
    EXPECT_EQ(first.report, "all good");
    EXPECT_EQ(dump_json(json::write(first)),
              R"({"id":"r1","jobId":"j","projectPath":"/p","jobName":"job","sessionId":null,"status":"done",)"
              R"("outcome":"","startedAt":10,"finishedAt":20,"report":"all good","partNumber":1,"endedReason":"",)"
              R"("tasksCompleted":""})");

    // The job row is created only now, so there is something to delete. Both of its runs must
    // remain after the deletion, and they go only when their own delete call is made.
    job("j", "NULL");
    ASSERT_TRUE(store.delete_scheduled_job("j"));
    ASSERT_TRUE(store.delete_scheduled_job("j"));
    EXPECT_EQ(runs_of("j").size(), 2u);
    ASSERT_TRUE(store.delete_scheduled_job_runs("j"));
    // Clearing the runs of an unknown job also succeeds, and r3 is left because it belongs to
    // another job.
    ASSERT_TRUE(store.delete_scheduled_job_runs("never"));
    EXPECT_EQ(runs_of(std::nullopt), (std::vector<std::string>{"r3"}));
}

}  // namespace
}  // namespace ravel::test
