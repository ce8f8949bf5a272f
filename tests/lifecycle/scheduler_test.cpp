/*
 * Tests the scheduler at two levels. The fixture runs whole ticks on a real database, with rows
 * inserted through SQL, a fixed time passed in, and an emitter that keeps the announced payloads;
 * the tests then read both the payloads and the rows left behind. The SchedulerResets tests skip
 * the database and call the functions that choose usage windows and normalise their type names.
 * Time-based jobs fire from next_run_at, while session-reset jobs fire from usage windows and use
 * that column to remember the last reset they fired for.
 */
#include "lifecycle/scheduler.h"

#include <gtest/gtest.h>

#include "storage/feature_tables_support.h"
#include "storage/scheduled_job_store.h"
#include "storage/storage_test_support.h"

namespace ravel::test {
namespace {

// Records announced payloads; fails while `failing` is set.
struct RecordingEmitter {
    std::vector<Json> sent;
    bool failing = false;
    // The function refers to this emitter and reads the flag on each call, so the emitter must
    // outlive it, and a test can switch failures on and off between ticks. A failed call records
    // nothing.
    JobDueEmitter fn() {
        return [this](Json const& payload) -> std::expected<void, std::string> {
            if (failing) return std::unexpected(std::string("window gone"));
            sent.push_back(payload);
            return {};
        };
    }
};

struct SchedulerTest : ::testing::Test {
    OpenedDatabase db;
    RecordingEmitter emitter;

