#include <gtest/gtest.h>

#include "git_expert/stashes.h"
#include "git_expert/supervised_admission.h"
#include "settings/worktree_roots.h"
#include "storage/sqlite.h"
#include "worktree/worktree_fixture.h"

namespace ravel::git_expert {
namespace {

// Panel writes are refused while an active supervised integration receipt
// owns the repository, and only then.
struct SupervisedPanelTest : test::StateFixture {
    void switch_supervised(bool on) {
        test::write_text(dir / "data" / "settings.json",
                         std::string(R"({"supervisedGitIntegration": )") + (on ? "true" : "false") + "}");
        reset_supervised_git_cache();
    }
    void TearDown() override {
        reset_supervised_git_cache();
        StateFixture::TearDown();
    }
    void add_receipt(std::filesystem::path const& worktree) {
        auto guard = db->lock();
        ASSERT_TRUE(guard);
        auto stmt = guard->conn().prepare(
            "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
            "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
            "source_branch, base_branch, intent, status, payload_json, created_at, updated_at) VALUES "
            "('run-1', 1, 1, 's1', 's1', ?1, ?1, ?2, ?2, 'b-1', 'main', 'finish_branch', 'active', "
            "'{\"integrationVerified\": false}', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all(project().string(), worktree.string()));
        ASSERT_TRUE(stmt->run());
    }
};

TEST_F(SupervisedPanelTest, AnOwnedRepositoryRefusesPanelWrites) {
    add_receipt(checkout("owned"));
    repo->write("a.txt", "changed\n");
    auto proof = git_changes::get_git_changes(project()).value().proof;

    switch_supervised(true);
    auto refused = create_git_stash(project(), "", false, proof, supervised_admission(*state));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, GitErrorKind::BranchMismatch);
    EXPECT_EQ(refused.error().message, "A supervised integration owns this repository. Nothing was changed.");
    EXPECT_TRUE(refused.error().raw.starts_with("Supervised Git integration run-1 owns")) << refused.error().raw;
    EXPECT_TRUE(list_git_stashes(project()).value().empty());  // reads stay open

    switch_supervised(false);
    auto saved = create_git_stash(project(), "", false, proof, supervised_admission(*state));
    ASSERT_TRUE(saved) << saved.error().message;
}

}  // namespace
}  // namespace ravel::git_expert
