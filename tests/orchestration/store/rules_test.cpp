/*
 * Checks the rules that decide whether a step may be skipped, whether a success is proven and
 * whether a run may succeed, plus the digests and the SQL filter beside them. The filter and the
 * digests are plain functions and need no database. The other rules read rows through an open
 * OrchestrationTx, so those tests shape the rows with direct SQL, run the rule inside in_tx and
 * compare the refusal text. Several tests change one column at a time and ask again, so the order
 * of their statements matters.
 */
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "orchestration/rules/digests.h"
#include "orchestration/rules/gate_proofs.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/run_success.h"
#include "orchestration/rules/transaction.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

TEST(OrchestrationTx, TransactionControlIsNotARulesStatement) {
    // Leading blanks and letter case do not matter, but the keyword must match as a whole word:
    // "COMMITTED" starts with COMMIT and is still an ordinary statement.
    for (auto const& [sql, control] : std::vector<std::pair<std::string_view, bool>>{
             {"COMMIT", true}, {"  rollback", true}, {"End", true}, {"BEGIN IMMEDIATE", true}, {"savepoint a", true},
             {"RELEASE a", true}, {"SELECT 1", false}, {"UPDATE orchestration_runs SET status = 'x'", false},
             {"COMMITTED", false}})
        EXPECT_EQ(is_transaction_control(sql), control) << sql;
}

TEST(OrchestrationDigests, DomainTagsArePinnedAndEveryFieldCounts) {
    EXPECT_EQ(kMergeOperationKeyTag.size(), 33u);
    EXPECT_EQ(kApprovalBindingTag.size(), 44u);
    EXPECT_EQ(kMergeSnapshotBindingTag.size(), 42u);
    EXPECT_EQ(kAgentCompletionBindingTag.size(), 44u);
    // The set compares contents, so a size of 4 proves that no two tags are equal.
    std::set<std::string_view> const tags = {kMergeOperationKeyTag, kApprovalBindingTag, kMergeSnapshotBindingTag,
                                             kAgentCompletionBindingTag};
    EXPECT_EQ(tags.size(), 4u);

    std::string const key = merge_operation_key("r", "w", 12, "feature", "main", "s1", "t1");
    EXPECT_EQ(key.size(), 64u);
    // The position of a field counts, not just its value: swapping source and target branch gives
    // another key, and so does attempt 1 in place of 12.
    EXPECT_NE(key, merge_operation_key("r", "w", 12, "main", "feature", "s1", "t1"));
    EXPECT_NE(key, merge_operation_key("r", "w", 1, "feature", "main", "s1", "t1"));

    ApprovalBindingRequest request{"tool", "r", "s", 1, "gate", "sha", "make test", std::nullopt, 600};
    ApprovalBindingRequest empty_cwd = request;
    // An absent cwd and an empty one are different requests, so the hash has to tell nullopt from
    // "".
    empty_cwd.cwd = "";
    EXPECT_NE(approval_binding_request_hash(request), approval_binding_request_hash(empty_cwd));
    EXPECT_EQ(approval_binding_request_hash(request), approval_binding_request_hash(request));
}

class RulesTest : public StoreFixture {
protected:
    // Matches by node id alone, so it changes every attempt of that node in every run. That
    // suffices while a test holds one run with one attempt per node.
    void set_status(std::string const& node, std::string const& status) {
        exec(fmt::format("UPDATE orchestration_step_attempts SET status = '{}' WHERE node_id = '{}'", status, node));
    }
    OrchestrationRun run;
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
    }
    // Returns an empty string when the skip is allowed. Otherwise it returns the refusal with the
    // first kRefused.size() characters cut off, so the expectations can leave out the shared
    // prefix.
    std::string skip_refusal(std::string const& node) {
        auto r = in_tx([&](OrchestrationTx& tx) { return validate_v2_skip_authority_tx(tx, run, node); });
        return r ? "" : r.error().message().substr(kRefused.size());
    }
};

TEST_F(RulesTest, SkipAuthorityFollowsTheFrozenFailurePolicies) {
    EXPECT_EQ(skip_refusal("plan"), "V2 node plan has no explicit frozen policy authorizing skip");
    // While no node has failed, writer, merge and gate nodes are refused for their role, each with
    // its own reason.
    EXPECT_EQ(skip_refusal("build"), "V2 agent_task node build cannot be skipped because it carries integration authority");
    EXPECT_EQ(skip_refusal("ship"), "V2 merge node ship cannot be skipped because it carries integration authority");
    EXPECT_EQ(skip_refusal("review"), "V2 gate review cannot be skipped because it protects writer build");
    EXPECT_EQ(skip_refusal("approve"), "V2 node approve has no explicit frozen policy authorizing skip");
    // A failure under "continue" authorizes nothing.
    set_status("check", "failed");
    EXPECT_EQ(skip_refusal("approve"), "V2 node approve has no explicit frozen policy authorizing skip");
    // A failure under the default "stop_run" authorizes every other node, not itself.
    set_status("check", "pending");
    // The check node went back to pending first, so plan is now the one failed node and the
    // answers below depend on its policy alone.
    set_status("plan", "failed");
    // Both nodes were refused above because of their role; a failure under "stop_run" outweighs
    // that.
    EXPECT_EQ(skip_refusal("ship"), "");
    EXPECT_EQ(skip_refusal("review"), "");
    EXPECT_EQ(skip_refusal("plan"), "V2 node plan has no explicit frozen policy authorizing skip");
}

