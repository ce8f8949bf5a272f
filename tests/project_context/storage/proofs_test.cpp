/*
 * Tests how the store selects verification recipes by path and workspace, and how it accepts
 * runtime proofs and matches them to one exact version. Recipes are written as raw SQL rows
 * through raw_ and read through db_, so both must work on the same database. Proofs go in through
 * db_, while raw_ inspects or alters the stored rows. Rows pile up within a test, so later
 * expectations depend on the inserts before them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "project_context/storage/store_fixture.h"

namespace ravel::project_context::storage {
namespace {

std::vector<std::string> recipe_ids(std::vector<VerificationRecipe> const& recipes) {
    std::vector<std::string> out;
    for (auto const& r : recipes) out.push_back(r.id);
    return out;
}

// The defaults give a proof that the version lookup returns once its outcome is "passed" or
// "failed"; callers then spoil one property at a time.
RuntimeProof proof(std::string id, std::string outcome, bool verified = true,
                   std::optional<std::string> evidence = "captured result") {
    RuntimeProof p;
    p.id = std::move(id);
    p.command_or_check = "cargo test";
    p.outcome = std::move(outcome);
    p.scope = "crate";
    p.evidence_ref = std::move(evidence);
    p.session_id = "s1";
    p.recorded_at = "2026-01-01T00:00:00.000Z";
    p.verified = verified;
    return p;
}

class VerificationStore : public PcStoreTest {
protected:
    // The arguments are pasted into the SQL unescaped, so none may hold a single quote. The paths
    // text is stored as given, which lets a test store "" as well as a JSON list.
    void recipe(std::string const& id, std::string const& ws, std::string const& label, std::string const& paths) {
        ASSERT_TRUE(raw_.execute_batch(fmt::format(
            "INSERT INTO pc_verification_recipes (id, project_key, workspace_key, label, commands, kind, paths, "
            "updated_at) VALUES ('{}', 'p', '{}', '{}', '[\"cargo test\"]', 'test', '{}', 't')",
            id, ws, label, paths)));
    }
};

TEST_F(VerificationStore, RecipesPerPathWithWorkspacePrecedence) {
    recipe("r1", "", "unit", R"(["b.rs","a.rs"])");
    recipe("r2", "w", "unit", R"(["a.rs","b.rs"])");
    recipe("r3", "", "lint", R"(["a.rs"])");
    recipe("r4", "", "any", "[]");
    recipe("r5", "", "any-too", "");
    recipe("r6", "", "other", R"(["z.rs"])");
    recipe("r7", "elsewhere", "unit", R"(["a.rs"])");
    // r2 hides r1 because both are labelled "unit" and r2 belongs to the workspace asked for. r4
    // and r5 name no paths, so they apply to any path; r6 fails on path and r7 on workspace.
    EXPECT_EQ(recipe_ids(db_->verification_recipes("p", "w", {"a.rs", "b.rs"}, 10)),
              (std::vector<std::string>{"r2", "r3", "r4", "r5"}));
    EXPECT_EQ(recipe_ids(db_->verification_recipes("p", "", {"a.rs"}, 10)),
              (std::vector<std::string>{"r1", "r3", "r4", "r5"}));
    // An empty path list switches the path filter off, which lets r6 in.
    auto all = db_->verification_recipes("p", "w", {}, 1000);
    EXPECT_EQ(recipe_ids(all), (std::vector<std::string>{"r2", "r3", "r4", "r5", "r6"}));
    EXPECT_EQ(all[0].commands, std::vector<std::string>{"cargo test"});
    EXPECT_EQ(all[0].scope.workspace_key, "w");
    // The cut to the limit comes before the overlay.
    EXPECT_EQ(recipe_ids(db_->verification_recipes("p", "w", {}, 2)), std::vector<std::string>{"r2"});
    // A limit of 0 still yields one recipe, although r4, r5 and r6 all apply to z.rs.
    EXPECT_EQ(db_->verification_recipes("p", "w", {"z.rs"}, 0).size(), 1U);
}

TEST_F(VerificationStore, ProofsAreRefusedStoredAndMatchedExactly) {
    auto const git = VerificationVersion::git("abc", std::string("main"), false, 3, 9);
    auto refused = db_->insert_runtime_proof_exact(proof("x", "passed"), "   ", "w", git);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "project context identity error: runtime proof project key is empty");
    for (char const* outcome : {"Passed", "FAILED", "ok"}) {
        auto r = db_->insert_runtime_proof_exact(proof("x", outcome), "p", "w", git);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "project context storage error: runtime proof outcome is outside the pinned vocabulary");
    }
    ASSERT_TRUE(db_->insert_runtime_proof_exact(proof("pass", "passed"), "p", "w", git));
    ASSERT_TRUE(db_->insert_runtime_proof_exact(proof("fail", "failed"), "p", "w", git));
    ASSERT_TRUE(db_->insert_runtime_proof_exact(proof("na", "unavailable"), "p", "w", git));
    ASSERT_TRUE(db_->insert_runtime_proof_exact(proof("unverified", "passed", false), "p", "w", git));
    ASSERT_TRUE(db_->insert_runtime_proof_exact(proof("blank", "passed", true, "  "), "p", "w", git));
    // Of the five proofs stored for this version three drop out: "na" for its outcome,
    // "unverified" for its flag and "blank" for evidence that is only spaces. A failed check still
    // counts as verified.
    auto found = db_->verified_runtime_proofs_for_repository_version("p", "w", git, 40);
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].id, "fail");
    EXPECT_TRUE(found[0].verified);
    EXPECT_TRUE(found[0].evidence_ref->starts_with("pc-result-sha256:"));
    EXPECT_EQ(found[1].id, "pass");

    {
        // This proof was handed in as verified and with evidence; the insert cleared both because
        // its outcome is "unavailable".
        auto stmt = raw_.prepare("SELECT verified, evidence_ref IS NULL FROM pc_runtime_proofs WHERE id = 'na'");
        ASSERT_TRUE(stmt && *stmt->step());
        EXPECT_EQ(stmt->column_int64(0), 0);
        EXPECT_EQ(stmt->column_int64(1), 1);
    }

    for (auto const& other : {VerificationVersion::git("abd", std::string("main"), false, 3, 9),
                              VerificationVersion::git("abc", std::string("dev"), false, 3, 9),
                              VerificationVersion::git("abc", std::nullopt, true, 3, 9),
                              VerificationVersion::git("abc", std::string("main"), false, 4, 9),
                              VerificationVersion::git("abc", std::string("main"), false, 3, 10),
                              VerificationVersion::workspace(9)})
        EXPECT_TRUE(db_->verified_runtime_proofs_for_repository_version("p", "w", other, 40).empty());
    EXPECT_TRUE(db_->verified_runtime_proofs_for_repository_version("p", "w2", git, 40).empty());
    EXPECT_TRUE(db_->verified_runtime_proofs_for_repository_version("p", "w", git, 0).empty());
    EXPECT_TRUE(db_->verified_runtime_proofs_for_repository_version(" ", "w", git, 10).empty());

    // UINT64_MAX does not fit SQLite's signed 64-bit integer, yet the version must still match
    // itself after storage.
    auto const huge = VerificationVersion::workspace(UINT64_MAX);
    ASSERT_TRUE(db_->insert_runtime_proof_exact(proof("pass", "passed"), "p2", "w9", huge));
    EXPECT_EQ(db_->verified_runtime_proofs_for_repository_version("p2", "w9", huge, 5).size(), 1U);
    // The proof id is unique across projects, so storing "pass" under p2 took the row away from p
    // and left only "fail".
    EXPECT_EQ(db_->verified_runtime_proofs_for_repository_version("p", "w", git, 40).size(), 1U);  // moved away

    ASSERT_TRUE(raw_.execute_batch("UPDATE pc_runtime_proofs SET version_kind = 'legacy' WHERE id = 'fail'"));
    EXPECT_TRUE(db_->verified_runtime_proofs_for_repository_version("p", "w", git, 40).empty());
}

}  // namespace
}  // namespace ravel::project_context::storage
