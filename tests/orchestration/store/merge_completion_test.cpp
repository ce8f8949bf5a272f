/*
 * Checks how a closed writer's attestation and the completed reviews of the same merge are folded
 * into one output, one cost and two token totals, and how stored merge intents are read back. The
 * fixture writes the writer's rows with plain SQL, tests add reviews, and completion() runs the
 * rule in a transaction and renders the answer as one line. Numbers in the expected strings
 * therefore start from the seeded usage of 1.5, 10 and 20. The last test leaves the completion
 * rule aside and reads merge operation rows.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/rules/merge_completion.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/store/frame.h"
#include "orchestration/store/merge_intents.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

class WriterCompletionTest : public StoreFixture {
protected:
    OrchestrationRun run;
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        seed();
    }
    // The closed writer and its attestation, and no review.
    void seed() {
        // The refusal cases seed again on every pass, so rows of the previous case must go first;
        // a leftover review would be counted in the next total.
        exec("DELETE FROM orchestration_review_executions; DELETE FROM orchestration_agent_terminal_attestations; "
             "DELETE FROM sessions");
        exec("INSERT INTO sessions (id, agent_id, name, project_path, status, created_at, was_open, model) VALUES "
             "('w', 'claude_code', 'writer', '/p', 'closed', 'now', 0, 'm1')");
        // The doubled braces are fmt escapes, so the stored output is {"done":true}. Step build,
        // attempt 1 and session w must agree with the request made in completion().
        exec(fmt::format("INSERT INTO orchestration_agent_terminal_attestations (run_id, step_id, attempt, session_id, "
                         "outcome, output_json, cost_usd, cost_usd_known, input_tokens, output_tokens, created_at) "
                         "VALUES ('{}', 'build', 1, 'w', 'succeeded', '{{\"done\":true}}', 1.5, 1, 10, 20, 1)",
                         run.id));
    }
    // The defaults, with t1 and main below, describe a completed review of exactly the merge that
    // completion() asks about. Changing source or status is how a test makes a review that must be
    // ignored.
    void review(std::string const& id, std::string const& gate, std::string const& result,
                std::string const& source = "s1", std::string const& status = "completed") {
        // The word NULL goes in unquoted and becomes an SQL null; other results are wrapped in
        // single quotes, so the JSON passed in must not contain one.
        exec(fmt::format("INSERT INTO orchestration_review_executions (execution_id, run_id, step_id, attempt, gate_id, "
                         "session_id, source_sha, target_sha, target_branch, status, result_json, created_at) VALUES "
                         "('{}', '{}', 'build', 1, '{}', 'r-{}', '{}', 't1', 'main', '{}', {}, 1)",
                         id, run.id, gate, id, source, status, result == "NULL" ? result : "'" + result + "'"));
    }
    // The completion as one line, or the error without the store's prefixes.
    std::string completion() {
        // The guard is declared before the transaction, so the transaction is destroyed first,
        // while the database is still locked.
        auto guard = db->lock();
        auto transaction = StoreTransaction::begin(guard->conn(), "Begin test failed");
        EXPECT_TRUE(transaction);
        auto c = authoritative_writer_merge_completion_tx(
            transaction->tx(), WriterMergeCompletionRequest{run.id, "build", "w", "s1", "t1", "main", 1});
        if (!c) {
            std::string m = c.error().message();
            // A refusal loses the refusal prefix. Other errors lose as many characters as
            // "Database error: " has, so the expected text begins with the operation that failed.
            if (m.starts_with(kRefused)) return m.substr(kRefused.size());
            return m.substr(std::string_view("Database error: ").size());
        }
        // A missing cost prints as none, which keeps an unknown cost apart from a known cost of
        // zero.
        return fmt::format("{} cost={} in={} out={}", dump_json(c->output),
                           c->cost_usd ? fmt::format("{}", *c->cost_usd) : "none", c->input_tokens, c->output_tokens);
    }
};

TEST_F(WriterCompletionTest, WriterAloneIsItsOwnCompletion) {
    // With no review to count, the writer's output is returned as it is, not wrapped in
    // agentOutput.
    EXPECT_EQ(completion(), R"({"done":true} cost=1.5 in=10 out=20)");
    // Reviews of other commits, branches or not completed are not counted.
    review("x1", "g", R"({"success":true,"costUsd":1,"inputTokens":1})", "other");
    // This one names the right commits but is only reserved. If it were counted, its success of
    // false would turn the completion into a refusal.
    review("x2", "g2", R"({"success":false})", "s1", "reserved");
    EXPECT_EQ(completion(), R"({"done":true} cost=1.5 in=10 out=20)");
}

TEST_F(WriterCompletionTest, ReviewsAreListedByGateAndSummed) {
    // Gate b is inserted before gate a, so the order in the output cannot come from insertion. The
    // cost is 1.5 + 0.25 + 0.25 = 2: where both spellings are present costUsd wins and the 9 is
    // ignored.
    review("e2", "b", R"({"success":true,"costUsd":0.25,"cost_usd":9,"inputTokens":5,"outputTokens":1,"output":"B"})");
    // Snake case keys work on their own. The input count of -5 and the fractional 10.5 both add
    // nothing, giving 10 + 5 = 15 and 20 + 1 = 21. A review without output is still listed, with
    // null.
    review("e1", "a", R"({"success":true,"cost_usd":0.25,"input_tokens":-5,"outputTokens":10.5})");
    EXPECT_EQ(completion(),
              R"({"agentOutput":{"done":true},"preMergeOutput":[{"gateId":"a","output":null},{"gateId":"b","output":"B"}]})"
              " cost=2 in=15 out=21");
}

TEST_F(WriterCompletionTest, RefusalsAndFailures) {
    struct Case {
        std::string setup;   // SQL run before the completion
        std::string review;  // one review result, or empty
        std::string expected;
    };
    // Success must be the JSON boolean true, so a missing key and the string "true" are refused
    // alike. The two token cases sit on either side of the signed 64-bit limit:
    // 9223372036854775808 is one too large by itself, while 9223372036854775807 fits but overflows
    // once the writer's 20 output tokens are added.
    std::vector<Case> const cases = {
        {"UPDATE sessions SET status = 'connected'", "", "writer session w must be durably closed before merge"},
        {"DELETE FROM sessions", "", "writer session w must be durably closed before merge"},
        {"DELETE FROM orchestration_agent_terminal_attestations", "",
         "writer build attempt 1 has no durable backend-native terminal attestation"},
        {"UPDATE orchestration_agent_terminal_attestations SET outcome = 'cancelled'", "",
         "writer build attempt 1 native terminal outcome is cancelled, not succeeded"},
        {"", R"({"costUsd":1})", "completed pre-merge review g did not attest success"},
        {"", R"({"success":"true"})", "completed pre-merge review g did not attest success"},
        {"", R"({"success":true,"costUsd":"1"})", "Validate native review usage failed: review e has non-numeric cost"},
        {"", R"({"success":true,"costUsd":-0.5})", "Validate native review usage failed: review e has invalid cost"},
        {"", R"({"success":true,"inputTokens":9223372036854775808})",
         "Validate native review usage failed: review e input tokens exceed durable range"},
        {"", R"({"success":true,"outputTokens":9223372036854775807})",
         "Aggregate native review usage failed: output token total exceeds durable range"},
        {"", "NULL", "Decode native review usage failed: completed review e has no result"},
    };
    for (auto const& c : cases) {
        // Setups update or delete the seeded rows, so each case needs them written afresh.
        seed();
        if (!c.setup.empty()) exec(c.setup);
        if (!c.review.empty()) review("e", "g", c.review);
        EXPECT_EQ(completion(), c.expected) << c.setup << c.review;
    }
}

TEST_F(WriterCompletionTest, AnUnknownCostStaysUnknown) {
    // One null cost makes the whole total unknown, even though 1.5 and 2 are known. Tokens are
    // still added, 10 + 1 = 11.
    review("e1", "a", R"({"success":true,"costUsd":null,"inputTokens":1})");
    review("e2", "b", R"({"success":true,"costUsd":2})");
    EXPECT_EQ(completion().substr(completion().find(" cost=")), " cost=none in=11 out=20") << completion();
    exec("DELETE FROM orchestration_review_executions");
    // The amount of 1.5 stays in its column; the flag alone makes the writer's cost, and so the
    // total, unknown.
    exec("UPDATE orchestration_agent_terminal_attestations SET cost_usd_known = 0");
    review("e2", "b", R"({"success":true,"costUsd":2})");
    EXPECT_EQ(completion().substr(completion().find(" cost=")), " cost=none in=10 out=20") << completion();
}

TEST_F(WriterCompletionTest, MergeIntentReads) {
    // A completed operation gets two more columns, result_json and completed_at, so the first and
    // last placeholders must be filled or left empty together.
    auto intent = [&](std::string const& key, std::string const& step, std::string const& status, int created) {
        exec(fmt::format("INSERT INTO orchestration_merge_operations (operation_key, run_id, step_id, attempt, "
                         "source_branch, target_branch, source_sha, target_sha, status, created_at{}) VALUES "
                         "('{}', '{}', '{}', 1, 'feat', 'main', 's1', 't1', '{}', {}{})",
                         status == "completed" ? ", result_json, completed_at" : "", key, run.id, step, status, created,
                         status == "completed" ? ", '{}', 9" : ""));
    };
    // Each key is followed by a space, so two keys read as "k-a k-b " and an empty list as an
    // empty string.
    auto keys = [&] {
        std::string out;
        auto listed = list_pending_orchestration_merge_intents(*db, run.id);
        if (!listed) return listed.error().message();
        for (auto const& i : *listed) out += i.operation_key + " ";
        return out;
    };
    EXPECT_EQ(*orchestration_merge_operation_exists(*db, run.id, "build", 1), false);
    // k-b and k-a share a creation time and k-b goes in first, so listing k-a first shows that
    // ties are broken by operation key. k-0 is older than both but completed, and is left out.
    intent("k-b", "build", "intent", 2);
    intent("k-a", "plan", "intent", 2);
    intent("k-0", "check", "completed", 1);
    EXPECT_EQ(keys(), "k-a k-b ");
    // Reading by key does not filter on status: the completed k-0, absent from the pending list,
    // is still found.
    EXPECT_EQ(get_orchestration_merge_intent(*db, "k-0")->operation_key, "k-0");
    EXPECT_EQ(get_orchestration_merge_intent(*db, "nope").error().message(),
              std::string(kRefused) + "merge intent nope does not exist");
    EXPECT_EQ(*orchestration_merge_operation_exists(*db, run.id, "build", 1), true);
    // An attempt of 0 is refused and not answered with false; likewise a blank run id below is
    // refused and does not yield an empty list.
    EXPECT_EQ(orchestration_merge_operation_exists(*db, run.id, "build", 0).error().message(),
              std::string(kRefused) + "attempt must be positive");
    EXPECT_EQ(list_pending_orchestration_merge_intents(*db, " ").error().message(),
              std::string(kRefused) + "runId must not be empty");
    exec("UPDATE orchestration_merge_operations SET status = 'completed', result_json = '{}', completed_at = 9");
    EXPECT_EQ(keys(), "");
}

}  // namespace
}  // namespace ravel::orchestration::test
