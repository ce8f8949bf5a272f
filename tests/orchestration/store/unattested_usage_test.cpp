/*
 * Checks how a dispatched agent step is closed when its provider usage cannot be attested. The
 * fixture leaves one run in progress with its plan attempt running under a session, and each test
 * calls the terminalizer against that state. An open run is failed together with the attempt,
 * while a run that was cancelled first only has its ended attempt marked. Results are read back
 * through the returned events and through raw SQL on the store.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/store/unattested_usage.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

constexpr std::string_view kMarker = "Provider usage attestation unavailable after dispatch:";

class UnattestedUsageTest : public StoreFixture {
protected:
    OrchestrationRun run;
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
        // A nonzero cost and token count are planted so that a later read of 0 proves they were
        // cleared, not merely never set.
        exec("UPDATE orchestration_step_attempts SET status = 'running', session_id = 'sess', cost_usd = 0.3, "
             "input_tokens = 9 WHERE node_id = 'plan'");
    }
    // The detail text is padded with spaces on purpose; the expected error has them trimmed.
    Result<std::vector<OrchestrationEvent>> terminalize() {
        return terminalize_v2_unattested_provider_usage(*db, run.id, "plan", 1, " turn plan stopped after dispatch ", clock);
    }
};

TEST_F(UnattestedUsageTest, AnOpenRunFailsWithUnknownUsageOnceAndCannotBeRetried) {
    auto events = terminalize();
    ASSERT_TRUE(events) << events.error().message();
    ASSERT_EQ(events->size(), 8u);
    EXPECT_EQ(events->front().payload["trigger"], "step.provider_usage_unattested");
    EXPECT_EQ(events->back().event_type, "run.status_changed");
    std::string const error = fmt::format("{} turn plan stopped after dispatch", kMarker);
    EXPECT_EQ(events->front().payload["error"], error);
    EXPECT_EQ(scalar("SELECT status || '|' || cost_usd_known || '|' || input_tokens FROM orchestration_step_attempts "
                     "WHERE node_id = 'plan'"),
              "failed|0|0");
    EXPECT_EQ(scalar("SELECT status || '|' || error_message FROM orchestration_runs"), "failed|" + error);
    // A repeat call succeeds with no events, so closing the same attempt twice adds nothing to the
    // log.
    EXPECT_TRUE(terminalize()->empty());
    EXPECT_EQ(terminalize_v2_unattested_provider_usage(*db, run.id, "check", 1, "x", clock).error().message(),
              std::string(kRefused) + "unattested provider usage cannot target non-agent step check");
}

TEST_F(UnattestedUsageTest, ALateTurnMarksTheEndedAttemptOfItsOwnSession) {
    ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Cancelled, std::nullopt}, clock));
    // The session id on the attempt row is not enough; ownership needs a matching managed session
    // row, inserted next.
    EXPECT_EQ(terminalize().error().message(),
              std::string(kRefused) + "late unattested provider usage does not own the exact managed attempt");
    exec(fmt::format("INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, "
                     "created_at, settled_at) VALUES ('sess', '{}', 'plan', 1, 'agent_turn', 1, 2)",
                     run.id));
    auto events = terminalize();
    ASSERT_TRUE(events) << events.error().message();
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().event_type, "run.provider_usage_unattested");
    EXPECT_EQ(events->front().payload["trigger"], "late_terminal_after_run_cancellation");
    // The late path keeps the cancelled status and only withdraws the claim that the cost is
    // known.
    EXPECT_EQ(scalar("SELECT status || '|' || cost_usd_known FROM orchestration_step_attempts WHERE node_id = 'plan'"),
              "cancelled|0");
    EXPECT_TRUE(terminalize()->empty());
}

}  // namespace
}  // namespace ravel::orchestration::test
