// The checks that let a gate act for its step: the owner of a command gate,
// the readiness of a gate's producers, the managed worktree a command may run
// in and the plan check of a bound approval.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "orchestration/rules/approvals.h"
#include "orchestration/rules/command_gate.h"
#include "orchestration/rules/journal.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

namespace fs = std::filesystem;

// Starts one run per test and keeps a copy in run. SQL updates do not reach that copy, so a test
// changes either the rows or the copy, depending on which one the rule under test reads.
class GateRulesTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
    }
    static std::string text(AppError const& e) { return refused_text(e); }
    // The assignments are pasted into the SQL as they are, so string values need their own quotes.
    void set(std::string const& node, std::string const& assignments) { set_attempts(run.id, node, assignments); }
    // A directory of the test's own, by its canonical path.
    std::string directory(std::string const& name) {
        // The directory is created first because canonical() fails on a missing path. The
        // canonical form matters, as the worktree check refuses another spelling of the same
        // directory.
        fs::create_directories(dir_.path() / name);
        return fs::canonical(dir_.path() / name).string();
    }
    // Adds a session that owns a worktree. The status tells whether that worktree counts as
    // closed, and project_path is the checkout it belongs to.
    void session(std::string const& id, std::string const& project_path, std::string const& worktree,
                 std::string const& status) {
        exec(fmt::format("INSERT INTO sessions (id, agent_id, name, project_path, status, created_at, was_open, model, "
                         "isolation, worktree_path) VALUES ('{}', 'claude_code', 'n', '{}', '{}', 'now', 0, 'm', "
                         "'worktree', '{}')",
                         id, project_path, status, worktree));
    }

    OrchestrationRun run;
};

// Walks one gate through the checks in turn, repairing one condition at a time so that the next
// refusal comes into view.
TEST_F(GateRulesTest, TheCommandGateOwnerIsTheLatestActiveAttemptOfARunningRun) {
    // Turns the result into text: the refusal, the deadline in milliseconds, or "no deadline" when
    // the call succeeds with an empty optional. The first star opens the result, the second the
    // optional.
    auto owner = [&](std::int64_t attempt, std::int64_t at = 2'000) {
        auto r = in_tx([&](OrchestrationTx& tx) { return validate_command_gate_owner_tx(tx, run.id, "check", attempt, at); });
        if (!r) return text(r.error());
        return *r ? std::to_string(**r) : std::string("no deadline");
    };
    // The start time of 1000 is the base for the deadline checked further down.
    exec(fmt::format("UPDATE orchestration_runs SET status = 'paused', started_at = 1000 WHERE id = '{}'", run.id));
    // Attempt 7 does not exist, but the paused run is reported first, so the run's status is
    // checked ahead of the attempt.
    EXPECT_EQ(owner(7), "command gate requires a running run, found paused");
    exec(fmt::format("UPDATE orchestration_runs SET status = 'running' WHERE id = '{}'", run.id));
    set("check", "status = 'waiting_approval'");
    EXPECT_EQ(owner(1), "command gate requires an active step attempt, found waiting_approval");
    set("check", "status = 'running'");
    // Running is not enough under this plan version: the attempt also needs a recorded budget
    // admission.
    EXPECT_EQ(owner(1), "V2 command gate attempt 1 for check has no durable budget admission");
    set("check", "budget_admitted_at = 1000");
    // The fixture plan allows 36,000,000 ms from the start at 1000.
    EXPECT_EQ(owner(1), "36001000");
    // The deadline itself is already too late: 1000 + 36,000,000 = 36,001,000, and a check at
    // exactly that time is denied.
    EXPECT_EQ(owner(1, 36'001'000), fmt::format("V2 command gate denied because run {} reached its backend duration deadline", run.id));
    // A newer attempt takes ownership away from attempt 1, even while it is still pending.
    exec(fmt::format("INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, created_at, "
                     "updated_at) VALUES ('check-2', '{}', 'check', 2, 'pending', 1, 1)",
                     run.id));
    EXPECT_EQ(owner(1), "command gate attempt 1 is stale for step check; latest attempt is 2");
    // A number beyond the latest attempt is reported as missing, not as stale.
    EXPECT_EQ(owner(3), fmt::format("step check attempt 3 does not exist in run {}", run.id));
    // Attempt 1 is the latest again. Its admission is then cleared to show that schema version 1
    // asks for none.
    exec("DELETE FROM orchestration_step_attempts WHERE id = 'check-2'");
    set("check", "budget_admitted_at = NULL");
    // Editing the stored plan is enough to switch the rules: version 1 passes without admission
    // and without a deadline, and version 3 below is refused outright.
    exec(fmt::format("UPDATE orchestration_runs SET plan_json = json_set(plan_json, '$.schemaVersion', 1) WHERE id = '{}'",
                     run.id));
    EXPECT_EQ(owner(1), "no deadline");
    exec(fmt::format("UPDATE orchestration_runs SET plan_json = json_set(plan_json, '$.schemaVersion', 3) WHERE id = '{}'",
                     run.id));
    EXPECT_EQ(owner(1), "unsupported frozen orchestration schemaVersion 3");
}

