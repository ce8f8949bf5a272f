/*
 * Checks the rules of the merge handover ledger, from argument checks up to stored runs. One valid
 * reservation is the starting point: the reservation tests spoil copies of it, and the store tests
 * reserve it as run-1 in a database and move it stage by stage from merge-pending to completed, or
 * end it as failed. Each move names the stage it expects to leave, so calls have to come in stage
 * order. Errors are mostly compared by their text, which makes the messages part of what is fixed
 * here. A further test covers row readers that work on a locked connection.
 */
#include <gtest/gtest.h>

#include "storage/merge_handover_runs.h"
#include "storage/ownership_reads.h"
#include "storage/session_store.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

// Values are given by position, so a new or moved field in NewMergeHandoverRun shifts their
// meaning. The result is returned by value, which lets a test alter its copy without affecting
// others.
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
    // Length is counted in bytes, and a field of blanks counts as empty. The fifth case makes both
    // the sessions and the branches equal, yet the error names only the sessions, so that rule is
    // checked first.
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
        EXPECT_EQ(error_of(validate_reservation(r)), prefix + c.error) << c.name;
    }
    auto r = reservation();
    r.run_id = std::string(128, 'r');
    EXPECT_TRUE(validate_reservation(r));
}

TEST(MergeHandoverRunValidation, ArtifactPathsAndStages) {
    // Paths are compared by component, so a doubled slash, a "." in the middle and a trailing
    // slash change nothing.
    for (auto ok : {".ravelthorn/handovers/a.md", ".ravelthorn//handovers/./a.md", ".ravelthorn/handovers/a.b.md/"})
        EXPECT_TRUE(validate_artifact_path(ok)) << ok;
    // The file must sit directly in .ravelthorn/handovers, with a lower-case .md ending and a name
    // before it. A leading "./" is refused, unlike the "." in the middle accepted above.
    for (auto bad : {".ravelthorn/handovers/a.MD", ".ravelthorn/handovers/sub/a.md", "./.ravelthorn/handovers/a.md",
                     "/.ravelthorn/handovers/a.md", ".ravelthorn/handovers/.md", ".ravelthorn/handovers/../a.md"})
        EXPECT_FALSE(validate_artifact_path(bad)) << bad;
    // The result is the zero-based position in the stage order: merge-pending 0, create-target 1,
    // verify-target 2, seed-target 3.
    EXPECT_EQ(*validate_stage("seed-target"), 3u);
    EXPECT_EQ(validate_stage("seed_target").error().message(),
              "Database error: Invalid merge handover run: unsupported stage seed_target");
}

TEST(MergeHandoverRunValidation, SeedRestoreSnapshots) {
    // confirmed and policy are pasted in as raw JSON. That allows a quoted "true" for a wrong
    // type, and policy brings its own leading comma so that an empty string still gives
    // well-formed JSON without the member.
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
    // An unknown previousMode and a seedConfirmed that is text instead of a boolean give the same
    // identity error. A policy that is absent is "missing", one without network_access is
    // "malformed".
    std::vector<Case> cases = {
        {"", "seed_restore_snapshot is empty or exceeds the 64 KiB limit"},
        {snapshot("Review", "true", policy), "seed_restore_snapshot does not match the durable target identity"},
        {snapshot("review", "\"true\"", policy), "seed_restore_snapshot does not match the durable target identity"},
        {snapshot("review", "true", ""), "seed_restore_snapshot.previousCodexPolicy is missing"},
        {snapshot("review", "true", R"(,"previousCodexPolicy":{"sandbox":"read-only","approval":"never"})"),
         "seed_restore_snapshot.previousCodexPolicy is malformed"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_of(validate_seed_restore_snapshot(c.text, "target", "claude_code")), prefix + c.error);
    std::string big = snapshot("review", "true", policy);
    // The padding goes in before the last brace, so it becomes a member of the outer object. Its
    // fixed part takes 9 bytes, 8 before the filler and 1 closing quote: a 200-byte text would get
    // 65327 filler bytes, and 200 + 8 + 65327 + 1 = 65536, the largest accepted size.
    big.insert(big.size() - 1, ",\"pad\":\"" + std::string(65536 - big.size() - 9, 'x') + "\"");
    ASSERT_EQ(big.size(), 65536u);
    EXPECT_TRUE(validate_seed_restore_snapshot(big, "target", "claude_code"));
}

struct OwnershipReads : StoreFixture {};

TEST_F(OwnershipReads, ReadOneRowOrSayNone) {
    ASSERT_TRUE(insert_session(*db, NewSession{"s1", "s1", "/p", "active", "2024-01-01T00:00:00.000Z", std::nullopt, 0,
                                               "claude_code"}));
    // Plain SQL gets past the reservation checks: 'x' as expected_base_head would fail
    // validate_reservation, yet the row readers load the run without complaint. was_open = 2
    // checks that a non-zero number other than 1 also reads as true.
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
    // The count catches a field added to or dropped from the JSON. An empty merge_sha is written
    // as null rather than left out.
    EXPECT_EQ(json.size(), 23u);
    EXPECT_TRUE(json["mergeSha"].is_null());
}

struct MergeHandoverStore : StoreFixture {
    std::string const sha = std::string(40, 'c');
    MergeHandoverRunRecord reserve(NewMergeHandoverRun const& r = reservation()) {
        return value_of(reserve_merge_handover_run(*db, r));
    }
    // Walks run-1 forward from its stored stage to the given one.
    void advance_to(std::string_view stage) {
        static constexpr std::string_view kOrder[] = {"merge-pending", "create-target", "verify-target", "seed-target",
                                                      "finalize-target", "close-source", "delete-source-branch",
                                                      "completed"};
        auto const current = value_of(load_merge_handover_run(*db, "run-1"))->stage;
        std::size_t i = 0;
        while (kOrder[i] != current) ++i;
        // The wanted stage must be the stored one or a later one. From verify-target (2) to
        // completed (7) this makes five calls; if the run is already there it makes none.
        for (; kOrder[i] != stage; ++i) {
            // The store demands a merge sha when leaving merge-pending and refuses one on later
            // steps.
            auto sha_arg = i == 0 ? std::optional<std::string>(sha) : std::nullopt;
            // A failed ASSERT_TRUE leaves only this helper; the calling test carries on.
            ASSERT_TRUE(advance_merge_handover_run(*db, "run-1", kOrder[i], kOrder[i + 1], sha_arg));
        }
    }
    std::string snapshot(std::string session = "target", std::string sandbox = "read-only") {
        return R"({"seedConfirmed":true,"snapshot":{"sessionId":")" + session +
               R"(","agentId":"codex","previousMode":"plan","previousCodexPolicy":{"sandbox":")" + sandbox +
               R"(","approval":"never","network_access":false}}})";
    }
};

