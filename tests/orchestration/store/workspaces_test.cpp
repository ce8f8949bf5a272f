/*
 * Checks the two ends of a managed writer's worktree: binding a session's checkout to a build
 * attempt, and authorizing its finalization after a merge. The fixture seeds a running attempt, an
 * unsettled managed session and a session row that points at a real directory. Each test then
 * alters one part of those rows and expects either acceptance or a specific refusal. The order of
 * the edits matters, because later assertions rely on rows left by earlier ones.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/rules/digests.h"
#include "orchestration/store/workspaces.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

class WorkspaceTest : public StoreFixture {
protected:
    OrchestrationRun run;
    std::string worktree;
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
        std::filesystem::create_directories(dir_ / "wt");
        // The canonical form is needed because the temporary directory may itself be reached
        // through a symlink, and the bound path is compared as text.
        worktree = std::filesystem::canonical(dir_ / "wt").string();
        // The worktree path is stored with a space on each side, so the first test also shows that
        // binding trims it.
        exec(fmt::format(
            "UPDATE orchestration_step_attempts SET status = 'running', session_id = 'sess', budget_admitted_at = 1 "
            "WHERE node_id = 'build';"
            "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
            "VALUES ('sess', '{0}', 'build', 1, 'agent_turn', 1);"
            "INSERT INTO sessions (id, agent_id, name, project_path, isolation, worktree_path, branch, status, "
            "created_at) VALUES ('sess', 'codex', 'w', '{1}', 'worktree', ' {2} ', 'feat', 'connected', 'now');",
            run.id, project, worktree));
    }
};

TEST_F(WorkspaceTest, TheSessionsWorktreeIsBoundOnceAndDriftIsRefused) {
    auto bound = bind_admitted_orchestration_step_workspace(*db, run.id, "build", 1, "sess", clock);
    ASSERT_TRUE(bound) << bound.error().message();
    EXPECT_EQ(bound->worktree_path, worktree);
    EXPECT_EQ(bound->branch, "feat");
    // Binding again with unchanged session data is accepted, so a repeated call is harmless.
    EXPECT_EQ(refusal(bind_admitted_orchestration_step_workspace(*db, run.id, "build", 1, "sess", clock)), "accepted");
    exec("UPDATE sessions SET branch = 'other' WHERE id = 'sess'");
    EXPECT_EQ(refusal(bind_admitted_orchestration_step_workspace(*db, run.id, "build", 1, "sess", clock)),
              fmt::format("workspace binding drift for {}/build/1", run.id));
    // The branch is still 'other' here, so drift exists too; the refusal shows that the isolation
    // check is reported ahead of it.
    exec(fmt::format("UPDATE sessions SET worktree_path = '{}' WHERE id = 'sess'", project));
    EXPECT_EQ(refusal(bind_admitted_orchestration_step_workspace(*db, run.id, "build", 1, "sess", clock)),
              "a V2 worktree agent must use an isolated checkout, not the primary project");
}

TEST_F(WorkspaceTest, FinalizationNeedsTheSettledOwnerAndTheCompletedMergeResult) {
    // Here s1 is the source commit and n1 the target commit that the merge is expected to produce.
    ManagedWorktreeFinalization request{"sess", run.id, "build", 1, "feat", "s1", "main", "n1"};
    EXPECT_EQ(refusal(authorize_orchestration_managed_worktree_finalization(*db, request)),
              "managed worktree finalization requires its exact settled owner");
    // Setting settled_at clears the ownership refusal, and the missing merge record becomes the
    // next one.
    exec("UPDATE orchestration_managed_sessions SET settled_at = 2 WHERE session_id = 'sess'");
    EXPECT_EQ(refusal(authorize_orchestration_managed_worktree_finalization(*db, request)),
              "managed writer has no durable merge operation proof");
    // The doubled braces are fmt escapes, so the stored result is {"payload":{"newSha":"n1"}}. The
    // operation key is built from the same run, step, attempt, branches and commits as the row's
    // columns.
    exec(fmt::format("INSERT INTO orchestration_merge_operations (operation_key, run_id, step_id, attempt, source_branch, "
                     "target_branch, source_sha, target_sha, status, result_json, created_at, completed_at) VALUES "
                     "('{}', '{}', 'build', 1, 'feat', 'main', 's1', 't1', 'completed', "
                     "'{{\"payload\":{{\"newSha\":\"n1\"}}}}', 1, 2)",
                     merge_operation_key(run.id, "build", 1, "feat", "main", "s1", "t1"), run.id));
    EXPECT_EQ(refusal(authorize_orchestration_managed_worktree_finalization(*db, request)), "accepted");
    // t1 is where the target stood before the merge, while the recorded result is n1, so the old
    // commit is refused.
    request.expected_target_sha = "t1";
    EXPECT_EQ(refusal(authorize_orchestration_managed_worktree_finalization(*db, request)),
              "managed writer finalization target differs from the merge result");
}

}  // namespace
}  // namespace ravel::orchestration::test
