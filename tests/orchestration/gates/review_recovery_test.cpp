/*
 * Checks how a review reservation left behind is recovered before a retry, and how the gate loads
 * its frozen route and stores failures, all against a real store. The fixture leaves one review
 * reserved on a running run; tests then move the time, bind the session or record a dispatch, call
 * recovery and read the rows back with SQL. A second fixture reuses that reserved review for the
 * loading and storing tests.
 */
#include "orchestration/gates/review_recovery.h"

#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "orchestration/gates/frozen_review.h"
#include "orchestration/gates/review_gate_events.h"
#include "orchestration/store/review_executions.h"
#include "orchestration/store/store_fixture.h"

namespace ravel::orchestration::test {
namespace {

constexpr char kSession[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

class StaleReviewTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        // The time of the reservation. The tests count the review's age from here, so it must be
        // set before the reservation is made.
        now = 1'000;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
        // The attempt's state and the managed session are written directly to the tables. Both
        // name the same step and attempt as the review request below.
        exec("UPDATE orchestration_step_attempts SET status = 'verifying', budget_admitted_at = 1 WHERE node_id = "
             "'build'");
        exec(fmt::format("INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, "
                         "created_at) VALUES ('{}', '{}', 'build', 1, 'private_review', 1)",
                         kSession, run.id));
        // Recovery receives this input and no execution id, so its fields must repeat those of the
        // reservation below. Only the timeout is extra.
        input = {run.id, "build", 1, "review", "src1", "tgt1", "main", 60'000};
        auto reserved = authorize_orchestration_review_execution(
            *db, {run.id, "build", 1, "review", "src1", "tgt1", "main"}, kSession, clock);
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // without a reservation to work on.
        ASSERT_TRUE(reserved && reserved->reserved_execution_id);
        execution_id = *reserved->reserved_execution_id;
        state = std::make_shared<AppState>(db);
        sinks = std::make_shared<ReviewGateEventRegistry>();
        // Recovery looks for live bindings through the state, so sharing the registry lets a test
        // bind the session through sinks and have recovery see it.
        state->review_gate_sinks = sinks;
    }

    // Runs recovery and folds its result into a string: an error, "nothing" when it declined to
    // act, or a summary whose first flag tells whether the recovered execution is the fixture's
    // own. The cleanup callback removes nothing and just records the path it was given.
    std::string recover(GateProcessAbsenceProof const& proof) {
        auto r = recover_stale_review_reservation_for_retry_with_process_absence_proof(
            *state, input, proof,
            [this](ReviewSnapshotCleanup const& c) -> std::expected<void, std::string> {
                cleaned = c.snapshot_path;
                return {};
            },
            clock);
        if (!r) return "error: " + r.error();
        if (!*r) return "nothing";
        return fmt::format("recovered {} dispatched={} events={}", (*r)->execution_id == execution_id,
                           (*r)->dispatched, (*r)->events.size());
    }
    std::string status() {
        return scalar(fmt::format("SELECT status FROM orchestration_review_executions WHERE execution_id = '{}'",
                                  execution_id));
    }

    OrchestrationRun run;
    OrchestrationReviewGateInput input;
    std::string execution_id;
    std::shared_ptr<AppState> state;
    std::shared_ptr<ReviewGateEventRegistry> sinks;
    std::string cleaned;
};

// A proof that succeeds for whatever id it is asked about, as if the process were known to have
// ended.
GateProcessAbsenceProof const kGone = [](std::string const&) -> std::expected<void, std::string> { return {}; };

TEST_F(StaleReviewTest, LeavesAYoungBoundOrUnprovenReservationAndFailsAStaleOneOnce) {
    // At an age of 29,999 ms the review is still too young to touch. At exactly kStaleReviewAgeMs
    // it is old enough, so the bound is inclusive.
    now = 1'000 + 29'999;
    EXPECT_EQ(recover(kGone), "nothing");
    now = 1'000 + kStaleReviewAgeMs;
    {
        // A bound session blocks recovery even when the review is old and its process is proven
        // gone. The inner scope drops the lease, so the later calls are not held back by it.
        auto bound = sinks->reserve(kSession, {}, {});
        ASSERT_TRUE(bound);
        EXPECT_EQ(recover(kGone), "nothing");
    }
    // A proof that fails is not an error for the caller: recovery declines, and the reservation
    // stays as it was.
    EXPECT_EQ(recover([](std::string const&) -> std::expected<void, std::string> {
                  return std::unexpected(std::string("pid 7 is alive"));
              }),
              "nothing");
    EXPECT_EQ(status(), "reserved");

    EXPECT_EQ(recover(kGone), "recovered true dispatched=false events=0");
    // The cleanup path ends in the session id, which ties the folder being removed to this review.
    EXPECT_TRUE(cleaned.ends_with(kSession)) << cleaned;
    EXPECT_EQ(status(), "failed");
    EXPECT_EQ(scalar(fmt::format("SELECT settled_at IS NOT NULL FROM orchestration_managed_sessions WHERE session_id = "
                                 "'{}'",
                                 kSession)),
              "1");
    // The row is already failed, so a second call finds no reservation to recover and repeats
    // nothing.
    EXPECT_EQ(recover(kGone), "nothing");
}

// Once a dispatch is recorded, the provider may have used tokens that nobody counted. Recovery
// therefore fails the whole run as well as the review, and the stored message says that usage is
// unavailable.
TEST_F(StaleReviewTest, ARecordedDispatchFailsTheOwningRunBeforeTheReservation) {
    ASSERT_TRUE(mark_orchestration_review_execution_dispatched(*db, execution_id, kSession, clock));
    now = 1'000 + kStaleReviewAgeMs;
    std::string const got = recover(kGone);
    EXPECT_TRUE(got.starts_with("recovered true dispatched=true events=")) << got;
    // Failing the run must hand back events. Their number is deliberately left open, and only zero
    // is ruled out.
    EXPECT_NE(got, "recovered true dispatched=true events=0");
    EXPECT_EQ(status(), "failed");
    EXPECT_EQ(scalar(fmt::format("SELECT status FROM orchestration_runs WHERE id = '{}'", run.id)), "failed");
    EXPECT_TRUE(scalar(fmt::format("SELECT error_message FROM orchestration_review_executions WHERE execution_id = "
                                   "'{}'",
                                   execution_id))
                    .starts_with("Provider usage attestation unavailable after dispatch: private review reservation "
                                 "was recovered before retry"));
}

}  // namespace
}  // namespace ravel::orchestration::test