TEST_F(MergeHandoverStore, ReserveStartsPendingAndLedgerRefusesReuse) {
    auto run = reserve();
    EXPECT_EQ(run.stage, "merge-pending");
    EXPECT_EQ(run.status, "active");
    EXPECT_FALSE(run.merge_sha);
    EXPECT_EQ(run.created_at.size(), 24u);
    EXPECT_EQ(value_of(load_merge_handover_run(*db, "run-1"))->run_id, "run-1");
    EXPECT_FALSE(value_of(load_merge_handover_run(*db, "absent")));

    auto second = reservation();
    second.run_id = "run-2";
    second.target_session_id = "target-2";
    // Same source session while the first is active.
    EXPECT_TRUE(error_of(reserve_merge_handover_run(*db, second)).starts_with("Database error: Reserve merge handover run failed: "));
    // Failing run-1 releases its source session, so the same reservation that was just refused is
    // accepted.
    ASSERT_TRUE(fail_merge_handover_run(*db, "run-1", "merge-pending", "stopped"));
    EXPECT_EQ(reserve(second).run_id, "run-2");
    // A target session is never taken twice, even after its run ended.
    auto reused = reservation();
    // Source session, worktree key and branch are changed so that they cannot clash with the
    // active run-2. The target session stays that of the failed run-1, which is what brings the
    // refusal.
    reused.run_id = "run-3";
    reused.source_session_id = "other";
    reused.source_worktree_key = "key-w3";
    reused.source_branch = "feature-3";
    EXPECT_TRUE(error_of(reserve_merge_handover_run(*db, reused)).starts_with("Database error: Reserve merge handover run failed: "));

    auto active = value_of(load_active_merge_handover_runs(*db));
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].run_id, "run-2");
}

TEST_F(MergeHandoverStore, AdvanceMovesOneStageUnderCompareAndSwap) {
    reserve();
    struct Case {
        char const* from;
        char const* to;
        std::optional<std::string> sha;
        std::string error;
    };
    std::string const invalid = "Database error: Invalid merge handover run: ";
    // Arguments are checked before the stored run: several cases name a stage that run-1 is not
    // at, yet get the argument error. Only the last case has valid arguments, so it alone reaches
    // the comparison with the stored merge-pending.
    std::vector<Case> refused = {
        {"merge-pending", "create-target", std::nullopt, invalid + "merge_sha is required after the guarded merge"},
        {"merge-pending", "create-target", std::string(40, 'C'),
         invalid + "merge_sha must be a full lowercase 40- or 64-character Git object id"},
        {"merge-pending", "create-target", std::string(39, 'c'),
         invalid + "merge_sha must be a full lowercase 40- or 64-character Git object id"},
        {"merge-pending", "verify-target", sha, invalid + "stage transition must advance exactly once (merge-pending -> verify-target)"},
        {"verify-target", "create-target", std::nullopt,
         invalid + "stage transition must advance exactly once (verify-target -> create-target)"},
        {"create-target", "verify-target", sha, invalid + "merge_sha can be attached only when leaving merge-pending"},
        {"merged", "create-target", sha, invalid + "unsupported stage merged"},
        {"create-target", "verify-target", std::nullopt,
         "Database error: Merge handover run run-1 stage compare-and-swap failed: expected create-target, found "
         "merge-pending"},
    };
    for (auto const& c : refused)
        EXPECT_EQ(error_of(advance_merge_handover_run(*db, "run-1", c.from, c.to, c.sha)), c.error) << c.from << c.to;
    EXPECT_EQ(error_of(advance_merge_handover_run(*db, "absent", "merge-pending", "create-target", sha)),
              "Database error: Merge handover run not found: absent");

    auto moved = value_of(advance_merge_handover_run(*db, "run-1", "merge-pending", "create-target", sha));
    EXPECT_EQ(moved.stage, "create-target");
    EXPECT_EQ(moved.merge_sha, sha);
    moved = value_of(advance_merge_handover_run(*db, "run-1", "create-target", "verify-target", std::nullopt));
    EXPECT_EQ(moved.merge_sha, sha);
    advance_to("completed");
    auto done = value_of(load_merge_handover_run(*db, "run-1"));
    EXPECT_EQ(done->stage, "completed");
    EXPECT_EQ(done->status, "completed");
    // The transition itself is well formed, but the run has ended: that is reported before a stage
    // mismatch.
    EXPECT_EQ(error_of(advance_merge_handover_run(*db, "run-1", "delete-source-branch", "completed", std::nullopt)),
              "Database error: Merge handover run run-1 is already terminal (completed)");
}

