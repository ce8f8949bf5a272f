#include <gtest/gtest.h>

#include "json/json.h"
#include "storage/orchestration_merge_fence.h"
#include "storage/sqlite.h"
#include "storage/startup_repairs.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

struct MergeFence : StoreFixture {
    // Run, step, attempt number and branch have to match the rows SetUp inserts. Tests change
    // single fields in place to provoke a refusal.
    OrchestrationMergeRequest request{"run-1", "writer", 1, "feature", "main", std::string(40, 'a'),
                                      std::string(40, 'b')};
    // Both members add up over all fence() calls of a test, so they show how often git was reached
    // and whether each call was a resumption.
    int calls = 0;
    std::vector<bool> resumes;

    void SetUp() override {
        StoreFixture::SetUp();
        std::filesystem::create_directories(dir / "project");
        auto key = storage::canonical_workspace_key((dir / "project").string());
        ASSERT_TRUE(key);
        // The text passes through fmt, where doubled braces stand for one pair, so plan_json is
        // stored as {}.
        exec(fmt::format("INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, "
                         "created_at, updated_at) VALUES ('run-1', '{0}', '{1}', 'o', '{{}}', 'running', 1, 1);"
                         "INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, branch, "
                         "session_id, created_at, updated_at) VALUES ('s1', 'run-1', 'writer', 1, 'merging', "
                         "'feature', 'sess', 1, 1);",
                         (dir / "project").string(), *key));
    }
    std::expected<FencedMerge, MergeFenceError> fence(bool fail_merge = false) {
        return with_orchestration_merge_fence_inner(
            *db, request, OrchestrationMergeCompletion{Json{{"done", true}}, 0.5, 10, 20},
            [](sqlite::Connection&, OrchestrationMergeRequest const&) -> Result<std::optional<std::vector<std::string>>> {
                return std::optional<std::vector<std::string>>{};
            },
            [&](OrchestrationMergeContext const& ctx) -> std::expected<OrchestrationMergeOutcome, git::GitOpError> {
                // Counted before the failure is returned, so a failed merge is included in calls
                // and resumes.
                ++calls;
                resumes.push_back(ctx.resume);
                // git runs outside the database lock: the database stays usable.
                EXPECT_TRUE(db->lock());
                if (fail_merge) return git::op_error(git::GitErrorKind::Unknown, "merge failed");
                return OrchestrationMergeOutcome{git::GitOpResult{"Merged.", std::nullopt, std::string(40, 'c'), "main"},
                                                 Json{{"newSha", std::string(40, 'c')}}};
            });
    }
    // Reads through the store's own connection and returns the bare column text, without the
    // quotes test::scalar puts around strings. The lock is held until the text has been read.
    std::string scalar(std::string const& sql) {
        auto g = db->lock();
        auto stmt = g->conn().prepare(sql);
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(*stmt->step());
        return stmt->column_text(0);
    }
    // The error is either the application's or git's own, and the two keep their message in
    // different places.
    static std::string message(MergeFenceError const& e) {
        if (auto const* app = std::get_if<AppError>(&e)) return app->message();
        return std::get<git::GitOpError>(e).message;
    }
};

TEST_F(MergeFence, MergesOnceAndAnswersRepeatsFromTheCache) {
    auto first = fence();
    ASSERT_TRUE(first) << message(first.error());
    EXPECT_EQ(first->result.message, "Merged.");
    ASSERT_EQ(first->events.size(), 3u);
    EXPECT_EQ(first->events[0].event_type, "step.merge_intent_recorded");
    EXPECT_EQ(first->events[2].event_type, "step.status_changed");
    EXPECT_EQ(scalar("SELECT status FROM orchestration_step_attempts WHERE id = 's1'"), "succeeded");
    EXPECT_EQ(scalar("SELECT output_json FROM orchestration_step_attempts WHERE id = 's1'"), R"({"done":true})");
    EXPECT_EQ(scalar("SELECT status FROM orchestration_merge_operations"), "completed");
    // A run that has succeeded accepts no new merge, so the repeated call can only be answered
    // from the stored outcome: same sha, no events, and git still called once.
    exec("UPDATE orchestration_runs SET status = 'succeeded'");
    auto again = fence();
    ASSERT_TRUE(again) << message(again.error());
    EXPECT_EQ(again->result.new_sha, std::string(40, 'c'));
    EXPECT_TRUE(again->events.empty());
    EXPECT_EQ(calls, 1);
}

TEST_F(MergeFence, FailedMergeLeavesTheIntentAndTheNextCallReconciles) {
    auto failed = fence(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(message(failed.error()), "merge failed");
    EXPECT_EQ(scalar("SELECT status FROM orchestration_merge_operations"), "intent");
    EXPECT_EQ(scalar("SELECT status FROM orchestration_step_attempts WHERE id = 's1'"), "merging");
    exec("UPDATE orchestration_runs SET status = 'paused'");  // a pending intent may resume while paused
    auto resumed = fence();
    ASSERT_TRUE(resumed) << message(resumed.error());
    // The first call starts afresh and fails; the second finds the intent and tells git that it is
    // resuming.
    EXPECT_EQ(resumes, (std::vector<bool>{false, true}));
    EXPECT_EQ(resumed->events.size(), 2u);  // no second intent event
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_events WHERE event_type = 'step.merge_intent_recorded'"), "1");
}

TEST_F(MergeFence, Refusals) {
    auto expect_refusal = [&](std::string const& reason) {
        auto r = fence();
        ASSERT_FALSE(r);
        EXPECT_EQ(message(r.error()), "Database error: Invalid orchestration request: " + reason);
    };
    request.attempt = 0;
    expect_refusal("attempt must be positive");
    request.attempt = 1;
    request.expected_target = "  ";
    expect_refusal("expectedTarget must not be empty");
    request.expected_target = "main";
    exec("UPDATE orchestration_runs SET status = 'paused'");
    // The run is paused here before any intent was recorded, so there is nothing to resume and the
    // merge is refused.
    expect_refusal("step can merge only while its run is running or reconciling a durable intent from paused, "
                   "waiting-user, or recovery state; found paused");
    exec("UPDATE orchestration_runs SET status = 'running'");
    // The failed merge leaves an intent holding the original shas. Changing the target sha to
    // forty d's then makes the request disagree with it.
    ASSERT_FALSE(fence(true));
    request.expected_target_sha = std::string(40, 'd');
    expect_refusal("merge proof does not match durable intent for step writer attempt 1");
    // The one call is the failed merge; every refusal came before git.
    EXPECT_EQ(calls, 1);
}

TEST(MergeOperationKey, IsStableAndFieldBound) {
    auto a = merge_operation_key("r", "s", 1, "b", "t", "x", "y");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a, merge_operation_key("r", "s", 1, "b", "t", "x", "y"));
    // Joined without lengths, "b" with "t" and "bt" with "" would both read "bt" and give the same
    // key.
    EXPECT_NE(a, merge_operation_key("r", "s", 1, "bt", "", "x", "y"));  // lengths keep fields apart
}

}  // namespace
}  // namespace ravel::test
