/*
 * Compares reads that fetch only part of a run with the answers drawn from the whole run, and
 * checks how the prompt budget fence decides. SetUp starts one run through the store, and the
 * tests then bend its rows with direct SQL, so the run id ties the helpers together. In the node
 * test both paths end in orchestration_plan_node, once on the full plan and once on the plan that
 * the narrow read returned. A difference therefore comes from what was loaded, not from how a node
 * is looked up.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/frozen_plan.h"
#include "orchestration/store/budgets.h"
#include "orchestration/store/owner_reads.h"
#include "orchestration/store/runs.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

// The narrow reads answer what the whole run would: the same node for every
// shape a stored plan can take, the same latest attempt, the same refusals.
class NarrowOwnerReads : public StoreFixture {
protected:
    std::string run_id;
    void SetUp() override {
        StoreFixture::SetUp();
        run_id = start(start_input()).run.id;
    }
    /// Replaces the stored plan's nodes (the rest of the plan stays).
    void store_nodes(std::string const& nodes) {
        // The JSON lands in a quoted SQL literal, so it must hold no single quote. SQL leaves
        // backslashes alone, which lets an escape reach the stored plan unchanged. Without json()
        // around it, json_set would store the nodes as one string instead of an array or object.
        exec(fmt::format("UPDATE orchestration_runs SET plan_json = json_set(plan_json, '$.nodes', json('{}'))", nodes));
    }
    /// The node the whole plan gives, as text; "none" when it has none.
    std::string whole_node(std::string const& id) {
        // A failed read is recorded and comes back as "error", a text that no case expects, so the
        // dereference further down is not reached.
        auto detail = get_orchestration_run(*db, run_id);
        EXPECT_TRUE(detail) << detail.error().message();
        if (!detail) return "error";
        auto node = orchestration_plan_node(detail->run.plan, id);
        return node ? dump_json(**node) : "none";
    }
    std::string narrow_node(std::string const& id) {
        // Finding no node must not fail the read: the returned plan still has to be one that can
        // be searched and yields "none".
        auto read = read_orchestration_run_node(*db, run_id, id);
        EXPECT_TRUE(read) << read.error().message();
        if (!read) return "error";
        auto node = orchestration_plan_node(read->run.plan, id);
        return node ? dump_json(**node) : "none";
    }
};

TEST_F(NarrowOwnerReads, TheNodeIsTheOneTheWholePlanGives) {
    struct Case {
        std::string name;
        std::string nodes;
        std::string id;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"the first of two with the id", R"([{"id":"a","n":1},{"id":"b"},{"id":"a","n":2}])", "a", R"({"id":"a","n":1})"},
        {"elements that are no objects are passed over", R"(["a",7,null,{"id":"a","k":"x"}])", "a", R"({"id":"a","k":"x"})"},
        {"a number id is not the text", R"([{"id":5},{"id":"5","k":1}])", "5", R"({"id":"5","k":1})"},
        {"an escaped id is the same text", R"([{"id":"\u0070lan","k":1}])", "plan", R"({"id":"plan","k":1})"},
        {"no such id", R"([{"id":"a"}])", "b", "none"},
        {"nodes as an object", R"({"a":{"id":"a"}})", "a", "none"},
        {"nodes empty", R"([])", "a", "none"},
    };
    for (auto const& c : cases) {
        store_nodes(c.nodes);
        EXPECT_EQ(whole_node(c.id), c.expected) << c.name;
        EXPECT_EQ(narrow_node(c.id), c.expected) << c.name;
    }
}

TEST_F(NarrowOwnerReads, TheLatestAttemptAndTheMissingRun) {
    // Attempt 2 copies the row of attempt 1 under a new id, so a read that took the older row
    // would report attempt 1.
    exec(fmt::format("INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, executor_json, "
                     "input_json, output_json, created_at, updated_at) SELECT 'plan-2', run_id, node_id, 2, 'ready', "
                     "executor_json, input_json, output_json, created_at, updated_at FROM orchestration_step_attempts "
                     "WHERE run_id = '{}' AND node_id = 'plan'",
                     run_id));
    auto read = read_orchestration_run_node(*db, run_id, "plan");
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->latest);
    EXPECT_EQ(read->latest->attempt, 2);
    EXPECT_EQ(read->latest->status, OrchestrationStepStatus::Ready);
    auto detail = get_orchestration_run(*db, run_id);
    ASSERT_TRUE(detail);
    for (auto const& step : detail->steps) {
        if (step.node_id == "plan" && step.attempt == 2) {
            EXPECT_EQ(step.executor, read->latest->executor);
        }
    }
    EXPECT_EQ(read->run.project_path, detail->run.project_path);
    EXPECT_EQ(read->run.status, detail->run.status);
    // A node without attempts is no error: the read succeeds and leaves latest empty.
    EXPECT_FALSE(read_orchestration_run_node(*db, run_id, "nowhere")->latest);

    EXPECT_EQ(read_orchestration_run_node(*db, "gone", "plan").error().message(),
              get_orchestration_run(*db, "gone").error().message());
}

// The prompt budget fence reads only the plan's schemaVersion (absent or 1 is
// a legacy run, anything but 2 is refused as before) and the requested and
// latest attempt of the step, in one snapshot.
TEST_F(NarrowOwnerReads, TheBudgetFenceAnswersFromTheRowsItNeeds) {
    exec("UPDATE orchestration_runs SET status = 'running', started_at = 1000");
    struct Case {
        std::string name;
        std::string update;
        std::int64_t attempt;
        std::string expected;
    };
    std::string const admitted =
        "UPDATE orchestration_step_attempts SET status = 'running', budget_admitted_at = 1000 WHERE node_id = 'plan'";
    // The plan version carries over from case to case. The last two cases change only the attempt
    // row and rely on the version 2 stored by the case before them, so the order matters.
    std::vector<Case> const cases = {
        {"version 2", "UPDATE orchestration_runs SET plan_json = json_set(plan_json, '$.schemaVersion', 2)", 1,
         "deadline 36001000"},
        {"no version", "UPDATE orchestration_runs SET plan_json = json_remove(plan_json, '$.schemaVersion')", 1,
         "legacy"},
        {"version 1", "UPDATE orchestration_runs SET plan_json = json_set(plan_json, '$.schemaVersion', 1)", 1,
         "legacy"},
        {"version as text", "UPDATE orchestration_runs SET plan_json = json_set(plan_json, '$.schemaVersion', '2')", 1,
         std::string(kRefused) + "unsupported frozen orchestration schemaVersion \"2\""},
        {"version null",
         "UPDATE orchestration_runs SET plan_json = json_set(plan_json, '$.schemaVersion', json('null'))", 1,
         std::string(kRefused) + "unsupported frozen orchestration schemaVersion null"},
        {"no such attempt", "UPDATE orchestration_runs SET plan_json = json_set(plan_json, '$.schemaVersion', 2)", 3,
         std::string(kRefused) + fmt::format("step plan attempt 3 does not exist in run {}", run_id)},
        {"not admitted", "UPDATE orchestration_step_attempts SET budget_admitted_at = NULL WHERE node_id = 'plan'", 1,
         std::string(kRefused) + "V2 prompt dispatch attempt 1 for plan has no durable budget admission"},
        {"not running", "UPDATE orchestration_step_attempts SET status = 'ready' WHERE node_id = 'plan'", 1,
         std::string(kRefused) + "V2 prompt dispatch attempt 1 is not the latest running attempt for plan"},
    };
    for (auto const& c : cases) {
        // Puts the attempt back to running and admitted. Otherwise the NULL admission of one case
        // would still be there when the next one tests the status.
        exec(admitted);
        exec(c.update);
        // The fixed clock of 2000 lies between the admission at 1000 and the deadline at 36001000,
        // which is 36000000 after the admission.
        auto fenced =
            validate_v2_prompt_budget_dispatch(*db, run_id, "plan", c.attempt, [] { return std::int64_t{2000}; });
        // The outer result carries a refusal and the inner optional a deadline; an empty optional
        // is the answer for a legacy run.
        std::string const got = !fenced ? fenced.error().message()
                                : *fenced ? fmt::format("deadline {}", **fenced)
                                          : std::string("legacy");
        EXPECT_EQ(got, c.expected) << c.name;
    }
    EXPECT_EQ(validate_v2_prompt_budget_dispatch(*db, "gone", "plan", 1).error().message(),
              std::string(kRefused) + "run gone does not exist");
}

}  // namespace
}  // namespace ravel::orchestration::test
