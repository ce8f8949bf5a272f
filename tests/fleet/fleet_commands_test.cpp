/*
 * Puts the create, remove, merge and apply commands to one project, first with a receipt added and
 * the supervised switch on, then with the switch off. The refused calls must leave the integration
 * workspace as it was, since the second half merges and removes that same workspace.
 */
#include <gtest/gtest.h>

#include "fleet/fleet_commands.h"
#include "fleet/fleet_fixture.h"
#include "runtime/task_pool.h"
#include "settings/worktree_roots.h"
#include "storage/sqlite.h"

namespace ravel::fleet {
namespace {

// Fleet commands are refused while an active supervised integration receipt
// owns the project's repository, and only then.
struct FleetSupervisionTest : test::FleetFixture {
    TaskPool pool;
};

TEST_F(FleetSupervisionTest, AnOwnedRepositoryRefusesEveryFleetCommand) {
    auto const base = head_of(project());
    auto const ws = workspace();
    auto const w1 = worker("worker-1", "one.txt", "one\n");
    auto const tip = head_of(w1);
    add_receipt(checkout("owned"));
    // Comes after the workspace is set up, because creating one is refused from here on.
    switch_supervised(true);

    auto const project_path = project().string();
    // The ASSERT leaves only this lambda, so a command that wrongly succeeds is reported by name,
    // its error is not read, and the remaining commands still run.
    auto expect_refused = [](auto const& answer, char const* name) {
        ASSERT_FALSE(answer) << name;
        EXPECT_TRUE(answer.error().starts_with("Supervised Git integration run-1 owns")) << name << ": " << answer.error();
    };
    expect_refused(create_fleet_integration_workspace(*state, pool, project_path, base), "create");
    expect_refused(remove_fleet_integration_workspace(*state, pool, project_path, ws.branch, ws.path, base), "remove");
    expect_refused(fleet_merge_branch_guarded(
                       *state, pool, FleetMergeRequest{project_path, ws.path, "worker-1", tip, w1.string(), ws.branch, base}),
                   "merge");
    expect_refused(fleet_apply_staged_head(*state, pool, FleetApplyRequest{project_path, ws.branch, base, ws.path, "main", base}),
                   "apply");
    // A refusal must come before any effect: the branch is still there and its head has not moved
    // off base.
    EXPECT_EQ(owned_branches(), ws.branch);
    EXPECT_EQ(head_of(ws.path), base);

    // With the switch off the receipt owns nothing.
    switch_supervised(false);
    auto merged = fleet_merge_branch_guarded(
        *state, pool, FleetMergeRequest{project_path, ws.path, "worker-1", tip, w1.string(), ws.branch, base});
    ASSERT_TRUE(merged) << merged.error();
    // The merge moved the workspace's head, so the removal passes new_head where the refused one
    // passed base.
    auto removed = remove_fleet_integration_workspace(*state, pool, project_path, ws.branch, ws.path, merged->new_head);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(owned_branches(), "");
}

}  // namespace
}  // namespace ravel::fleet
