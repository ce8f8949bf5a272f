/*
 * Follows an approval through the store: requested, replayed, decided, and then used as proof that
 * its gate step is complete. gate_request() gives a valid request bound to the approve step, which
 * tests alter to provoke a refusal, and refusal() reduces a result to text that can be compared. A
 * request returns the approval with an optional event, set when the approval is new and empty on a
 * replay. Time comes from the fixture's clock, which a test moves through now.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/rules/gate_proofs.h"
#include "orchestration/rules/journal.h"
#include "orchestration/store/approvals.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

class ApprovalStoreTest : public StoreFixture {
protected:
    OrchestrationRun run;
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
    }
    RequestOrchestrationApprovalInput gate_request() {
        RequestOrchestrationApprovalInput in;
        in.run_id = run.id;
        in.step_id = "approve";
        in.attempt = 1;
        // For a step approval this has to be the gate node itself; the table of refused shapes
        // shows plan being turned down for the same step.
        in.binding_key = "approve";
        in.kind = "step";
        in.prompt = "Ship it?";
        return in;
    }
    // Success reads as accepted, so a request that should fail but does not shows up as a plain
    // mismatch. Refusals lose their common prefix; other errors are compared whole.
    std::string refusal(auto const& result) {
        if (result) return "accepted";
        std::string const m = result.error().message();
        return m.starts_with(kRefused) ? m.substr(kRefused.size()) : m;
    }
};

TEST_F(ApprovalStoreTest, BoundRequestsReplayAndDecisionsProveTheGate) {
    auto first = request_orchestration_approval(*db, gate_request(), clock);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->second);
    EXPECT_EQ(first->first.status, "pending");
    EXPECT_EQ(first->first.request_hash->size(), 64u);
    EXPECT_EQ(dump_json(first->second->payload),
              fmt::format(R"({{"approvalId":"{}","kind":"step","attempt":1,"snapshotSha":null,"bindingKey":"approve",)"
                          R"("requestHash":"{}"}})",
                          first->first.id, *first->first.request_hash));
    // The same run, step, attempt and binding find the stored approval again: same id, and no
    // event since nothing new happened.
    auto replay = request_orchestration_approval(*db, gate_request(), clock);
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->first.id, first->first.id);
    EXPECT_FALSE(replay->second);

    // Moves the clock so that decided_at can be told from the time of the request.
    now += 10;
    auto decided = resolve_orchestration_approval(*db, {first->first.id, true, std::string("me"), std::nullopt}, clock);
    ASSERT_TRUE(decided) << decided.error().message();
    EXPECT_EQ(decided->first.status, "approved");
    EXPECT_EQ(decided->first.decided_at, now);
    EXPECT_EQ(dump_json(decided->second.payload),
              fmt::format(R"({{"approvalId":"{}","status":"approved","attempt":1,"snapshotSha":null}})",
                          first->first.id));
    // A replay now returns the decision already made, not a new pending approval, and a contrary
    // decision after it is refused.
    EXPECT_EQ(request_orchestration_approval(*db, gate_request(), clock)->first.status, "approved");
    EXPECT_EQ(refusal(resolve_orchestration_approval(*db, {first->first.id, false, std::nullopt, std::nullopt}, clock)),
              fmt::format("approval {} was already approved", first->first.id));

    // The stand-alone approval gate is now proven by that decision.
    auto guard = db->lock();
    // The calls above are given the database itself, while the _tx functions work inside a
    // transaction that the caller opens under the lock.
    auto transaction = StoreTransaction::begin(guard->conn(), "Begin test failed");
    auto step = read_step_tx(transaction->tx(), run.id, "approve", std::nullopt);
    auto output = approval_gate_completion_output_tx(transaction->tx(), run, *step);
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ((*output)["id"], first->first.id);
}

TEST_F(ApprovalStoreTest, RequestShapesAreCheckedBeforeTheLock) {
    struct Case {
        std::string name;
        std::function<void(RequestOrchestrationApprovalInput&)> edit;
        std::string expected;
    };
    // Each entry spoils the valid gate request. The padded kind is still held to the rules for
    // tool, and of the five things those need cwd alone is absent. A timeout of zero is too small,
    // and 2 to the 63rd is one above the largest signed 64-bit value. A kind of one space counts
    // as empty.
    std::vector<Case> const cases = {
        {"tool without cwd", [](auto& in) {
             in.kind = " tool ";
             in.snapshot_sha = "abc";
             in.command = "make test";
             in.timeout_ms = 600000;
         }, "tool approvals require bindingKey, snapshotSha, command, cwd, and timeoutMs"},
        {"command unbound", [](auto& in) {
             in.binding_key.reset();
             in.command = "ls";
         }, "bindingKey is required when command, cwd, or timeoutMs is provided"},
        {"attempt without step", [](auto& in) { in.step_id.reset(); }, "stepId is required when approval attempt is provided"},
        {"zero timeout", [](auto& in) { in.timeout_ms = 0; }, "timeoutMs must be positive when provided"},
        {"huge timeout", [](auto& in) { in.timeout_ms = std::uint64_t{1} << 63; },
         "timeoutMs exceeds the durable integer range"},
        {"missing cwd", [](auto& in) { in.cwd = "/does/not/exist"; },
         "cannot canonicalize approval cwd: No such file or directory"},
        {"blank kind", [](auto& in) { in.kind = " "; }, "approval kind must not be empty"},
        {"step gate of another node", [](auto& in) { in.binding_key = "plan"; },
         "step approval must bind the exact authored approval_gate node"},
    };
    for (auto const& c : cases) {
        auto in = gate_request();
        c.edit(in);
        EXPECT_EQ(refusal(request_orchestration_approval(*db, in, clock)), c.expected) << c.name;
    }
    // No refused request may leave a row behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_approvals"), "0");
}

TEST_F(ApprovalStoreTest, UnboundRequestsAreNeverMergedAndTheNativeSubjectNeedsABinding) {
    // Without a binding key there is nothing to recognise a repeat by, so two equal requests make
    // two approvals.
    RequestOrchestrationApprovalInput in;
    in.run_id = run.id;
    in.kind = "question";
    in.prompt = "Continue?";
    auto a = request_orchestration_approval(*db, in, clock);
    auto b = request_orchestration_approval(*db, in, clock);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->first.id, b->first.id);
    EXPECT_EQ(list_orchestration_approvals(*db, run.id)->size(), 2u);
    EXPECT_EQ(refusal(orchestration_native_approval_subject(*db, a->first.id)), "native approval is missing stepId");

    auto bound = request_orchestration_approval(*db, gate_request(), clock);
    auto subject = orchestration_native_approval_subject(*db, bound->first.id);
    ASSERT_TRUE(subject) << subject.error().message();
    EXPECT_EQ(subject->project_path, project);
    EXPECT_FALSE(subject->source_branch);

    ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Failed, std::nullopt}, clock));
    // The same bound request was accepted a few lines above; once the run has failed it is
    // refused, not replayed.
    EXPECT_EQ(refusal(request_orchestration_approval(*db, gate_request(), clock)), "a terminal run cannot request approval");
}

TEST_F(ApprovalStoreTest, AnApprovalOfAnOlderAttemptIsStale) {
    // A second attempt of the step is put beside the first, while gate_request() still asks for
    // attempt 1.
    exec(fmt::format("INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, created_at, "
                     "updated_at) VALUES ('a2', '{}', 'approve', 2, 'pending', 1, 1)",
                     run.id));
    EXPECT_EQ(refusal(request_orchestration_approval(*db, gate_request(), clock)),
              "approval attempt 1 is stale for step approve; latest attempt is 2");
}

}  // namespace
}  // namespace ravel::orchestration::test