    // Both extra strings are appended to a fixed list, so each must begin with a comma and bring
    // its own quotes for text. For example ", next_run_at" goes with ", 100".
    void job(std::string const& id, std::string const& columns, std::string const& values) {
        db.sql(fmt::format("INSERT INTO scheduled_jobs (id, project_path, name, query, created_at, updated_at{}) "
                           "VALUES ('{}', '/p', 'job {}', 'q', 1, 1{})",
                           columns, id, id, values));
    }
    // Inserts by position, so the values must follow the column order of the table.
    void window(std::string const& agent, std::string const& type, std::int64_t resets_at) {
        db.sql(fmt::format("INSERT INTO usage_windows VALUES ('{}', '{}', {}, 1)", agent, type, resets_at));
    }
    void tick(std::int64_t now) { scheduler_tick(db.db.get(), now, emitter.fn()); }
};

TEST_F(SchedulerTest, TimeBasedJobsAreClaimedAndAnnouncedWithTheirDueTime) {
    job("a", ", next_run_at", ", 100");
    job("b", ", next_run_at", ", 150");
    job("later", ", next_run_at", ", 999");
    tick(200);
    ASSERT_EQ(emitter.sent.size(), 2u);
    // A set, because the order in which time-based jobs are announced is not part of this test.
    std::set<std::pair<std::string, std::int64_t>> got;
    for (auto const& p : emitter.sent) got.emplace(p["id"], p["nextRunAt"]);
    EXPECT_EQ(got, (std::set<std::pair<std::string, std::int64_t>>{{"a", 100}, {"b", 150}}));
    // A second tick one second later announces nothing, as claiming a job took away its due time.
    tick(201);
    EXPECT_EQ(emitter.sent.size(), 2u);
}

TEST_F(SchedulerTest, AJobWhoseAnnouncementFailedIsOfferedAgain) {
    job("a", ", next_run_at", ", 100");
    emitter.failing = true;
    tick(200);
    // The failed announcement must leave the due time in the row. The tick at 220 therefore finds
    // the job again and still reports 100, not the time of the retry.
    EXPECT_EQ(db.query("SELECT next_run_at FROM scheduled_jobs"), std::vector<std::string>{"100"});
    emitter.failing = false;
    tick(220);
    ASSERT_EQ(emitter.sent.size(), 1u);
    EXPECT_EQ(emitter.sent[0]["nextRunAt"], 100);
    EXPECT_EQ(db.query("SELECT next_run_at FROM scheduled_jobs"), std::vector<std::string>{"NULL"});
}

TEST_F(SchedulerTest, ResetJobForBothAgentsFiresEachDueWindowEarliestFirst) {
    // The spaces around "both" are deliberate: the target has to be recognised after trimming.
    job("r", ", kind, reset_target, model, effort", ", 'session_reset', ' both ', 'opus', 'high'");
    window("claude_code", "five_hour", 1000);
    window("codex", "primary", 990);
    // At 1080 the resets at 990 and 1000 are 90 and 80 seconds old, both inside the firing range,
    // so one job is announced twice.
    tick(1080);
    ASSERT_EQ(emitter.sent.size(), 2u);
    EXPECT_EQ(emitter.sent[0]["agentId"], "codex");
    EXPECT_EQ(emitter.sent[0]["nextRunAt"], 990);
    EXPECT_EQ(emitter.sent[1]["agentId"], "claude_code");
    EXPECT_EQ(emitter.sent[1]["nextRunAt"], 1000);
    for (auto const& p : emitter.sent) {
        // A job aimed at both agents is announced without its model and effort, although the row
        // holds 'opus' and 'high'.
        EXPECT_TRUE(p["model"].is_null());
        EXPECT_TRUE(p["effort"].is_null());
        EXPECT_TRUE(p["lastRunAt"].is_null());  // the listed values
    }
    // One row has to remember two firings, so next_run_at holds the later reset, 1000, and the run
    // itself is stamped 1080.
    EXPECT_EQ(db.query("SELECT next_run_at, last_run_at, last_status, updated_at FROM scheduled_jobs"),
              std::vector<std::string>{"1000|1080|'ok'|1080"});
    // At 1100 both resets are still young enough to fire, at 110 and 100 seconds. Only the stored
    // 1000 holds them back.
    tick(1100);  // each reset fires once
    EXPECT_EQ(emitter.sent.size(), 2u);
}

TEST_F(SchedulerTest, ResetJobOfItsOwnAgentKeepsModelAndEffort) {
    job("r", ", kind, agent_id, model", ", 'session_reset', 'claude_code', 'opus'");
    // These two rows must stay silent: one is disabled, and the other shows that the kind is
    // matched with its exact case.
    job("off", ", kind, enabled", ", 'session_reset', 0");
    job("other-kind", ", kind", ", 'Session_Reset'");
    // The stored type is a variant spelling that must be normalised before it matches. The tick at
    // 1060 is the first second at which this reset may fire.
    window("claude_code", "5H", 1000);
    tick(1060);
    ASSERT_EQ(emitter.sent.size(), 1u);
    EXPECT_EQ(emitter.sent[0]["id"], "r");
    EXPECT_EQ(emitter.sent[0]["model"], "opus");
}

TEST_F(SchedulerTest, TimeBasedJobsStillRunWhenUsageWindowsAreUnreadable) {
    job("a", ", next_run_at", ", 100");
    job("r", ", kind", ", 'session_reset'");
    // Without the table the reset job cannot be judged, but that failure must not stop the
    // time-based part of the tick.
    db.sql("DROP TABLE usage_windows");
    tick(200);
    ASSERT_EQ(emitter.sent.size(), 1u);
    EXPECT_EQ(emitter.sent[0]["id"], "a");
}

TEST_F(SchedulerTest, BootSkipAndMissingStateAreLogged) {
    LogCapture logs;
    skip_jobs_missed_at_boot(db.db.get(), 100);  // nothing due: nothing logged
    job("missed", ", next_run_at", ", 99");
    skip_jobs_missed_at_boot(db.db.get(), 100);
    scheduler_tick(nullptr, 100, emitter.fn());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info [scheduler] skipped 1 downtime-missed job(s) at boot",
                                                      "warning [scheduler] AppState unavailable — skipping tick"}));
    // The missed job was dropped and not announced late, and the tick without a database sent
    // nothing either.
    EXPECT_TRUE(emitter.sent.empty());
}

