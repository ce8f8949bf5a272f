/*
 * Drives the guide, API log, usage, wake and exit commands of a running application through the
 * Harness and checks the JSON replies, the log file and the files left in the data folder. The
 * fixture gives each test its own folder. Where a test edits the database or reads the log itself,
 * it first ends the application, and a second Harness built from the same options then starts on
 * what the first one left behind.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "core/app_info.h"
#include "core/time_format.h"
#include "storage/storage_test_support.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// Everything hangs off one TempDir, so harnesses built from options() within one test share data
// and home, which is how a test restarts the application.
struct AppShellCommandsTest : ::testing::Test {
    TempDir dir;
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
    std::filesystem::path db_path() { return dir / "data/ravelthorn.db"; }
    std::string log_text() {
        return read_text(dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log");
    }
};

TEST_F(AppShellCommandsTest, GuidesAreSavedLoadedUpdatedAndDeleted) {
    Harness h(options());
    // A project without a guide answers ok with null, not an error.
    EXPECT_TRUE(h.call("load_guide", {{"projectPath", "/p"}})["ok"].is_null());

    auto first = h.call("save_guide", {{"projectPath", "/p"}, {"dataJson", "{\"sessions\":[]}"}})["ok"];
    ASSERT_TRUE(first.is_string());
    EXPECT_TRUE(first.get<std::string>().starts_with("guide-"));
    // The second save replaces the first (its id is the save's time in
    // milliseconds, so two saves within one millisecond may share it).
    auto second = h.call("save_guide", {{"projectPath", "/p"}, {"dataJson", "not json at all"}})["ok"];
    ASSERT_TRUE(second.is_string());
    EXPECT_TRUE(second.get<std::string>().starts_with("guide-"));
    // The text comes back unchanged although it is not JSON: dataJson is stored as opaque text.
    EXPECT_EQ(h.call("load_guide", {{"projectPath", "/p"}})["ok"],
              Json({{"id", second}, {"dataJson", "not json at all"}}));
    // Project paths are matched as text, so the trailing slash makes this another project.
    EXPECT_TRUE(h.call("load_guide", {{"projectPath", "/p/"}})["ok"].is_null());

    EXPECT_TRUE(h.call("update_guide_data", {{"guideId", second}, {"dataJson", "v2"}})["ok"].is_null());
    // An unknown id is no error, and the load below still reads "v2", so this update touched no
    // other guide.
    EXPECT_TRUE(h.call("update_guide_data", {{"guideId", "guide-0"}, {"dataJson", "x"}})["ok"].is_null());
    EXPECT_EQ(h.call("load_guide", {{"projectPath", "/p"}})["ok"]["dataJson"], "v2");
    EXPECT_TRUE(h.call("delete_guide_cmd", {{"guideId", second}})["ok"].is_null());
    EXPECT_TRUE(h.call("load_guide", {{"projectPath", "/p"}})["ok"].is_null());
    EXPECT_TRUE(h.call("delete_guides_for_project_cmd", {{"projectPath", "/none"}})["ok"].is_null());
    EXPECT_EQ(h.call("save_guide", {{"projectPath", "/p"}})["err"],
              "invalid args `dataJson` for command `save_guide`: command save_guide missing required key dataJson");
    h.close_and_wait();
    // The log is read after the process has ended, so everything it wrote up to its exit can be
    // found.
    std::string log = log_text();
    EXPECT_NE(log.find("Saved implementation guide " + second.get<std::string>() + " for /p"), std::string::npos);
    EXPECT_NE(log.find("Deleted all guides for /none"), std::string::npos);
}

TEST_F(AppShellCommandsTest, AFailedGuideSaveNamesItsStepAndKeepsTheEarlierGuide) {
    {
        Harness h(options());
        ASSERT_TRUE(h.call("save_guide", {{"projectPath", "/p"}, {"dataJson", "kept"}})["ok"].is_string());
        h.close_and_wait();
    }
    // The trigger refuses only the text 'boom'. ABORT undoes just the failing statement and leaves
    // an open transaction open, so whatever the save did before its insert has to be rolled back
    // by the application for "kept" to survive.
    exec(db_path(), "CREATE TRIGGER refuse BEFORE INSERT ON implementation_guides WHEN NEW.data_json = 'boom' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    Harness h(options());
    EXPECT_EQ(h.call("save_guide", {{"projectPath", "/p"}, {"dataJson", "boom"}})["err"],
              "Failed to save guide: Database error: Insert guide failed: refused");
    EXPECT_EQ(h.call("load_guide", {{"projectPath", "/p"}})["ok"]["dataJson"], "kept");
}

TEST_F(AppShellCommandsTest, ApiLogAndUsageReplies) {
    {
        Harness h(options());  // creates the database
        h.close_and_wait();
    }
    // Taken once, because the same text is inserted below and expected again in the replies.
    std::string now = rfc3339_utc();
    exec(db_path(),
         "INSERT INTO api_logs (id, timestamp, provider, model, session_id, correlation_kind, feature, input_tokens, "
         "output_tokens, cost_usd, cost_usd_known, billing, success) VALUES "
         "('a', '2020-01-01T00:00:00+00:00', 'openai', 'gpt', 's1', 'session', 'digest', 1, 2, 0.5, 1, 'api_key', 1), "
         "('b', '" + now + "', 'anthropic', 'claude', 's2', 'session', 'chat', 3, 4, 0.0, 0, 'api_key', 0);"
         "INSERT INTO sessions (id, agent_id, name, project_path, status, created_at) VALUES "
         "('s1', 'codex', 'n', '/p', 'stopped', '" + now + "')");
    Harness h(options());
    auto logs = h.call("get_api_logs")["ok"];
    ASSERT_EQ(logs.size(), 2u);
    // The later timestamp comes first, so b precedes a. Comparing the dumped text pins the order
    // of the keys as well as their values.
    EXPECT_EQ(logs[0].dump(),
              R"({"id":"b","timestamp":")" + now +
                  R"(","provider":"anthropic","model":"claude","sessionId":"s2","inputTokens":3,"outputTokens":4,"costUsd":0.0,"success":false,"errorMessage":null})");
    auto summary = h.call("get_api_cost_summary")["ok"];
    // Row b has cost_usd_known 0, so its 0.0 counts as an unpriced call and not as a free one: the
    // total is 0.5 over 2 calls, with claude listed as unpriced.
    EXPECT_EQ(summary.dump(),
              R"({"totalCost":0.5,"totalCalls":2,"unpricedCalls":1,"unpricedModels":["claude"],"subscriptionCalls":0,)"
              R"("oldestRetained":"2020-01-01T00:00:00+00:00","byProvider":[{"provider":"anthropic","cost":0.0,)"
              R"("calls":1,"unpricedCalls":1},{"provider":"openai","cost":0.5,"calls":1,"unpricedCalls":0}],)"
              R"("byFeature":[{"feature":"chat","cost":0.0,"calls":1,"unpricedCalls":1},{"feature":"digest",)"
              R"("cost":0.5,"calls":1,"unpricedCalls":0}]})");
    // Usage counts rows of sessions, not of api_logs: s2 appears only in a log row and adds
    // nothing.
    EXPECT_EQ(h.call("agent_usage_breakdown", {{"days", 1}})["ok"].dump(), R"([{"agentId":"codex","sessionCount":1}])");
    // Only the row from 2020 is older than 30 days, so the first cleanup removes 1 and the repeat
    // 0.
    EXPECT_EQ(h.call("cleanup_api_logs", {{"maxAgeDays", 30}})["ok"], 1);
    EXPECT_EQ(h.call("cleanup_api_logs", {{"maxAgeDays", 30}})["ok"], 0);
    // The largest u32 is accepted; a cutoff millions of years back must not wrap round and remove
    // row b.
    EXPECT_EQ(h.call("cleanup_api_logs", {{"maxAgeDays", 4294967295u}})["ok"], 0);
    EXPECT_EQ(h.call("cleanup_api_logs", {{"maxAgeDays", -1}})["err"],
              "invalid args `maxAgeDays` for command `cleanup_api_logs`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(h.call("agent_usage_breakdown", {{"days", 2.5}})["err"],
              "invalid args `days` for command `agent_usage_breakdown`: invalid type: floating point `2.5`, expected "
              "i64");
}

TEST_F(AppShellCommandsTest, WakePongAndTheRecoveryFlag) {
    Harness h(options());
    EXPECT_EQ(h.call("wake_pong")["ok"], 1);
    EXPECT_EQ(h.call("wake_pong")["ok"], 2);
    EXPECT_EQ(h.call("consume_wake_recovery_flag")["ok"], false);
    EXPECT_EQ(h.call("remote_is_enabled")["ok"], false);
}

TEST_F(AppShellCommandsTest, EndOfInputAndSigtermBothRunTheExitSequence) {
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
        // The second pass would otherwise find the first pass's lines. Removing a file that does
        // not exist yet is no error.
        std::filesystem::remove(dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log");
        {
            Harness h(options());
            // Exit code 0 in both cases means SIGTERM is handled and does not itself end the
            // process.
            EXPECT_EQ(by_signal ? h.signal_and_wait(SIGTERM) : h.close_and_wait(), 0);
        }
        std::string log = log_text();
        auto completed = log.find("[exit] Graceful cleanup completed");
        auto settled = log.find("[exit] Final process cleanup: ");
        // Both lines are checked on their own because npos is the largest value: a missing second
        // line would pass the order check below.
        EXPECT_NE(completed, std::string::npos) << log;
        EXPECT_NE(settled, std::string::npos) << log;
        EXPECT_LT(completed, settled);
        EXPECT_EQ(read_text(dir / "data/ravelthorn.db.clean"), "1");
        Harness next(options());
        EXPECT_EQ(next.call("was_clean_shutdown")["ok"], true);
        // SIGKILL cannot be caught, so this run adds no exit lines of its own.
        next.signal_and_wait(SIGKILL);
    }
}

}  // namespace
}  // namespace ravel::test
