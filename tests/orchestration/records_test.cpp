/*
 * Covers orchestration records at their edges: which step status may follow which, how status
 * texts are parsed, which failure a run summary keeps, and how rows and records turn into structs
 * and JSON. The first tests call free functions on values built in place. The row tests share a
 * fixture with an in-memory SQLite database, fill it with raw SQL and read it back through one
 * mapper per table. Mapper failures are compared by message, and those messages carry a zero-based
 * column index, so column lists, mappers and expectations have to change together.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/records.h"
#include "orchestration/rows.h"

namespace ravel::orchestration {
namespace {

using S = OrchestrationStepStatus;

// Walks all 100 ordered pairs of the ten statuses, so a transition that is wrongly allowed fails
// just as one that is wrongly refused.
TEST(OrchestrationStepStatus, TransitionTable) {
    // The array is written by hand: a status missing here is not tested, neither as a source nor
    // as a target.
    constexpr S all[] = {S::Pending, S::Ready,     S::Running, S::Verifying, S::WaitingApproval,
                         S::Merging, S::Succeeded, S::Failed,  S::Skipped,   S::Cancelled};
    // Allowed targets by source, as the stored texts list them.
    std::map<S, std::set<S>> const allowed = {
        {S::Pending, {S::Ready, S::Running, S::Failed, S::Skipped, S::Cancelled}},
        {S::Ready, {S::Running, S::Failed, S::Skipped, S::Cancelled}},
        {S::Running, {S::Verifying, S::WaitingApproval, S::Succeeded, S::Failed, S::Cancelled}},
        {S::Verifying, {S::Running, S::WaitingApproval, S::Merging, S::Succeeded, S::Failed, S::Cancelled}},
        {S::WaitingApproval, {S::Running, S::Verifying, S::Merging, S::Succeeded, S::Failed, S::Cancelled}},
        {S::Merging, {S::Succeeded, S::Failed, S::Cancelled}},
    };
    for (S from : all)
        for (S to : all) {
            // Both loops end in the same expectation, so the trace is what tells which pair
            // failed.
            SCOPED_TRACE(fmt::format("{} -> {}", as_str(from), as_str(to)));
            auto it = allowed.find(from);
            // Staying in place counts as allowed for every status. A source without a map entry
            // can go nowhere else: Succeeded to Succeeded is wanted, Succeeded to Running is not.
            bool want = from == to || (it != allowed.end() && it->second.contains(to));
            EXPECT_EQ(can_transition_to(from, to), want);
        }
}

TEST(OrchestrationStatuses, TextsAndTerminalSets) {
    EXPECT_EQ(run_status_from_text("awaiting_approval"), OrchestrationRunStatus::AwaitingApproval);
    EXPECT_EQ(as_str(OrchestrationRunStatus::WaitingUser), "waiting_user");
    // Parsing is exact. Neither capitals nor a leading space are forgiven, so text written by
    // other code must match the stored form byte for byte.
    EXPECT_FALSE(run_status_from_text("Running"));
    EXPECT_FALSE(run_status_from_text(" running"));
    EXPECT_FALSE(is_terminal(OrchestrationRunStatus::Recovering));
    EXPECT_TRUE(is_terminal(OrchestrationRunStatus::Cancelled));
    EXPECT_TRUE(is_terminal(S::Skipped));
    EXPECT_FALSE(is_terminal(S::Merging));
    EXPECT_EQ(step_status_from_text("waiting_approval"), S::WaitingApproval);
}

// The first recorded failure stays, with one exception: Failed replaces an earlier Cancelled.
// Cancelled "a" then Failed "b" ends as Failed "b", while Failed "a" then Failed "b" keeps "a".
TEST(V2TerminalEvidenceSummary, FirstFailureWinsExceptFailedOverCancelled) {
    struct Step {
        S status;
        char const* message;
    };
    struct Case {
        std::vector<Step> steps;
        S status;
        char const* message;
    };
    Case const cases[] = {
        {{{S::Failed, "a"}, {S::Cancelled, "b"}}, S::Failed, "a"},
        {{{S::Cancelled, "a"}, {S::Failed, "b"}}, S::Failed, "b"},
        {{{S::Failed, "a"}, {S::Failed, "b"}}, S::Failed, "a"},
        {{{S::Cancelled, "a"}, {S::Cancelled, "b"}}, S::Cancelled, "a"},
    };
    for (auto const& c : cases) {
        // A new summary for each case, because the outcome depends on what was recorded before.
        V2TerminalEvidenceSummary summary;
        for (auto const& s : c.steps) summary.record_failure(s.status, s.message, "step.backend_command_failed");
        // Asserted rather than expected, since the lines below dereference the optional.
        ASSERT_TRUE(summary.failure);
        EXPECT_EQ(summary.failure->status, c.status);
        EXPECT_EQ(summary.failure->message, c.message);
        EXPECT_EQ(summary.failure->event_type, "step.backend_command_failed");
    }
}

// Comparing the dumped text instead of Json values is what pins the key order. Optionals without a
// value must appear as null, not be left out.
TEST(OrchestrationRecords, JsonFormsWriteEveryKeyInOrder) {
    // Filled by position, so reordering the struct's fields changes what this line means even
    // where it still compiles.
    OrchestrationDefinition definition{"d1", std::nullopt, "Release", "", 1, Json::object(), 10, 20};
    EXPECT_EQ(dump_json(json::write(definition)),
              R"({"id":"d1","projectPath":null,"name":"Release","description":"","version":1,"plan":{},)"
              R"("createdAt":10,"updatedAt":20})");
    OrchestrationEvent event{"r1", 1, std::nullopt, "run.created", Json::parse(R"({"a":[1]})"), 5};
    EXPECT_EQ(dump_json(json::write(event)),
              R"({"runId":"r1","seq":1,"stepId":null,"eventType":"run.created","payload":{"a":[1]},"createdAt":5})");
    OrchestrationRunDetail detail;
    detail.run.id = "r1";
    detail.run.status = OrchestrationRunStatus::WaitingUser;
    Json out = json::write(detail);
    // A detail without steps has to write an empty list; a null here would not equal
    // Json::array().
    EXPECT_EQ(out["steps"], Json::array());
    EXPECT_EQ(out["run"]["status"], "waiting_user");
    // The key count notices a field that is dropped when it has no value; here most of the run is
    // still at its defaults.
    EXPECT_EQ(out["run"].size(), 17u);
    EXPECT_TRUE(out["run"]["finishedAt"].is_null());
    OrchestrationApproval approval;
    approval.timeout_ms = 30000;
    EXPECT_EQ(json::write(approval)["timeoutMs"], 30000);
    EXPECT_EQ(json::write(approval).size(), 17u);
}

// A connection with the orchestration columns the mappers read.
struct OrchestrationRowsTest : ::testing::Test {
    // GoogleTest builds a new fixture object for each test, so each one starts with its own empty
    // database.
    sqlite::Connection db = sqlite::Connection::open_memory().value();

    void SetUp() override {
        // The tables have no keys or NOT NULL rules, which lets the tests store repeated ids and
        // broken values. The inserts name no columns, so the column order here is part of every
        // INSERT below.
        ASSERT_TRUE(db.execute_batch(R"sql(
CREATE TABLE orchestration_runs (id TEXT, definition_id TEXT, definition_version INTEGER, project_path TEXT,
    objective TEXT, specification TEXT, plan_json TEXT, policy_json TEXT, budget_json TEXT, base_sha TEXT,
    status TEXT, last_event_seq INTEGER, error_message TEXT, created_at INTEGER, updated_at INTEGER,
    started_at INTEGER, finished_at INTEGER);
CREATE TABLE orchestration_step_attempts (id TEXT, run_id TEXT, node_id TEXT, attempt INTEGER, status TEXT,
    executor_json TEXT, session_id TEXT, worktree_path TEXT, branch TEXT, input_json TEXT, output_json TEXT,
    error_message TEXT, cost_usd REAL, cost_usd_known INTEGER, input_tokens INTEGER, output_tokens INTEGER,
    started_at INTEGER, finished_at INTEGER, created_at INTEGER, updated_at INTEGER);
CREATE TABLE orchestration_events (run_id TEXT, seq INTEGER, step_id TEXT, event_type TEXT, payload_json TEXT,
    created_at INTEGER);
CREATE TABLE orchestration_approvals (id TEXT, run_id TEXT, step_id TEXT, attempt INTEGER, snapshot_sha TEXT,
    binding_key TEXT, request_hash TEXT, command TEXT, cwd TEXT, timeout_ms INTEGER, kind TEXT, prompt TEXT,
    status TEXT, requested_at INTEGER, decided_at INTEGER, decided_by TEXT, note TEXT);
)sql"));
    }

    // Each call adds a run with the same id 'r1'; the plan and the status are the parts that vary.
    // The fixed values, such as version 3 and start time 12, are what the tests read back.
    void insert_run(std::string_view status, std::string_view plan = "{\"schemaVersion\":2}") {
        auto stmt = db.prepare(
                          "INSERT INTO orchestration_runs VALUES ('r1', NULL, 3, '/p', 'o', '', ?1, '{}', '{}', NULL, "
                          "?2, 4, NULL, 10, 11, 12, NULL)")
                        .value();
        // The plan is bound first because ?1 stands in the plan_json position and ?2 in the status
        // position, the reverse of this function's own parameters.
        ASSERT_TRUE(stmt.bind_all(plan, status));
        ASSERT_TRUE(stmt.run());
    }

    // Keeps one result per row, error or value, instead of stopping at the first bad row, so a
    // test can check that a broken row does not spoil its neighbours. A failing step makes value()
    // throw and ends the test.
    template <class T>
    std::vector<std::expected<T, sqlite::Error>> read_all(std::string_view columns, std::string_view table,
                                                          sqlite::Result<T> (*mapper)(sqlite::Statement const&)) {
        // Ordering by rowid returns the rows as they were inserted, so rows[0] belongs to the
        // first INSERT.
        auto stmt = db.prepare(fmt::format("SELECT {} FROM {} ORDER BY rowid", columns, table)).value();
        std::vector<std::expected<T, sqlite::Error>> rows;
        while (stmt.step().value()) rows.push_back(mapper(stmt));
        return rows;
    }
};

TEST_F(OrchestrationRowsTest, RunRowsReadTheirStatusExactly) {
    insert_run("running");
    insert_run("Running");
    insert_run("done");
    auto rows = read_all(kRunColumns, "orchestration_runs", &map_run);
    ASSERT_EQ(rows.size(), 3u);
    // The streamed message is evaluated only if the assertion fails, so error() is not called on a
    // row that holds a value.
    ASSERT_TRUE(rows[0]) << rows[0].error().message;
    EXPECT_EQ(rows[0]->status, OrchestrationRunStatus::Running);
    EXPECT_EQ(rows[0]->definition_version, 3);
    EXPECT_EQ(rows[0]->plan["schemaVersion"], 2);
    EXPECT_EQ(rows[0]->started_at, 12);
    EXPECT_FALSE(rows[0]->finished_at);
    // An unknown text fails the row instead of falling back to a default status. Index 10 is the
    // place of status in the selected columns, counted from zero.
    ASSERT_FALSE(rows[1]);
    EXPECT_EQ(rows[1].error().message,
              "Conversion error from type Text at index: 10, Unknown orchestration run status: Running");
    ASSERT_FALSE(rows[2]);
    EXPECT_EQ(rows[2].error().message,
              "Conversion error from type Text at index: 10, Unknown orchestration run status: done");
}

// Rows s1 and s2 both store a cost of 2.5 and differ in cost_usd_known: 0 hides the number, 1 lets
// it through. That keeps an unknown cost apart from a real one.
TEST_F(OrchestrationRowsTest, StepCostIsAbsentUnlessKnown) {
    ASSERT_TRUE(db.execute_batch(R"sql(
INSERT INTO orchestration_step_attempts VALUES ('s1', 'r1', 'build', 1, 'merging', '{"agentId":"codex"}', 'sess',
    NULL, 'zq/x', '{}', '{"ok":true}', NULL, 2.5, 0, 10, 20, NULL, NULL, 1, 2);
INSERT INTO orchestration_step_attempts VALUES ('s2', 'r1', 'build', 2, 'succeeded', '{}', NULL, NULL, NULL,
    '{}', '{}', NULL, 2.5, 1, 0, 0, NULL, NULL, 1, 2);
INSERT INTO orchestration_step_attempts VALUES ('s3', 'r1', 'build', 3, 'paused', '{}', NULL, NULL, NULL,
    '{}', '{}', NULL, 0, 1, 0, 0, NULL, NULL, 1, 2);
)sql"));
    auto rows = read_all(kStepColumns, "orchestration_step_attempts", &map_step);
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_TRUE(rows[0]) << rows[0].error().message;
    EXPECT_FALSE(rows[0]->cost_usd);
    EXPECT_EQ(rows[0]->status, S::Merging);
    EXPECT_EQ(rows[0]->executor["agentId"], "codex");
    // The absence has to survive into JSON as null, not as the stored 2.5 or a zero.
    EXPECT_TRUE(json::write(*rows[0])["costUsd"].is_null());
    ASSERT_TRUE(rows[1]);
    EXPECT_EQ(rows[1]->cost_usd, 2.5);
    ASSERT_FALSE(rows[2]);
    EXPECT_EQ(rows[2].error().message,
              "Conversion error from type Text at index: 4, Unknown orchestration step status: paused");
}

// One good and one bad row per table. The second event holds JSON that breaks off, the first
// approval a timeout of -1.
TEST_F(OrchestrationRowsTest, CorruptJsonOrTimeOutFailsTheRow) {
    ASSERT_TRUE(db.execute_batch(R"sql(
INSERT INTO orchestration_events VALUES ('r1', 1, NULL, 'run.created', '{}', 5);
INSERT INTO orchestration_events VALUES ('r1', 2, 'build', 'custom.note', '{not json', 6);
INSERT INTO orchestration_approvals VALUES ('a1', 'r1', NULL, NULL, NULL, NULL, NULL, NULL, NULL, -1, 'tool',
    'p', 'pending', 1, NULL, NULL, NULL);
INSERT INTO orchestration_approvals VALUES ('a2', 'r1', 's', 1, NULL, NULL, NULL, NULL, NULL, NULL, 'tool',
    'p', 'pending', 1, NULL, NULL, NULL);
)sql"));
    auto events = read_all(kEventColumns, "orchestration_events", &map_event);
    ASSERT_TRUE(events[0]);
    EXPECT_FALSE(events[0]->step_id);
    ASSERT_FALSE(events[1]);
    // Just the start is compared; what follows the index is left open.
    EXPECT_TRUE(events[1].error().message.starts_with("Conversion error from type Text at index: 4, "));
    auto approvals = read_all(kApprovalColumns, "orchestration_approvals", &map_approval);
    ASSERT_FALSE(approvals[0]);
    // SQLite integers are signed, so -1 does reach the mapper. It must be refused, since a plain
    // cast to an unsigned type would turn it into a huge timeout.
    EXPECT_EQ(approvals[0].error().message, "Conversion error from type Integer at index: 9, negative value -1 for u64");
    // A NULL timeout is valid, unlike a negative one.
    ASSERT_TRUE(approvals[1]);
    EXPECT_EQ(approvals[1]->attempt, 1);
}

}  // namespace
}  // namespace ravel::orchestration