TEST_F(MergeHandoverStore, FailKeepsTheStageAndEndsTheRun) {
    reserve();
    advance_to("seed-target");
    ASSERT_TRUE(save_merge_handover_seed_restore(*db, "run-1", snapshot()));
    std::string const invalid = "Database error: Invalid merge handover run: ";
    EXPECT_EQ(error_of(fail_merge_handover_run(*db, "run-1", "completed", "x")), invalid + "a completed run cannot be failed");
    EXPECT_EQ(error_of(fail_merge_handover_run(*db, "run-1", "seed-target", "   ")), invalid + "error must not be empty");
    EXPECT_EQ(error_of(fail_merge_handover_run(*db, "run-1", "seed-target", std::string(16385, 'e'))),
              invalid + "error exceeds the 16384-byte limit");
    // Failing uses one message for an absent run and for a wrong stage, while advancing reports an
    // absent run as not found.
    EXPECT_EQ(error_of(fail_merge_handover_run(*db, "absent", "seed-target", "x")),
              "Database error: Merge handover run absent lost its seed-target failure compare-and-swap");
    EXPECT_EQ(error_of(fail_merge_handover_run(*db, "run-1", "verify-target", "x")),
              "Database error: Merge handover run run-1 lost its verify-target failure compare-and-swap");

    auto failed = value_of(fail_merge_handover_run(*db, "run-1", "seed-target", std::string(16384, 'e')));
    EXPECT_EQ(failed.stage, "seed-target");
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.last_error->size(), 16384u);
    EXPECT_FALSE(failed.seed_restore_snapshot);
    // The stage is still seed-target, so the refusal comes from the status, which is no longer
    // active.
    EXPECT_EQ(error_of(save_merge_handover_seed_restore(*db, "run-1", snapshot())),
              "Database error: Merge handover run run-1 can save seed restoration only while active at seed-target");
}

TEST_F(MergeHandoverStore, SeedRestoreOnlyAtSeedTarget) {
    reserve();
    EXPECT_EQ(error_of(save_merge_handover_seed_restore(*db, "run-1", snapshot())),
              "Database error: Merge handover run run-1 can save seed restoration only while active at seed-target");
    EXPECT_EQ(error_of(save_merge_handover_seed_restore(*db, "absent", std::nullopt)),
              "Database error: Merge handover run not found: absent");
    advance_to("seed-target");
    // An empty string is an invalid snapshot, not a way to clear it; clearing takes nullopt. Only
    // the start of the message is compared, because the cases fail for different reasons.
    for (auto const& bad : {snapshot("someone-else"), snapshot("target", "full"), std::string(), std::string("[]")})
        EXPECT_TRUE(error_of(save_merge_handover_seed_restore(*db, "run-1", bad))
                        .starts_with("Database error: Invalid merge handover run: seed_restore_snapshot"))
            << bad;
    EXPECT_EQ(value_of(save_merge_handover_seed_restore(*db, "run-1", snapshot())).seed_restore_snapshot, snapshot());
    EXPECT_FALSE(value_of(save_merge_handover_seed_restore(*db, "run-1", std::nullopt)).seed_restore_snapshot);
    // The call before this one cleared the snapshot, so it is saved again; otherwise the last
    // check would pass without the stage change doing anything.
    ASSERT_TRUE(save_merge_handover_seed_restore(*db, "run-1", snapshot()));
    // Leaving the stage clears the snapshot.
    EXPECT_FALSE(value_of(advance_merge_handover_run(*db, "run-1", "seed-target", "finalize-target", std::nullopt))
                     .seed_restore_snapshot);
}

}  // namespace
}  // namespace ravel::test