// The writer build is passed along with the gate and left out of the check, because the gate acts
// while that writer is not finished yet.
TEST_F(GateRulesTest, AGateIsReadyOnceEveryProducerButItsWriterSucceeded) {
    // Maps a gate to its direct producers; a gate missing from the map has nothing to wait for.
    GateAdjacency const producers = {{"check", {"build", "plan"}}};
    auto ready = [&](std::string const& gate) {
        auto r = in_tx([&](OrchestrationTx& tx) {
            return validate_gate_dependencies_ready_tx(tx, run.id, "build", gate, producers);
        });
        return r ? std::string("ready") : text(r.error());
    };
    set("build", "status = 'failed'");
    set("plan", "status = 'failed'");
    // Both producers have failed, but plan alone is named, which shows that the writer is passed
    // over.
    EXPECT_EQ(ready("check"), "gate check is not ready because producer plan is failed");
    EXPECT_EQ(ready("review"), "ready");  // no producers listed
    set("plan", "status = 'skipped'");
    // A skipped producer does not count as done; it has to have succeeded.
    EXPECT_EQ(ready("check"), "gate check is not ready because producer plan is skipped");
    set("plan", "status = 'succeeded'");
    EXPECT_EQ(ready("check"), "ready");
}

// The path must belong to a known session, exist on disk, be closed and come from the right
// checkout.
TEST_F(GateRulesTest, ACommandRunsOnlyInAClosedManagedWorktreeOfItsCheckout) {
    std::string const closed = directory("wt-closed");
    std::string const open = directory("wt-open");
    std::string const foreign = directory("wt-foreign");
    std::string const stray = directory("stray");
    std::string const gone = directory("wt-gone");
    std::string const other_project = directory("other-project");
    session("s1", project, closed, "closed");
    session("s2", project, open, "connected");
    session("s3", other_project, foreign, "closed");
    session("s4", project, gone, "closed");
    // Removed only after its path was resolved and its session stored, so the row is there but the
    // directory is not.
    fs::remove(gone);
    // The step's worktree matters for a writer's gate only. A stand-alone gate is measured against
    // the project of the run.
    auto check = [&](std::string const& cwd, bool standalone, std::optional<std::string> worktree) {
        OrchestrationStepAttempt step;
        step.node_id = "docs";
        step.worktree_path = worktree;
        auto r = in_tx([&](OrchestrationTx& tx) {
            return validate_managed_command_workspace_tx(tx, project, step, standalone, cwd);
        });
        return r ? std::string("ok") : text(r.error());
    };
    struct Case {
        std::string name, cwd;
        bool standalone;
        std::optional<std::string> worktree;
        std::string expected;
    };
    // The wt-foreign directory shows both sides of the checkout rule: refused for a stand-alone
    // gate, whose checkout is the project, and accepted for a writer whose own worktree is
    // other-project. The closed worktree of the project fails for that same writer.
    std::vector<Case> const cases = {
        {"a closed worktree of the project", closed, true, std::nullopt, "ok"},
        {"an open worktree", open, true, std::nullopt, "command cwd is not a closed Ravelthorn worktree"},
        {"another checkout's worktree", foreign, true, std::nullopt,
         "command cwd belongs to a different checkout than the frozen step"},
        {"no session's worktree", stray, true, std::nullopt, "command cwd is not a worktree managed by Ravelthorn"},
        {"a removed worktree", gone, true, std::nullopt, "command cwd is not a worktree managed by Ravelthorn"},
        {"a path spelled otherwise", closed + "/.", true, std::nullopt,
         "command cwd is not a worktree managed by Ravelthorn"},
        {"a writer without worktree", closed, false, std::nullopt,
         "writer docs has no frozen worktree for its command gate"},
        {"a writer's gate runs beside the writer's checkout", foreign, false, other_project, "ok"},
        {"but not beside the project", closed, false, other_project,
         "command cwd belongs to a different checkout than the frozen step"},
    };
    for (Case const& c : cases) EXPECT_EQ(check(c.cwd, c.standalone, c.worktree), c.expected) << c.name;
}

