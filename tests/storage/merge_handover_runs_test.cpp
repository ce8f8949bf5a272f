#include <gtest/gtest.h>

#include "storage/merge_handover_runs.h"
#include "storage/ownership_reads.h"
#include "storage/session_store.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

std::string error_text(Result<void> const& r) { return r ? "<ok>" : r.error().message(); }

NewMergeHandoverRun reservation() {
    return NewMergeHandoverRun{"run-1",   "source", "target", "/p", "key-p", "/w", "key-w", "feature", "main",
                               "codex",   std::nullopt, std::nullopt, std::string(40, 'a'), std::string(64, 'b'),
                               ".ravelthorn/handovers/next.md", std::nullopt};
}

TEST(MergeHandoverRunValidation, Reservations) {
    EXPECT_TRUE(validate_reservation(reservation()));
    struct Case {
        char const* name;
        std::function<void(NewMergeHandoverRun&)> change;
        std::string error;
    };
    std::string const prefix = "Database error: Invalid merge handover run: ";
    std::vector<Case> cases = {
        {"run id of 129 bytes", [](auto& r) { r.run_id = std::string(129, 'r'); }, "run_id exceeds the 128-byte limit"},
        {"blank run id", [](auto& r) { r.run_id = "  "; }, "run_id must not be empty"},
        {"blank model", [](auto& r) { r.source_model = " "; }, "source_model must not be empty"},
        {"upper-case head", [](auto& r) { r.expected_base_head = std::string(40, 'A'); },
         "expected_base_head must be a full lowercase 40- or 64-character Git object id"},
        {"same sessions and branches", [](auto& r) { r.target_session_id = "source"; r.base_branch = "feature"; },
         "source_session_id and target_session_id must differ"},
        {"grok", [](auto& r) { r.source_agent_id = "grok"; }, "unsupported source_agent_id grok"},
    };
    for (auto const& c : cases) {
        auto r = reservation();
        c.change(r);
        EXPECT_EQ(error_text(validate_reservation(r)), prefix + c.error) << c.name;
    }
    auto r = reservation();
    r.run_id = std::string(128, 'r');
    EXPECT_TRUE(validate_reservation(r));
}

TEST(MergeHandoverRunValidation, ArtifactPathsAndStages) {
    for (auto ok : {".ravelthorn/handovers/a.md", ".ravelthorn//handovers/./a.md", ".ravelthorn/handovers/a.b.md/"})
        EXPECT_TRUE(validate_artifact_path(ok)) << ok;
    for (auto bad : {".ravelthorn/handovers/a.MD", ".ravelthorn/handovers/sub/a.md", "./.ravelthorn/handovers/a.md",
                     "/.ravelthorn/handovers/a.md", ".ravelthorn/handovers/.md", ".ravelthorn/handovers/../a.md"})
        EXPECT_FALSE(validate_artifact_path(bad)) << bad;
    EXPECT_EQ(*validate_stage("seed-target"), 3u);
    EXPECT_EQ(validate_stage("seed_target").error().message(),
              "Database error: Invalid merge handover run: unsupported stage seed_target");
}

TEST(MergeHandoverRunValidation, SeedRestoreSnapshots) {
    auto snapshot = [](std::string mode, std::string confirmed, std::string policy) {
        return R"({"seedConfirmed":)" + confirmed + R"(,"snapshot":{"sessionId":"target","agentId":"claude_code",)" +
               R"("previousMode":")" + mode + R"(")" + policy + "}}";
    };
    std::string const policy = R"(,"previousCodexPolicy":{"sandbox":"read-only","approval":"never","network_access":false})";
    EXPECT_TRUE(validate_seed_restore_snapshot(snapshot("review", "true", policy), "target", "claude_code"));
    std::string const prefix = "Database error: Invalid merge handover run: ";
    struct Case {
        std::string text;
        std::string error;
    };
    std::vector<Case> cases = {
        {"", "seed_restore_snapshot is empty or exceeds the 64 KiB limit"},
        {snapshot("Review", "true", policy), "seed_restore_snapshot does not match the durable target identity"},
        {snapshot("review", "\"true\"", policy), "seed_restore_snapshot does not match the durable target identity"},
        {snapshot("review", "true", ""), "seed_restore_snapshot.previousCodexPolicy is missing"},
        {snapshot("review", "true", R"(,"previousCodexPolicy":{"sandbox":"read-only","approval":"never"})"),
         "seed_restore_snapshot.previousCodexPolicy is malformed"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_text(validate_seed_restore_snapshot(c.text, "target", "claude_code")), prefix + c.error);
    std::string big = snapshot("review", "true", policy);
    big.insert(big.size() - 1, ",\"pad\":\"" + std::string(65536 - big.size() - 9, 'x') + "\"");
    ASSERT_EQ(big.size(), 65536u);
    EXPECT_TRUE(validate_seed_restore_snapshot(big, "target", "claude_code"));
}

struct OwnershipReads : StoreFixture {};

TEST_F(OwnershipReads, ReadOneRowOrSayNone) {
    ASSERT_TRUE(insert_session(*db, NewSession{"s1", "s1", "/p", "active", "2024-01-01T00:00:00.000Z", std::nullopt, 0,
                                               "claude_code"}));
    exec("UPDATE sessions SET was_open = 2, cli_session_id = NULL WHERE id = 's1';"
         "INSERT INTO merge_handover_runs (run_id, source_session_id, target_session_id, project_path, "
         "project_path_key, source_worktree_path, source_worktree_key, source_branch, base_branch, source_agent_id, "
         "expected_base_head, artifact_commit_sha, artifact_relative_path, stage, status) VALUES ('r1', 'a', 'b', "
         "'/p', 'k1', '/w', 'k2', 'f', 'main', 'codex', 'x', 'y', 'z', 'merge-pending', 'active');");
    auto g = db->lock();
    auto location = read_session_location(g->conn(), "s1");
    ASSERT_TRUE(location);
    EXPECT_FALSE(location->cli_session_id);
    auto state = read_session_ownership_state(g->conn(), "s1");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->was_open);
    auto missing = read_session_identity_flags(g->conn(), "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<NoRow>(missing.error()));
    auto stage = read_merge_handover_run_stage(g->conn(), "r1");
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->stage, "merge-pending");
    EXPECT_FALSE(stage->merge_sha);
    auto stmt = g->conn().prepare("SELECT * FROM merge_handover_runs");
    ASSERT_TRUE(stmt && *stmt->step());
    auto record = merge_handover_run_from_row(*stmt);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->target_session_id, "b");
    auto json = json::Writer<MergeHandoverRunRecord>::write(*record);
    EXPECT_EQ(json.size(), 23u);
    EXPECT_TRUE(json["mergeSha"].is_null());
}

}  // namespace
}  // namespace ravel::test
