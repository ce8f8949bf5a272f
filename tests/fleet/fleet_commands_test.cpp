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

    void TearDown() override {
        reset_supervised_git_cache();
        FleetFixture::TearDown();
    }
    void switch_supervised(bool on) {
        test::write_text(dir / "data" / "settings.json",
                         std::string(R"({"supervisedGitIntegration": )") + (on ? "true" : "false") + "}");
        reset_supervised_git_cache();
    }
    void add_receipt(std::filesystem::path const& worktree) {
        auto guard = db->lock();
        ASSERT_TRUE(guard);
        auto stmt = guard->conn().prepare(
            "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
            "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
            "source_branch, base_branch, intent, status, payload_json, created_at, updated_at) VALUES "
            "('run-1', 1, 1, 's1', 's1', ?1, ?1, ?2, ?2, 'owned', 'main', 'finish_branch', 'active', "
            "'{\"integrationVerified\": false}', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all(project().string(), worktree.string()));
        ASSERT_TRUE(stmt->run());
    }
};

TEST_F(FleetSupervisionTest, AnOwnedRepositoryRefusesEveryFleetCommand) {
    auto const base = head_of(project());
    auto const ws = workspace();
    auto const w1 = worker("worker-1", "one.txt", "one\n");
    auto const tip = head_of(w1);
    add_receipt(checkout("owned"));
    switch_supervised(true);

    auto const project_path = project().string();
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
    EXPECT_EQ(owned_branches(), ws.branch);
    EXPECT_EQ(head_of(ws.path), base);

    // With the switch off the receipt owns nothing.
    switch_supervised(false);
    auto merged = fleet_merge_branch_guarded(
        *state, pool, FleetMergeRequest{project_path, ws.path, "worker-1", tip, w1.string(), ws.branch, base});
    ASSERT_TRUE(merged) << merged.error();
    auto removed = remove_fleet_integration_workspace(*state, pool, project_path, ws.branch, ws.path, merged->new_head);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(owned_branches(), "");
}

}  // namespace
}  // namespace ravel::fleet