TEST_F(RulesTest, AgentTaskSuccessNeedsItsBindingOverTheStoredOutput) {
    exec("UPDATE orchestration_step_attempts SET status = 'succeeded', session_id = 'sess', "
         "output_json = '{\"summary\":\"ok\",\"score\":10.1}', cost_usd = 0.5, input_tokens = 3 WHERE node_id = 'plan'");
    // Reads the step again on each call, so it sees the row as the latest SQL left it. TRY hands a
    // read error back from the inner lambda, which therefore names its return type.
    auto check = [&] {
        return in_tx([&](OrchestrationTx& tx) -> Result<void> {
            auto step = TRY(read_step_tx(tx, run.id, "plan", std::nullopt));
            return validate_v2_succeeded_step_proof_tx(tx, run, step);
        });
    };
    EXPECT_EQ(check().error().message(),
              std::string(kRefused) + "V2 agent task plan attempt 1 has no backend completion proof");
    // Runs at once as a lambda so that the transaction and then the lock guard are gone before
    // check() opens its own transaction. If the append fails, the && skips the commit.
    auto appended = [&] {
        auto guard = db->lock();
        auto transaction = StoreTransaction::begin(guard->conn(), "Begin test failed");
        auto step = *read_step_tx(transaction->tx(), run.id, "plan", std::nullopt);
        Json payload = {{"attempt", 1}, {"attemptId", step.id}, {"sessionId", "sess"},
                        {"binding", *v2_agent_completion_binding(run.id, step, "sess")}};
        auto event = append_event_tx(transaction->tx(), run.id, std::string("plan"), "step.agent_completed", payload, 1);
        return event && transaction->commit("Commit test failed");
    }();
    ASSERT_TRUE(appended);
    EXPECT_TRUE(check()) << check().error().message();
    // The binding was computed before this change, so the recorded proof no longer fits the row.
    // The refusal changes from "no" proof to an "invalid" one.
    exec("UPDATE orchestration_step_attempts SET output_tokens = 1 WHERE node_id = 'plan'");
    EXPECT_EQ(check().error().message(),
              std::string(kRefused) + "V2 agent task plan attempt 1 has an invalid backend completion proof");
}

TEST_F(RulesTest, WriterMergeProofNeedsACompletedRowOfItsOwnBranchAndKey) {
    exec("UPDATE orchestration_step_attempts SET status = 'succeeded', branch = 'feat' WHERE node_id = 'build'");
    auto proof = [&] {
        auto r = in_tx([&](OrchestrationTx& tx) -> Result<WriterMergeProof> {
            auto step = TRY(read_step_tx(tx, run.id, "build", std::nullopt));
            return completed_writer_merge_proof_tx(tx, run.id, step);
        });
        return r ? std::string("ok ") + r->target_sha : r.error().message().substr(kRefused.size());
    };
    EXPECT_EQ(proof(), "writer build attempt 1 has no backend merge proof");
    // Computed from the same values as the row inserted next, so the key and the columns agree
    // until the test changes one of them.
    std::string const key = merge_operation_key(run.id, "build", 1, "feat", "main", "s1", "t1");
    exec(fmt::format("INSERT INTO orchestration_merge_operations (operation_key, run_id, step_id, attempt, "
                     "source_branch, target_branch, source_sha, target_sha, status, created_at) VALUES "
                     "('{}', '{}', 'build', 1, 'feat', 'main', 's1', 't1', 'intent', 1)",
                     key, run.id));
    EXPECT_EQ(proof(), "writer build attempt 1 merge proof is not completed");
    exec("UPDATE orchestration_merge_operations SET status = 'completed', result_json = '{}', completed_at = 2");
    EXPECT_EQ(proof(), "ok t1");
    // The stored key was derived with t1. With t2 in the column, the key no longer matches the
    // row's own fields.
    exec("UPDATE orchestration_merge_operations SET target_sha = 't2'");
    EXPECT_EQ(proof(), "writer build attempt 1 merge proof has an invalid operation binding");
    // Branch names are compared with case, so 'Feat' is not 'feat'. The target_sha is still t2,
    // yet the branch is what gets reported, so it is checked before the key.
    exec("UPDATE orchestration_step_attempts SET branch = 'Feat' WHERE node_id = 'build'");
    EXPECT_EQ(proof(), "writer build attempt 1 merge proof does not match its durable branch");
}

TEST_F(RulesTest, RunSuccessNeedsThePlansNodesExactly) {
    // The stray row is itself succeeded, so its status cannot be the reason for the refusal. The
    // plan's own steps are still pending, which shows that the set of ids is compared before the
    // statuses.
    exec(fmt::format("INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, created_at, "
                     "updated_at) VALUES ('extra', '{}', 'stray', 1, 'succeeded', 1, 1)",
                     run.id));
    auto r = in_tx([&](OrchestrationTx& tx) { return validate_v2_run_success_tx(tx, run); });
    EXPECT_EQ(r.error().message(),
              std::string(kRefused) + "V2 run cannot succeed because durable step ids differ from its frozen plan");
}

}  // namespace
}  // namespace ravel::orchestration::test