namespace ravel::orchestration::test {
namespace {

class ReviewGateStoreTest : public StaleReviewTest {
protected:
    // Returns a copy of the plan's review node, which outlives the loaded run. If there is none it
    // returns null, which has no timeoutMs, so the caller's assertion stops the test.
    Json review_node() {
        auto detail = get_orchestration_run(*db, run.id);
        for (Json const& node : detail->run.plan["nodes"])
            if (node["id"] == "review") return node;
        return nullptr;
    }
};

TEST_F(ReviewGateStoreTest, LoadsTheFrozenRouteOfTheWriterAttemptUnderReview) {
    // Forty hexadecimal digits pass as a full object id, and the "short sha" case is one digit
    // below that. The fixture's own "src1" would not do here.
    std::string const sha(40, 'a');
    OrchestrationReviewGateInput in{run.id, "build", 1, "review", sha, sha, "main", 0};
    Json const node = review_node();
    ASSERT_TRUE(node.contains("timeoutMs")) << node.dump();
    in.timeout_ms = node["timeoutMs"].get<std::uint64_t>();
    struct Case {
        std::string name;
        std::function<void(OrchestrationReviewGateInput&)> change;
        std::string want;
    };
    // The attempt has no worktree while these cases run, so they also fix the order of checks: a
    // short sha or an unknown attempt is reported ahead of the missing worktree. The first case
    // changes nothing and must run before the update below.
    Case const cases[] = {
        {"no worktree", [](auto&) {}, "The frozen writer attempt has no retained worktree"},
        {"short sha", [](auto& i) { i.source_sha = std::string(39, 'a'); },
         "Review sourceSha must be a full hexadecimal Git object id"},
        {"unknown attempt", [](auto& i) { i.attempt = 2; }, "Writer attempt " + run.id + ":build:2 does not exist"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto i = in;
        c.change(i);
        auto loaded = load_frozen_review_runtime(*db, i);
        EXPECT_EQ(loaded ? "ok" : loaded.error(), c.want);
    }
    exec("UPDATE orchestration_step_attempts SET worktree_path = '/wt', branch = 'zq/build' WHERE node_id = 'build'");
    auto loaded = load_frozen_review_runtime(*db, in);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->worktree_path, "/wt");
    EXPECT_EQ(loaded->branch, "zq/build");
    EXPECT_EQ(loaded->agent, agents::AgentId::ClaudeCode);
    in.gate_id = "nowhere";
    EXPECT_EQ(load_frozen_review_runtime(*db, in).error(), "Frozen plan has no review gate nowhere");
}

TEST_F(ReviewGateStoreTest, AFailedStoreKeepsTheAttestedUsageInTheFailedRow) {
    OrchestrationReviewGateResult result;
    result.execution_id = execution_id;
    // The review itself succeeded, and only storing it failed. The row must then read as failed
    // yet keep the tokens and cost, since they were really spent.
    result.success = true;
    result.output = "looks fine";
    // A blank error counts as none, so the storage failure takes its place in the stored result.
    result.error = "  ";
    result.input_tokens = 12;
    result.output_tokens = 5;
    result.cost_usd = 0.25;
    // The reason is returned, and written to the error_message column, with its spaces intact. The
    // copy inside the result JSON is trimmed to "disk full".
    EXPECT_EQ(persist_review_gate_failure_with_attested_usage(*db, execution_id, result, " disk full "), " disk full ");
    auto stored = review_gate_result_from_json(
        parse_json(scalar(fmt::format("SELECT result_json FROM orchestration_review_executions WHERE execution_id = "
                                      "'{}'",
                                      execution_id)))
            .value());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_FALSE(stored->success);
    EXPECT_EQ(stored->error, "disk full");
    EXPECT_EQ(stored->input_tokens, 12u);
    EXPECT_EQ(stored->cost_usd, 0.25);
    EXPECT_EQ(scalar(fmt::format("SELECT error_message FROM orchestration_review_executions WHERE execution_id = '{}'",
                                 execution_id)),
              " disk full ");
    // The first call closed the reservation, so this one cannot write. The returned text keeps the
    // original reason in front and appends the storage error, so neither is lost.
    EXPECT_EQ(persist_review_gate_failure(*db, execution_id, "again"),
              "again; additionally failed to persist the closed review grant: Database error: Invalid orchestration "
              "request: review execution reservation is no longer pending failure");
}

}  // namespace
}  // namespace ravel::orchestration::test