// A request has to match what the frozen plan says about its gate, by kind: merge, step or tool.
TEST_F(GateRulesTest, BoundApprovalsMustFitTheFrozenPlan) {
    std::string const worktree = directory("wt");
    session("s1", project, worktree, "closed");
    // An approval gate below the writer build, whose only other parent is the
    // writer's own ancestor.
    run.plan["definitionSnapshot"]["edges"].push_back({{"id", "e6"}, {"from", "build"}, {"to", "approve"}});
    // Passes the copy in run, so changes to its plan and policy take effect without being written
    // to the database.
    auto validate = [&](BoundApprovalRequest request) {
        auto r = in_tx([&](OrchestrationTx& tx) { return validate_bound_approval_plan_tx(tx, run, request); });
        return r ? std::string("ok") : text(r.error());
    };
    // Builds a request that agrees with the frozen check gate in command, timeout and worktree, so
    // that a case can bend a single value.
    auto tool = [&](std::string_view step, std::string_view gate) {
        BoundApprovalRequest r{step, 1, "tool", gate, "sha", "make test", worktree, 600000};
        return r;
    };
    std::string const policy = "policy merge approval is not enabled for this frozen writer snapshot";
    std::string const differs = "tool approval differs from the frozen command_gate definition";
    struct Case {
        std::string name;
        BoundApprovalRequest request;
        std::function<void()> arrange;
        std::string expected;
    };
    // Returns the arrangement instead of applying it, as it must run after the loop has reset run.
    // Both policies are captured by value because the parameters are gone by then.
    auto merge_policy = [&](Json run_policy, Json plan_policy) {
        return [&, run_policy, plan_policy] {
            run.policy = run_policy;
            run.plan["policy"]["requireMergeApproval"] = plan_policy;
        };
    };
    auto none = [] {};
    // For a policy merge, the run's own setting wins over the plan's: false in the run refuses
    // although the plan says true, and an empty run policy falls back to the plan. The step must
    // also be a writer and bring a snapshot.
    std::vector<Case> const cases = {
        {"policy merge off in the run, on in the plan", {"build", 1, "merge", "policy_merge_approval", "b"},
         merge_policy({{"requireMergeApproval", false}}, true), policy},
        {"policy merge decided by the plan", {"build", 1, "merge", "policy_merge_approval", "b"},
         merge_policy(Json::object(), true), "ok"},
        {"policy merge without a snapshot", {"build", 1, "merge", "policy_merge_approval", std::nullopt},
         merge_policy(Json::object(), true), policy},
        {"policy merge of a reader", {"plan", 1, "merge", "policy_merge_approval", "b"}, merge_policy(Json::object(), true),
         policy},
        {"a merge through the writer's approval gate", {"build", 1, "merge", "approve", "b"}, none, "ok"},
        {"a merge through a review gate", {"build", 1, "merge", "review", "b"}, none,
         "merge approval does not bind an eligible authored gate for this writer"},
        {"a merge through a gate of another writer", {"docs", 1, "merge", "approve", "b"}, none,
         "merge approval does not bind an eligible authored gate for this writer"},
        {"a step approval of its own gate", {"approve", 1, "step", "approve"}, none, "ok"},
        {"a step approval of another node", {"plan", 1, "step", "plan"}, none,
         "step approval must bind the exact authored approval_gate node"},
        {"a stand-alone command", tool("check", "check"), none, "ok"},
        {"a command without cwd", {"check", 1, "tool", "check", "sha", "make test", std::nullopt, std::nullopt}, none,
         "tool cwd is missing"},
        {"a command with another timeout", {"check", 1, "tool", "check", "sha", "make test", worktree, 1}, none, differs},
        {"a command without snapshot", {"check", 1, "tool", "check", std::nullopt, "make test", worktree, 600000}, none,
         differs},
        {"a writing command gate", tool("check", "check"),
         [&] {
             // With write access the check node is no longer the command gate the request
             // describes, though command and timeout still agree.
             for (Json& n : run.plan["nodes"])
                 if (n["id"] == "check") n["workspace"]["access"] = "write";
         },
         differs},
        {"a fractional frozen timeout", tool("check", "check"),
         [&] {
             // 600000.5 must not be cut down to 600000, or it would match the requested timeout.
             for (Json& n : run.plan["nodes"])
                 if (n["id"] == "check") n["timeoutMs"] = 600000.5;
         },
         differs},
        {"another writer's gate", tool("build", "check"), none,
         "command gate is not an eligible pre-merge frontier for this writer"},
        {"the writer's own gate, from its worktree", tool("docs", "check"),
         [&] { set("docs", fmt::format("worktree_path = '{}'", project)); }, "ok"},
        {"an unknown kind", {"check", 1, "question", "check"}, none, "unsupported bound approval kind question"},
    };
    // Holds the plan with the extra edge but without the changes of any case, for the loop to go
    // back to.
    OrchestrationRun const original = run;
    for (Case const& c : cases) {
        // The reset comes before arrange(), so no case sees the policy or nodes of the one before
        // it. The worktree of docs lives in the database and is cleared separately.
        run = original;
        set("docs", "worktree_path = NULL");
        c.arrange();
        EXPECT_EQ(validate(c.request), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace ravel::orchestration::test
