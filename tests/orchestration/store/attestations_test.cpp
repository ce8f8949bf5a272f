/*
 * Stages terminal attestations of agent steps against a started run and reads the stored rows back
 * through the API and raw SQL. The fixture puts the plan and review attempts in running state
 * bound to session "sess", which stage() uses by default. The first test stores one row and then
 * tries to replay and alter it. The second collects refusals and a gate node, and ends by showing
 * that none of those calls left a row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "orchestration/store/attestations.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

class AttestationStoreTest : public StoreFixture {
protected:
    OrchestrationRun run;
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        // Staging compares the caller's session with the one on the attempt row, so the binding is
        // written here directly, without starting an agent.
        exec("UPDATE orchestration_step_attempts SET status = 'running', session_id = 'sess' "
             "WHERE node_id IN ('plan', 'review')");
    }
    // cost_usd stays unset, which makes the cost unknown, not zero.
    static OrchestrationAgentTerminalAttestation success() {
        OrchestrationAgentTerminalAttestation a;
        a.output = Json::parse(R"({"summary": "done", "ratio": 10.1})");
        a.input_tokens = 12;
        a.output_tokens = 3;
        return a;
    }
    Result<bool> stage(OrchestrationAgentTerminalAttestation const& a, std::string node = "plan",
                       std::int64_t attempt = 1, std::string session = "sess") {
        return stage_orchestration_agent_terminal_attestation(*db, run.id, node, attempt, session, a, clock);
    }
};

TEST_F(AttestationStoreTest, StagedOnceReplayedIdenticallyAndReadBackWithUnknownCost) {
    auto a = success();
    ASSERT_EQ(stage(a), true);
    // The clock moves between the two identical calls, so the row's created_at tells whether the
    // replay rewrote it; the expected value is the time of the first call.
    now += 100;
    ASSERT_EQ(stage(a), true);
    EXPECT_EQ(scalar("SELECT created_at || '|' || cost_usd || '|' || cost_usd_known FROM "
                     "orchestration_agent_terminal_attestations"),
              fmt::format("{}|0.0|0", now - 100));
    auto read = get_orchestration_agent_terminal_attestation(*db, run.id, "plan", 1, "sess");
    ASSERT_TRUE(read && *read);
    // The column holds 0.0 for an unknown cost, but the known flag of 0 turns it back into an
    // absent value on reading.
    EXPECT_FALSE((*read)->cost_usd);
    EXPECT_EQ(dump_json((*read)->output), R"({"summary":"done","ratio":10.1})");
    EXPECT_FALSE(*get_orchestration_agent_terminal_attestation(*db, run.id, "plan", 1, "other"));

    // Each change differs from the stored row in one respect. A cost of 0.0 equals the stored
    // number, yet it counts as a change because the cost was unknown before.
    std::vector<std::pair<std::string, std::function<void(OrchestrationAgentTerminalAttestation&)>>> const changes = {
        {"cost now known", [](auto& x) { x.cost_usd = 0.0; }},
        {"output", [](auto& x) { x.output["summary"] = "other"; }},
        {"tokens", [](auto& x) { x.output_tokens = 4; }},
        {"outcome", [](auto& x) {
             x.outcome = OrchestrationTerminalOutcome::Failed;
             x.error_message = "boom";
         }},
    };
    for (auto const& [name, change] : changes) {
        auto changed = a;
        change(changed);
        EXPECT_EQ(stage(changed).error().message(),
                  std::string(kRefused) + "agent terminal attestation for step plan attempt 1 is immutable")
            << name;
    }
}

TEST_F(AttestationStoreTest, RefusalsBeforeAndInsideTheTransaction) {
    auto a = success();
    struct Case {
        std::string name;
        std::function<Result<bool>()> call;
        std::string expected;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // Blank text counts as missing for the session and for a failure's error, while on a success
    // even an empty error is refused because it is present.
    std::vector<Case> const cases = {
        {"blank session", [&] { return stage(a, "plan", 1, " "); }, "sessionId must not be empty"},
        {"attempt 0", [&] { return stage(a, "plan", 0); }, "attempt must be positive"},
        {"NaN cost", [&] { auto x = a; x.cost_usd = nan; return stage(x); },
         "agent terminal usage must be finite and non-negative"},
        {"blank failure", [&] {
             auto x = a;
             x.outcome = OrchestrationTerminalOutcome::Failed;
             x.error_message = "  ";
             return stage(x);
         }, "a failed or cancelled agent terminal requires an error"},
        {"success with error", [&] { auto x = a; x.error_message = ""; return stage(x); },
         "a successful agent terminal cannot carry an error"},
        {"other session", [&] { return stage(a, "plan", 1, "intruder"); },
         "session intruder does not match the durable writer binding for step plan attempt 1"},
        {"missing attempt", [&] { return stage(a, "plan", 2); }, "step plan attempt 2 does not exist in run " + run.id},
    };
    for (auto const& c : cases) EXPECT_EQ(c.call().error().message(), std::string(kRefused) + c.expected) << c.name;

    exec(fmt::format("INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, session_id, "
                     "created_at, updated_at) VALUES ('p2', '{}', 'plan', 2, 'pending', 'sess2', 1, 1)",
                     run.id));
    // The same call would have passed before the insert: a newer attempt makes attempt 1 stale
    // even while that newer one is still pending.
    EXPECT_EQ(stage(a).error().message(), std::string(kRefused) + "attempt 1 is stale for step plan; latest attempt is 2");
    // A gate node is no agent task: nothing staged, no error.
    auto negative_zero = a;
    // Negative zero passes the non-negative check, so the call gets as far as the node's type and
    // answers false.
    negative_zero.cost_usd = -0.0;
    EXPECT_EQ(stage(negative_zero, "review"), false);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_agent_terminal_attestations"), "0");
}

}  // namespace
}  // namespace ravel::orchestration::test
