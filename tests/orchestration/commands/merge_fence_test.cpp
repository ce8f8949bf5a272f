/*
 * Carries a writer step through its merge with a real repository and the fixture database side by
 * side, since the merge has to end up recorded in both. The sequence under test is: record a
 * durable intent, let git merge, record the completion, mark the step succeeded. The tests stop it
 * at different points, by a refused scope, a dirty tree, a repository git will not read or a
 * killed process, and then check that reconciling the intent or resuming the run ends with exactly
 * one merge commit. The last test is the child process of the kill test; the two communicate
 * through environment variables, the database file and the repository.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "commands_fixture.h"
#include "core/text.h"
#include "orchestration/commands/merge_commands.h"
#include "orchestration/store/merge_intents.h"
#include "storage/orchestration_merge_fence.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/killed_instance.h"

namespace ravel::orchestration::test {
namespace {

namespace cmd = ravel::commands::orchestration;

// The project is a repository whose "writer" branch the fixture's "build"
// writer attempt produced; the attempt stands in merging.
class MergeFenceTest : public CommandsFixture {
protected:
    OrchestrationRun run;
    std::unique_ptr<ravel::test::GitRepo> repo;
    // The frozen ids of the proof: the tip of "writer" and the tip of main before any merge.
    std::string source, target;

    // The base set-up comes first because it provides the effects and the database used below. The
    // run has to exist before the final UPDATE, which would otherwise match no attempt and leave
    // the step out of merging.
    void SetUp() override {
        CommandsFixture::SetUp();
        ravel::test::isolate_git_config();
        repo = std::make_unique<ravel::test::GitRepo>(project);
        repo->write("src/a.txt", "a\n");
        repo->commit_all("base");
        repo->git({"checkout", "-q", "-b", "writer"});
        repo->write("src/a.txt", "writer\n");
        source = repo->commit_all("writer work");
        repo->git({"checkout", "-q", "main"});
        target = repo->git({"rev-parse", "HEAD"});
        // With a scripted scope the effects answer merge_requirements themselves instead of
        // calling the default implementation. The value matches the one file the writer changed.
        effects->proven_merge_scope = std::vector<std::string>{"src/a.txt"};
        run = running_run();
        exec("UPDATE orchestration_step_attempts SET status = 'merging', branch = 'writer' WHERE node_id = 'build'");
    }
    // The proof that agrees with the set-up. Tests that need a refusal change a single field of
    // it, so the refusal can be traced to that field.
    OrchestrationMergeStepInput input() {
        OrchestrationMergeStepInput in;
        in.run_id = run.id;
        in.step_id = "build";
        in.attempt = 1;
        in.branch = "writer";
        in.expected_target = "main";
        in.expected_source_sha = source;
        in.expected_target_sha = target;
        in.output = Json{{"summary", "done"}};
        return in;
    }
    // Counts from HEAD, so the number refers to the branch checked out at that moment; main has to
    // be back in place before a test relies on it.
    int merge_commits() { return std::stoi(repo->git({"rev-list", "--count", "--merges", "HEAD"})); }
    std::string step_status() { return scalar("SELECT status FROM orchestration_step_attempts WHERE node_id = 'build'"); }
    // Reduces the events to their types so that a test can compare their order without ids or
    // payloads.
    std::vector<std::string> types(std::vector<OrchestrationEvent> const& events) {
        std::vector<std::string> out;
        for (auto const& e : events) out.push_back(e.event_type);
        return out;
    }
};

// After the first merge main no longer stands at the recorded target, so the repeated call cannot
// simply merge again. It finds the completed operation and returns its result.
TEST_F(MergeFenceTest, AWriterMergesOnceAndARepeatIsAnsweredFromTheRecord) {
    auto merged = cmd::orchestration_merge_step_with_authority_inner(*db, *effects, input(), std::nullopt);
    ASSERT_TRUE(merged) << merged.error().message << " " << merged.error().raw;
    EXPECT_EQ(types(merged->events),
              (std::vector<std::string>{"step.merge_intent_recorded", "step.merge_completed", "step.status_changed"}));
    EXPECT_EQ(merged->result.new_sha, repo->git({"rev-parse", "HEAD"}));
    EXPECT_EQ(merge_commits(), 1);
    EXPECT_EQ(step_status(), "succeeded");
    std::string const body = repo->git({"log", "-1", "--format=%B"});
    // The merge message names the step and its attempt, which ties the commit to the orchestration
    // step from Git's side as well.
    EXPECT_NE(body.find("Ravelthorn-Orchestration-Step: build (attempt 1)"), std::string::npos);

    auto again = cmd::orchestration_merge_step_with_authority_inner(*db, *effects, input(), std::nullopt);
    ASSERT_TRUE(again) << again.error().raw;
    // No events means that the repeat recorded nothing new, while the caller still receives the id
    // of the first merge.
    EXPECT_TRUE(again->events.empty());
    EXPECT_EQ(again->result.new_sha, merged->result.new_sha);
    EXPECT_EQ(merge_commits(), 1);
}

// The cases build on each other: the first refusal leaves its intent in the database, and the
// second is compared with that intent.
TEST_F(MergeFenceTest, RefusalsComeBackAsStructuredErrorsAndEmitNothing) {
    // A path outside the frozen scope stops the merge before git merges.
    effects->proven_merge_scope = std::vector<std::string>{"src/b.txt"};
    // The writer changed src/a.txt while the scope now admits only src/b.txt, so the changed file
    // is the one reported.
    auto outside = cmd::orchestration_merge_step_with_authority_inner(*db, *effects, input(), std::nullopt);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().files, std::vector<std::string>{"src/a.txt"});
    EXPECT_EQ(merge_commits(), 0);
    EXPECT_EQ(step_status(), "merging");

    // A proof that differs from the recorded intent is the fence's refusal.
    effects->proven_merge_scope = std::vector<std::string>{"src/a.txt"};
    auto other = input();
    // Uses the source id as target. It is an existing commit, so what is wrong is only that it
    // differs from the target in the recorded intent.
    other.expected_target_sha = source;
    auto stale = cmd::orchestration_merge_step_with_authority_inner(*db, *effects, other, std::nullopt);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, cmd::kMergeFenceRefusal);
    EXPECT_EQ(stale.error().raw, std::string(kRefused) +
                                     "merge proof does not match durable intent for step build attempt 1");

    // Through the command a stale attempt is refused before the fence.
    auto later = input();
    later.attempt = 2;
    // Clears the intent left by the calls above, so the refusals below do not depend on a recorded
    // merge.
    exec("DELETE FROM orchestration_merge_operations");
    auto refused = cmd::orchestration_merge_step(shell, *state, later);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, cmd::kMergeAuthorityRefusal);
    EXPECT_EQ(refused.error().raw, "Orchestration writer attempt 2 is stale; latest attempt is 1");
    // Attempt 1 is the latest and passes the staleness check, then fails on the next requirement:
    // the fixture set the attempt to merging by SQL and gave it no session.
    auto no_session = cmd::orchestration_merge_step(shell, *state, input());
    EXPECT_EQ(no_session.error().raw, "Orchestration writer build attempt 1 has no backend-owned session");
    // The inner calls have no shell and hand their events back to the caller, so this line speaks
    // for the two refused commands.
    EXPECT_TRUE(emitted_types().empty());
}

TEST_F(MergeFenceTest, AnIntentWhoseMergeNeverRanIsAppliedOnceByReconciliation) {
    // The intent is stored before git is asked to merge, so a refusal by the dirty tree leaves it
    // pending.
    repo->write("scratch.txt", "dirty\n");  // the destination refuses the merge
    auto dirty = cmd::orchestration_merge_step_with_authority_inner(*db, *effects, input(), std::nullopt);
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error().kind, git::GitErrorKind::DirtyTree);
    auto pending = list_pending_orchestration_merge_intents(*db, run.id);
    ASSERT_TRUE(pending && pending->size() == 1u);
    // The tree has to be clean again, or the reconciliation would meet the same refusal.
    std::filesystem::remove(std::filesystem::path(project) / "scratch.txt");

    auto reconciled = cmd::orchestration_reconcile_merge_intent_inner(*db, *effects, pending->front().operation_key);
    ASSERT_TRUE(reconciled) << reconciled.error().message << " " << reconciled.error().raw;
    // The intent event is absent because the intent was recorded by the first call; only the
    // completion and the status change are new.
    EXPECT_EQ(types(reconciled->events), (std::vector<std::string>{"step.merge_completed", "step.status_changed"}));
    EXPECT_EQ(merge_commits(), 1);
    EXPECT_NE(repo->git({"log", "-1", "--format=%B"}).find("Ravelthorn-Recovery: reconciled orchestration merge intent"),
              std::string::npos);
    EXPECT_TRUE(list_pending_orchestration_merge_intents(*db, run.id)->empty());
    // pending is the list read earlier, so its key can still be used although the database no
    // longer counts the intent as pending. A completed intent is answered without events.
    auto twice = cmd::orchestration_reconcile_merge_intent_inner(*db, *effects, pending->front().operation_key);
    ASSERT_TRUE(twice);
    EXPECT_TRUE(twice->events.empty());
    EXPECT_EQ(cmd::orchestration_reconcile_merge_intent_inner(*db, *effects, "unknown").error().raw,
              std::string(kRefused) + "merge intent unknown does not exist");
}

// A project git refuses (another user's, not in safe.directory): the merge
// step answers with git's own words and remedy, whether a write scope is
// proven first or the merge itself is the first to read, and so does the
// reconciliation of the intent it left; nothing is merged.
TEST_F(MergeFenceTest, AProjectGitRefusesIsAnsweredWithGitsOwnWords) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a repository to another user";
    std::filesystem::path const root(project);
    // The iterator does not yield the directory it starts from, which is why root is changed
    // separately. lchown changes a symbolic link itself and not the file it points to.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(root.c_str(), 65534, 65534), 0);
    // The expected text is taken from the installed git, so the test does not depend on the exact
    // wording of one version.
    auto const status = ravel::test::run_git_in(root, {"status"});
    ASSERT_NE(status.code, 0);
    std::string const words(trim(status.err));
    // Makes sure git refuses because of the ownership; another failure would make the comparisons
    // below prove something else.
    ASSERT_NE(words.find("detected dubious ownership"), std::string::npos) << words;
    // An ASSERT in here returns from the lambda only, so the caller goes on with its next
    // statement.
    auto as_refused = [&](std::expected<cmd::MergeStepOutcome, git::GitOpError> const& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, git::GitErrorKind::Unknown);
        EXPECT_EQ(r.error().message, words + "\nNothing was changed.");
        EXPECT_EQ(r.error().raw, words);
    };
    struct Case {
        char const* name;
        std::optional<std::vector<std::string>> scope;
    } const cases[] = {
        {"a write scope proven before the merge", std::vector<std::string>{"src/a.txt"}},
        {"no write scope", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without an intent. Otherwise the second row would meet the one left by
        // the first, which was made under a different scope.
        exec("DELETE FROM orchestration_merge_operations");
        effects->proven_merge_scope = c.scope;
        as_refused(cmd::orchestration_merge_step_with_authority_inner(*db, *effects, input(), std::nullopt));
        auto pending = list_pending_orchestration_merge_intents(*db, run.id);
        ASSERT_TRUE(pending && pending->size() == 1u);
        // The refused merge left its intent, and reconciling it has to give the same words, since
        // it reads the same repository.
        as_refused(cmd::orchestration_reconcile_merge_intent_inner(*db, *effects, pending->front().operation_key));
    }
    // Lifts the ownership check for this one command, so the test can see that main still stands
    // at the target.
    EXPECT_EQ(ravel::test::run_git_in(root, {"-c", "safe.directory=*", "rev-parse", "main"}).out, target + "\n");
    EXPECT_EQ(step_status(), "merging");
}

// The process is killed after git merged and before the completion was
// recorded; the next call reconciles without a second merge commit.
TEST_F(MergeFenceTest, AKillBetweenTheMergeAndItsCompletionLeavesExactlyOneMergeCommit) {
    // Git runs post-merge once the merge is done, so the kill falls after the commit exists and
    // before the caller can record it. The victim's process id comes from the environment that the
    // child sets for itself.
    ravel::test::install_hook(*repo, "post-merge", "kill -9 \"$RAVEL_TEST_VICTIM\"\n");
    // This test binary again, as the instance that merges and is killed.
    ASSERT_TRUE(ravel::test::run_killed_instance(
        "MergeFenceKilledInstance.MergesUntilKilled",
        {"RAVEL_MERGE_CHILD_DB=" + (dir_ / "ravelthorn.db").string(), "RAVEL_MERGE_CHILD_RUN=" + run.id,
         "RAVEL_MERGE_CHILD_SOURCE=" + source, "RAVEL_MERGE_CHILD_TARGET=" + target}));
    // Removed before this process goes on, so no later merge in the repository runs the kill.
    std::filesystem::remove(std::filesystem::path(project) / ".git/hooks/post-merge");

    // The state to recover from: Git has the merge, while the database still shows the step in
    // merging and one intent pending.
    EXPECT_EQ(merge_commits(), 1);
    EXPECT_EQ(step_status(), "merging");
    ASSERT_EQ(list_pending_orchestration_merge_intents(*db, run.id)->size(), 1u);
    // The restarted application pauses the run and resumes it.
    ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Paused, std::nullopt}, clock));
    auto resumed = cmd::orchestration_resume_run(shell, *state, run.id);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->status, OrchestrationRunStatus::Queued);
    // Still one: the resume recognised the landed merge and recorded its completion instead of
    // merging again.
    EXPECT_EQ(merge_commits(), 1);
    EXPECT_EQ(step_status(), "succeeded");
    EXPECT_TRUE(list_pending_orchestration_merge_intents(*db, run.id)->empty());
}

TEST_F(MergeFenceTest, ResumeReconcilesPendingIntentsBeforeTheRunContinues) {
    repo->write("scratch.txt", "dirty\n");
    // Called for what it leaves behind, an intent without a merge. The file that blocked it is
    // removed at once, so the dirty tree plays no part in the resume.
    ASSERT_FALSE(cmd::orchestration_merge_step_with_authority_inner(*db, *effects, input(), std::nullopt));
    std::filesystem::remove(std::filesystem::path(project) / "scratch.txt");
    ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Paused, std::nullopt}, clock));

    // With the wrong branch checked out the intent cannot be reconciled, and the run must not
    // continue past an unsettled merge.
    repo->git({"checkout", "-q", "writer"});
    auto refused = cmd::orchestration_resume_run(shell, *state, run.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Run " + run.id +
                                   " remains paused for merge recovery: The merge destination branch changed while "
                                   "recovering a durable merge intent. (expected main, found writer)");
    EXPECT_EQ(status_of(run.id), OrchestrationRunStatus::Paused);

    repo->git({"checkout", "-q", "main"});
    auto resumed = cmd::orchestration_resume_run(shell, *state, run.id);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->status, OrchestrationRunStatus::Queued);
    EXPECT_EQ(merge_commits(), 1);
    // The refused resume emitted nothing, so these events all belong to the second one. The merge
    // is completed before the run changes its status.
    EXPECT_EQ(emitted_types(),
              (std::vector<std::string>{"step.merge_completed", "step.status_changed", "run.status_changed"}));
}

// The instance of the test above: merges the writer until its post-merge hook
// kills it. Skipped unless started by that test.
TEST(MergeFenceKilledInstance, MergesUntilKilled) {
    char const* db_file = std::getenv("RAVEL_MERGE_CHILD_DB");
    // In a normal test run the variable is absent, and the test ends here without touching a
    // database.
    if (!db_file) GTEST_SKIP() << "started only by the killed-instance test";
    ::setenv("RAVEL_TEST_VICTIM", std::to_string(::getpid()).c_str(), 1);
    auto own = Database::open(db_file);
    ASSERT_TRUE(own);
    // Opening ran the start-up repairs, which put running runs into recovery;
    // this process stands for the instance that was running.
    {
        auto guard = (*own)->lock();
        // Without a WHERE clause this sets each run in the file to running. The block ends the
        // guard before the merge below uses the same database.
        ASSERT_TRUE(guard && guard->conn().execute_batch("UPDATE orchestration_runs SET status = 'running'"));
    }
    // This test has no fixture, so it builds its own effects with the scope that the parent's
    // set-up uses.
    ScriptedEffects effects;
    effects.proven_merge_scope = std::vector<std::string>{"src/a.txt"};
    OrchestrationMergeStepInput in;
    // getenv returns null for an unset name, which a std::string must not be given. The parent
    // passes this variable and the two ids below together with the database path.
    in.run_id = std::getenv("RAVEL_MERGE_CHILD_RUN");
    in.step_id = "build";
    in.attempt = 1;
    in.branch = "writer";
    in.expected_target = "main";
    in.expected_source_sha = std::getenv("RAVEL_MERGE_CHILD_SOURCE");
    in.expected_target_sha = std::getenv("RAVEL_MERGE_CHILD_TARGET");
    auto outcome = cmd::orchestration_merge_step_with_authority_inner(**own, effects, in, std::nullopt);
    // Reached only if the hook did not kill the process; the printed outcome then tells whether
    // the merge succeeded or was refused.
    FAIL() << "not killed: " << (outcome ? "merged" : outcome.error().message + " " + outcome.error().raw);
}

}  // namespace
}  // namespace ravel::orchestration::test