TEST(SchedulerResets, FiringWindowAndWindowChoice) {
    struct Case {
        std::string name;
        std::string agent = "claude_code";
        std::string target = "job_agent";
        std::string job_type = "standard";
        // For a reset job this is the last reset already fired, so an equal value blocks a window
        // and an earlier one does not.
        std::optional<std::int64_t> next_run;
        std::vector<UsageWindow> windows;
        std::int64_t now;
        std::vector<std::string> want;  // "agent@reset"
    };
    auto w = [](std::string agent, std::string type, std::int64_t r) { return UsageWindow{agent, type, r, 0}; };
    // A standard job fires while the reset is at least 60 and less than 150 seconds old: with a
    // reset at 1000, from 1060 to 1149. In the codex case the preferred primary window resets at
    // 5000, and the five-hour window is not used instead, although it is 70 seconds old. In the
    // last case adding to the largest integer would overflow; when the sum is clamped, the end of
    // the range equals now, and as the end is excluded nothing fires.
    Case const cases[] = {
        {.name = "59 s after the reset", .windows = {w("claude_code", "five_hour", 1000)}, .now = 1059, .want = {}},
        {.name = "60 s after", .windows = {w("claude_code", "five_hour", 1000)}, .now = 1060,
         .want = {"claude_code@1000"}},
        {.name = "149 s after", .windows = {w("claude_code", "five_hour", 1000)}, .now = 1149,
         .want = {"claude_code@1000"}},
        {.name = "150 s after", .windows = {w("claude_code", "five_hour", 1000)}, .now = 1150, .want = {}},
        {.name = "warm-up has no upper bound", .job_type = "session_warmup",
         .windows = {w("claude_code", "five_hour", 1000)}, .now = 99999, .want = {"claude_code@1000"}},
        {.name = "already fired for this reset", .next_run = 1000, .windows = {w("claude_code", "five_hour", 1000)},
         .now = 1070, .want = {}},
        {.name = "fired for an earlier reset", .next_run = 500, .windows = {w("claude_code", "five_hour", 1000)},
         .now = 1070, .want = {"claude_code@1000"}},
        {.name = "variant type names", .windows = {w("claude_code", " FIVE-HOURS ", 1000)}, .now = 1070,
         .want = {"claude_code@1000"}},
        {.name = "primary as second choice", .windows = {w("claude_code", "primary", 1000)}, .now = 1070,
         .want = {"claude_code@1000"}},
        {.name = "codex prefers primary", .agent = "codex",
         .windows = {w("codex", "five_hour", 1000), w("codex", "primary", 5000)}, .now = 1070, .want = {}},
        {.name = "another agent's window", .windows = {w("codex", "five_hour", 1000)}, .now = 1070, .want = {}},
        {.name = "target overrides the job agent", .target = "codex",
         .windows = {w("codex", "primary", 1000), w("claude_code", "five_hour", 1000)}, .now = 1070,
         .want = {"codex@1000"}},
        {.name = "equal times keep the target order", .target = "both",
         .windows = {w("codex", "primary", 1000), w("claude_code", "five_hour", 1000)}, .now = 1070,
         .want = {"claude_code@1000", "codex@1000"}},
        {.name = "sums saturate", .windows = {w("claude_code", "five_hour", std::numeric_limits<std::int64_t>::max())},
         .now = std::numeric_limits<std::int64_t>::max(), .want = {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduledJob job;
        job.agent_id = c.agent;
        job.reset_target = c.target;
        job.job_type = c.job_type;
        job.next_run_at = c.next_run;
        std::vector<std::string> got;
        // The order is kept, since the expected lists also fix which agent comes first when resets
        // coincide.
        for (auto const& d : due_session_resets(job, c.windows, c.now))
            got.push_back(d.agent_id + "@" + std::to_string(d.resets_at));
        EXPECT_EQ(got, c.want);
    }
}

// Case, outer spaces, hyphens and plural or short forms are folded into one name. A type without a
// short form, such as "Seven-Day-Opus", is only respelt, and an empty one stays empty.
TEST(SchedulerResets, WindowTypeNormalisation) {
    std::pair<std::string, std::string> const cases[] = {
        {"5h", "five_hour"},        {"FiveHour", "five_hour"},  {"five-hours", "five_hour"},
        {" 7D ", "seven_day"},      {"seven_days", "seven_day"}, {"five_hour", "five_hour"},
        {"Seven-Day-Opus", "seven_day_opus"}, {"", ""},
    };
    for (auto const& [in, want] : cases) EXPECT_EQ(normalize_window_type(in), want) << in;
}

}  // namespace
}  // namespace ravel::test
