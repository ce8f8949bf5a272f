/*
 * Tests the rules that decide whether a writer's merge may proceed, answering with the writer's
 * frozen write scope or a refusal. The rules combine two sources: the plan and policy of the run
 * object passed in, which tests edit on copies, and durable rows for verdicts, reviews, approvals
 * and attempt statuses, which the helpers insert. Tests add evidence piece by piece and watch the
 * refusal move from one missing proof to the next. The last test reaches the same rules through
 * the merge fence, where they decide whether the merge callback runs.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/rules/digests.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/merge_requirements.h"
#include "orchestration/store/merge_requirements.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

// Forty hex digits, the length of a full SHA-1 commit id. Source and target differ so that
// evidence for one cannot match the other by accident.
std::string const kSource(40, 'a');
std::string const kTarget(40, 'b');

class MergeRequirements : public StoreFixture {
protected:
    OrchestrationRun run;
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        // Both policies are on by default; the cases turn them on one at a time.
        run.policy["requireMergeApproval"] = false;
        run.policy["requireVerificationForWrites"] = false;
        // The policy is written to the row as well as the object, since the fence test hands over
        // only the run id while the other tests pass the run itself.
        exec(fmt::format("UPDATE orchestration_runs SET status = 'running', policy_json = '{}'", dump_json(run.policy)));
    }

    // The rule's answer for a writer of the given (possibly edited) run: the
    // scope joined by "," ("<none>" for no restriction) or the refusal text.
    std::string requirements(OrchestrationRun const& r, std::string const& writer,
                             std::string const& target = kTarget) {
        auto guard = db->lock();
        auto transaction = StoreTransaction::begin(guard->conn(), "Begin test failed");
        // Plan and policy are taken from r and not from the stored row, so a test can try an
        // edited plan without writing it to the database.
        auto scope = validate_v2_merge_requirements_tx(transaction->tx(), r,
                                                       WriterMergeTuple{writer, 1, kSource, target, "main"});
        if (!scope) return refused_text(scope.error());
        // Success holds an optional list. An absent list means the writer may write anywhere and
        // is kept apart from a list of paths.
        if (!*scope) return "<none>";
        return fmt::format("{}", fmt::join(**scope, ","));
    }

    // The metadata repeats the whole merge: writer, attempt, both commits and the branch. A
    // verdict counts only when these match the merge being asked about, so passing another target
    // gives a near miss, and ok = false a failing one.
    void verdict(std::string const& writer, std::string const& gate, std::string const& target = kTarget,
                 bool ok = true) {
        // The counter is static and only goes up, so several verdicts for the same gate still get
        // distinct artifact ids.
        static int n = 0;
        Json metadata = {{"gateId", gate},      {"writerId", writer},    {"writerAttempt", 1},
                         {"sourceSha", kSource}, {"targetSha", target}, {"targetBranch", "main"},
                         {"result", {{"ok", ok}}}};
        exec(fmt::format("INSERT INTO orchestration_artifacts (id, run_id, step_id, attempt, kind, name, "
                         "metadata_json, created_at) VALUES ('art-{}', '{}', '{}', 1, 'pre_merge_verdict', 'v', '{}', 1)",
                         ++n, run.id, writer, dump_json(metadata)));
    }
    // The row is fixed to writer build and the commits that requirements() uses by default. Its id
    // is made from the gate name, so call this once per gate in a test.
    void passing_review(std::string const& gate) {
        exec(fmt::format("INSERT INTO orchestration_review_executions (execution_id, run_id, step_id, attempt, gate_id, "
                         "session_id, source_sha, target_sha, target_branch, status, result_json, created_at) VALUES "
                         "('rev-{0}', '{1}', 'build', 1, '{0}', 's', '{2}', '{3}', 'main', 'completed', "
                         "'{{\"success\":true}}', 1)",
                         gate, run.id, kSource, kTarget));
    }
    // For a merge approval snapshot_sha holds a binding derived from source, target and branch
    // together, not a commit id. The binding key says which requirement the approval meets: the
    // run's policy or an authored gate.
    void approved_merge(std::string const& binding_key) {
        std::string const binding = *merge_approval_snapshot_binding(kSource, kTarget, "main");
        exec(fmt::format("INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, binding_key, "
                         "snapshot_sha, request_hash, prompt, status, requested_at) VALUES ('ap-{0}', '{1}', 'build', 1, "
                         "'merge', '{0}', '{2}', 'h-{0}', 'p', 'approved', 1)",
                         binding_key, run.id, binding));
    }
    void set_status(std::string const& node, std::string const& status) {
        exec(fmt::format("UPDATE orchestration_step_attempts SET status = '{}' WHERE node_id = '{}'", status, node));
    }
    // Returns a reference into the run that was passed in, so assignments change that copy's plan.
    // An unknown id throws, which keeps a mistyped node name from turning an edit into a no-op.
    Json& node(OrchestrationRun& r, std::string const& id) {
        for (Json& n : r.plan["nodes"])
            if (n["id"] == id) return n;
        throw std::runtime_error("no node " + id);
    }
};

TEST_F(MergeRequirements, FrozenScopeAndPlanShapes) {
    // All evidence for build is stored up front, so the outcome of each case below depends on its
    // edit alone.
    passing_review("review");
    verdict("build", "review");
    struct Case {
        std::string name;
        std::function<void(OrchestrationRun&)> edit;
        std::string writer;
        std::string expected;
    };
    // Schema version 1 and a missing version both return before the node is looked up, which is
    // why the writer nowhere is not refused there, though it is under version 2. In the sorting
    // case "./src" is reduced to "src", the duplicate is dropped and the rest sorted, giving
    // docs/api,src. A null writeScope means a broad writer, whereas a missing key or an empty
    // array is refused.
    std::vector<Case> const cases = {
        {"legacy plan reads nothing", [](OrchestrationRun& r) { r.plan["schemaVersion"] = 1; }, "nowhere", "<none>"},
        {"no schemaVersion", [](OrchestrationRun& r) { r.plan.erase("schemaVersion"); }, "nowhere", "<none>"},
        {"unknown schemaVersion", [](OrchestrationRun& r) { r.plan["schemaVersion"] = 3; }, "build",
         "unsupported frozen orchestration schemaVersion 3"},
        {"scope sorted, each entry once",
         [&](OrchestrationRun& r) { node(r, "build")["workspace"]["writeScope"] = {"src", "docs/api", "./src"}; },
         "build", "docs/api,src"},
        {"not a writer", [](OrchestrationRun&) {}, "plan", "V2 merge step plan is not a frozen writer"},
        {"unknown node", [](OrchestrationRun&) {}, "nowhere", "frozen plan has no node nowhere"},
        {"broad writer in a worktree",
         [&](OrchestrationRun& r) { node(r, "build")["workspace"]["writeScope"] = nullptr; }, "build", "<none>"},
        {"broad writer outside a worktree",
         [&](OrchestrationRun& r) {
             // A broad writer is accepted only with worktree isolation; the case before this one
             // has the same null scope and passes because its isolation is untouched.
             node(r, "build")["workspace"]["writeScope"] = nullptr;
             node(r, "build")["workspace"]["isolation"] = "shared";
         },
         "build", "V2 broad writer build requires frozen worktree isolation"},
        {"empty scope", [&](OrchestrationRun& r) { node(r, "build")["workspace"]["writeScope"] = Json::array(); },
         "build", "V2 merge writer build has an empty frozen workspace.writeScope"},
        {"missing scope", [&](OrchestrationRun& r) { node(r, "build")["workspace"].erase("writeScope"); }, "build",
         "V2 merge writer build is missing frozen workspace.writeScope"},
        {"workspace not an object",
         [&](OrchestrationRun& r) {
             // A workspace that is a plain string gives the ordinary refusal for a node that is
             // not a writer, not a JSON type error.
             node(r, "build")["workspace"] = "write";
         },
         "build", "V2 merge step build is not a frozen writer"},
        {"verification required, review gate present",
         [](OrchestrationRun& r) { r.policy["requireVerificationForWrites"] = true; }, "build", "docs/api,src"},
        {"policy merge approval missing", [](OrchestrationRun& r) { r.policy["requireMergeApproval"] = true; },
         "build", "merge fence requires the policy merge approval"},
    };
    for (auto const& c : cases) {
        // Each case edits its own copy, so changes do not pile up across the table.
        OrchestrationRun edited = run;
        c.edit(edited);
        EXPECT_EQ(requirements(edited, c.writer), c.expected) << c.name;
    }
    // Adding this row is enough to make the table's last case pass; policy and evidence are
    // otherwise the same.
    approved_merge("policy_merge_approval");
    OrchestrationRun with_policy = run;
    with_policy.policy["requireMergeApproval"] = true;
    EXPECT_EQ(requirements(with_policy, "build"), "docs/api,src");
}

TEST_F(MergeRequirements, EveryRequiredGateNeedsAVerdictForThisExactMerge) {
    EXPECT_EQ(requirements(run, "build"), "merge fence is missing a passing durable verdict for gate review");
    verdict("build", "review", std::string(40, 'c'));  // another target commit
    verdict("build", "review", kTarget, false);        // a failing verdict
    // Neither near miss counts: the first verdict names another target and the second did not
    // pass, so the refusal is unchanged.
    EXPECT_EQ(requirements(run, "build"), "merge fence is missing a passing durable verdict for gate review");
    verdict("build", "review");
    // The artifact alone proves nothing: the review execution must be durable.
    EXPECT_EQ(requirements(run, "build"),
              "merge fence requires a backend-attested review execution for gate review");
    passing_review("review");
    EXPECT_EQ(requirements(run, "build"), "docs/api,src");
    // A command gate is re-proved from its approved grant and execution.
    verdict("docs", "check");
    // The refusal is about the grant and no longer the verdict, so the verdict for check was
    // accepted. A gate that runs a command needs this other proof where a review gate needs a
    // review execution.
    EXPECT_EQ(requirements(run, "docs"), "merge fence requires an approved exact command grant for gate check");
}

TEST_F(MergeRequirements, FrontierFollowsProducersAndLaterApprovalGates) {
    passing_review("review");
    verdict("build", "review");
    // An approval gate below the frontier review gate is required once its
    // other producer (plan) succeeded; before that it is never reached.
    OrchestrationRun later = run;
    // The new edge puts approve behind review, on top of its existing producer plan, so it now
    // lies downstream of build.
    later.plan["definitionSnapshot"]["edges"].push_back({{"id", "e6"}, {"from", "review"}, {"to", "approve"}});
    EXPECT_EQ(requirements(later, "build"), "docs/api,src");
    set_status("plan", "succeeded");
    EXPECT_EQ(requirements(later, "build"), "merge fence is missing a passing durable verdict for gate approve");
    // An authored approval gate needs two proofs, checked in this order: a passing verdict, then
    // an approved approval bound to the same merge. Each insert moves the refusal on by one step.
    verdict("build", "approve");
    EXPECT_EQ(requirements(later, "build"), "merge fence requires approved authored gate approve");
    approved_merge("approve");
    EXPECT_EQ(requirements(later, "build"), "docs/api,src");
    // The authored approval gate satisfies the policy merge approval.
    later.policy["requireMergeApproval"] = true;
    // No row with the key policy_merge_approval exists in this test, so the pass can only rest on
    // the approval stored for approve.
    EXPECT_EQ(requirements(later, "build"), "docs/api,src");

    // A gate whose other producer failed is not part of the frontier.
    OrchestrationRun failed_producer = run;
    // Review now has two producers, build and plan, so the status of plan decides whether the gate
    // can be reached at all.
    failed_producer.plan["definitionSnapshot"]["edges"].push_back({{"id", "e7"}, {"from", "plan"}, {"to", "review"}});
    set_status("plan", "failed");
    // With the verdicts gone, a pass shows that the gate was not asked for, not that it was
    // satisfied.
    exec("DELETE FROM orchestration_artifacts");
    EXPECT_EQ(requirements(failed_producer, "build"), "docs/api,src");
    // Only the status of plan changes here, and the requirement for review comes back with it.
    set_status("plan", "succeeded");
    EXPECT_EQ(requirements(failed_producer, "build"),
              "merge fence is missing a passing durable verdict for gate review");
}

TEST_F(MergeRequirements, VerificationPolicyNeedsAnExecutableGate) {
    OrchestrationRun only_approval = run;
    auto& edges = only_approval.plan["definitionSnapshot"]["edges"];
    // Each edge into review is turned towards approve, so build is left with a gate that a person
    // approves and none that runs a review or a command.
    for (Json& e : edges)
        if (e["to"] == "review") e["to"] = "approve";
    only_approval.policy["requireVerificationForWrites"] = true;
    // Plan has to succeed, or approve would stay out of the frontier for the reason shown in the
    // previous test and the refusal would prove less.
    set_status("plan", "succeeded");
    EXPECT_EQ(requirements(only_approval, "build"), "writer build has no executable frozen verification frontier");
}

TEST_F(MergeRequirements, TheFenceAsksTheRulesAtIntentAndFinalization) {
    // The attempt is put into the merging state on branch feat, the same source branch that the
    // request below names.
    exec("UPDATE orchestration_step_attempts SET status = 'merging', branch = 'feat' WHERE node_id = 'build'");
    int merges = 0;
    std::optional<std::vector<std::string>> seen;
    auto fence = [&] {
        return with_orchestration_merge_fence_inner(
            *db, OrchestrationMergeRequest{run.id, "build", 1, "feat", "main", kSource, kTarget},
            ::ravel::OrchestrationMergeCompletion{Json{{"done", true}}, 0.5, 1, 2}, orchestration_merge_requirements(),
            [&](OrchestrationMergeContext const& ctx) -> std::expected<OrchestrationMergeOutcome, git::GitOpError> {
                // Takes the place of the Git merge: it counts the call, keeps the scope the fence
                // hands over and reports a made-up merge commit.
                ++merges;
                seen = ctx.write_scope;
                return OrchestrationMergeOutcome{git::GitOpResult{"Merged.", std::nullopt, std::string(40, 'c'), "main"},
                                                 Json::object()};
            });
    };
    auto refused = fence();
    ASSERT_FALSE(refused);
    // The fence's error is a variant. std::get throws if it holds another alternative, so this
    // also checks that the rules refused and not the merge itself.
    EXPECT_EQ(std::get<AppError>(refused.error()).message(),
              std::string(kRefused) + "merge fence is missing a passing durable verdict for gate review");
    // A refusal leaves nothing behind: the callback has not run and no operation row remains, so
    // the same request can be made again below.
    EXPECT_EQ(merges, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_merge_operations"), "0");

    passing_review("review");
    verdict("build", "review");
    auto merged = fence();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merges, 1);
    // The callback receives the frozen scope that the rules returned, sorted, so the merge can be
    // held to those paths.
    EXPECT_EQ(seen, (std::vector<std::string>{"docs/api", "src"}));
    // Finalization has moved the attempt on from merging to succeeded.
    EXPECT_EQ(scalar("SELECT status FROM orchestration_step_attempts WHERE node_id = 'build'"), "succeeded");
}

}  // namespace
}  // namespace ravel::orchestration::test
