/*
 * Checks that the merge commands act only while a stored integration receipt vouches for the
 * checkout, both tips and, when finalising, the resolution tree. The fixture makes two conflicting
 * commits and writes the receipt straight into the database, in place of the front end. The test
 * then takes the receipt from checkpoint through resolving to verifying and compares the refusals
 * on the way. The order matters: the admitted preparation leaves the conflict whose staged
 * resolution gives the tree that finalisation is later asked to commit.
 */
#include <gtest/gtest.h>

#include "handover/integration_commands.h"
#include "json/json.h"
#include "runtime/task_pool.h"
#include "settings/worktree_roots.h"
#include "storage/merge_integration_rules.h"
#include "storage/merge_integration_store.h"
#include "worktree/worktree_fixture.h"

namespace ravel::test {
namespace {

using handover::ResolutionExpectation;
using worktree::MergeIntegrationMutationCapability;

// A managed feature checkout that conflicts with main, its session, and a
// supervised integration receipt that owns it at a chosen phase.
struct ResolutionAdmission : StateFixture {
    std::filesystem::path feature;
    std::string source_head;
    std::string base_head;
    TaskPool pool;

    // The base class sets up first because repo and the helpers used here come from it. The
    // feature checkout is made before either side commits, so both tips change a.txt independently
    // and merging them conflicts.
    void SetUp() override {
        StateFixture::SetUp();
        switch_supervised(true);
        feature = checkout("feature");
        GitRepo work(feature, false);
        work.write("a.txt", "feature\n");
        source_head = work.commit_all("feature");
        repo->write("a.txt", "main\n");
        base_head = repo->commit_all("main");
        add_session("s1", "connected", feature.string(), "feature");
    }

    // Stores the receipt row as the front end left it, at revision 1.
    void store(std::string const& phase, std::optional<std::string> const& tree = std::nullopt) {
        // The ASSERTs below end only this function, not the test that called it; a failed store is
        // reported and the test goes on.
        MergeIntegrationRun r;
        r.id = "run-1";
        r.session_id = "s1";
        r.project_path = project().string();
        r.worktree_path = feature.string();
        r.source_branch = "feature";
        r.base_branch = "main";
        r.intent = "finish_branch";
        r.phase = phase;
        r.status = "running";
        r.resume_phase = phase;
        r.message = "Integrating";
        r.max_repair_attempts = 3;
        r.expected_source_head = source_head;
        r.expected_base_head = base_head;
        r.resolution_tree_sha = tree;
        r.created_at = r.updated_at = "2026-01-01T10:00:00.000Z";
        // Falls back to the plain path when no canonical key can be made, so the row can still be
        // written.
        auto key = [](std::string const& p) {
            auto k = storage::merge_integration::canonical_directory_key(p, "path");
            return k ? *k : p;
        };
        auto guard = db->lock();
        ASSERT_TRUE(guard);
        // Removing the earlier row lets a test store run-1 again at another phase, always at
        // revision 1, the number capability() carries.
        ASSERT_TRUE(guard->conn().execute("DELETE FROM merge_integration_runs"));
        // Phase and resolution tree have no column of their own and travel in payload_json.
        // Parameter ?2 fills both session columns and ?10 both timestamps, so ten values are bound
        // in the order of their numbers.
        auto stmt = guard->conn().prepare(
            "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
            "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
            "source_branch, base_branch, intent, status, payload_json, created_at, updated_at) VALUES "
            "(?1, 1, 1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, 'main', ?8, 'active', ?9, ?10, ?10)");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all(r.id, r.session_id, r.project_path, key(r.project_path), r.worktree_path,
                                   key(r.worktree_path), r.source_branch, r.intent,
                                   dump_json(write_merge_integration_run(r)), r.created_at));
        ASSERT_TRUE(stmt->run());
    }

    // These values must agree with the row store() writes; change them together.
    MergeIntegrationMutationCapability capability() const {
        return {"run-1", "s1", project().string(), 1, feature.string(), "feature"};
    }
    ResolutionExpectation expected() const { return {"feature", source_head, "main", base_head}; }
    template <class R>
    static std::string outcome(R const& r) {
        // Joins message and detail with a bar, so one comparison covers both.
        return r ? std::string("admitted") : r.error().message + " | " + r.error().raw;
    }
};

TEST_F(ResolutionAdmission, EachStepIsAdmittedOnlyAtItsReceiptPhase) {
    auto const path = feature.string();
    auto prepare = [&](std::optional<MergeIntegrationMutationCapability> const& c) {
        return handover::prepare_merge_resolution(*state, pool, c, path, expected());
    };
    auto finalize = [&](std::string const& tree) {
        return handover::finalize_merge_resolution(*state, pool, capability(), path, expected(), tree, "Merge");
    };
    // Ends with the bar that outcome() puts in, so the expected detail can simply be appended.
    std::string const preparation =
        "The supervised integration receipt no longer authorizes merge preparation. Nothing was changed. | ";

    // All but the phase fits the request here, so the phase alone causes the refusal.
    store("checkpoint");
    EXPECT_EQ(outcome(prepare(capability())),
              preparation + "The receipt is not at the exact resolving boundary for this checkout, source tip, and base "
                            "identity.");
    store("resolving");
    // Without its capability the receipt's own checkout refuses the write.
    EXPECT_TRUE(outcome(prepare(std::nullopt)).starts_with(preparation + "Supervised Git integration run-1 owns"));
    // The same call as at checkpoint, now admitted. It really starts the merge, and the conflict
    // it leaves is resolved below.
    auto prepared = prepare(capability());
    ASSERT_TRUE(prepared) << outcome(prepared);
    EXPECT_EQ(prepared->phase, handover::MergeResolutionPhase::Conflicts);

    GitRepo work(feature, false);
    work.write("a.txt", "both\n");
    work.git({"add", "a.txt"});
    std::string const tree = work.git({"write-tree"});
    // The tree is the right one, but the receipt is still at resolving and names no tree.
    EXPECT_EQ(outcome(finalize(tree)),
              "The supervised integration receipt no longer authorizes merge resolution finalization. Nothing was "
              "changed. | The receipt is not at the exact merge-resolution finalization boundary for this checkout, "
              "source/base identity, and resolution tree.");
    // Now the phase fits and only the tree differs, which must be enough to refuse. The branch tip
    // is checked afterwards to show that nothing was committed.
    store("verifying", std::string(40, 'e'));  // a different reviewed tree
    EXPECT_TRUE(outcome(finalize(tree)).ends_with("for this checkout, source/base identity, and resolution tree."));
    EXPECT_EQ(work.git({"rev-parse", "feature"}), source_head);
    // A source repair is held to the receipt as well and refuses with a text of its own.
    auto repair = handover::finalize_source_repair(*state, pool, capability(), path, expected(), tree, "Repair");
    EXPECT_TRUE(outcome(repair).ends_with("The receipt is not at the exact source-repair finalization boundary for "
                                          "this checkout, source/base identity, and resolution tree."));

    // Only the tree has changed since the refused attempt, so the admission below rests on it.
    store("verifying", tree);
    auto done = finalize(tree);
    ASSERT_TRUE(done) << outcome(done);
    EXPECT_EQ(done->phase, handover::MergeResolutionPhase::CompletedByAgent);
    // The read asks no authorisation.
    auto read = handover::get_merge_resolution_state(*state, pool, path, expected());
    ASSERT_TRUE(read) << outcome(read);
    // The read is still asked with the source tip from before the merge, yet it must report the
    // same tip as the finalisation did.
    EXPECT_EQ(read->source_head, done->source_head);
}

}  // namespace
}  // namespace ravel::test
