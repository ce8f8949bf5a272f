/*
 * Checks the step that decides whether a drained wave is put to the lead for verification. The
 * fixture prepares a changed repository, a live run and the fingerprint that admission should
 * derive from the wave's tasks and the diff. A new fingerprint is reserved as a job and prompted,
 * one held by another run blocks the wave or lends its result, and the run's own leftover job is
 * taken over. The closing tests treat the fingerprint alone, because reuse between runs is sound
 * only while different scopes and diffs get different values.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/team_verification.h"
#include "support/git_repo.h"
#include "team/effects/team_admissions.h"
#include "team/effects/team_effects.h"
#include "team/effects/team_effects_fixture.h"

namespace ravel::team_effects::test {
namespace {

// A live run whose wave 1 (index 0) is drained and asked to be verified, in
// a real repository with one change since the run's base checkpoint.
struct VerificationAdmission : TeamEffectsFixture {
    std::unique_ptr<ravel::test::GitRepo> repo;
    std::string head;
    // Worked out in SetUp apart from admission, so a test can compare it with the stored job or
    // plant a row that collides with this run's.
    std::string fingerprint;

    void SetUp() override {
        TeamEffectsFixture::SetUp();
        repo = std::make_unique<ravel::test::GitRepo>(dir / "repo");
        repo->write("README.md", "hello\n");
        head = repo->commit_all("base");
        // This edit and the untracked file below stay uncommitted, so HEAD still equals the
        // checkpoint while the tree differs from it.
        repo->write("README.md", "hello, team\n");
        repo->write("notes.txt", "new\n");
        workspace = std::filesystem::canonical(repo->path()).string();
        store_run("run", fmt::format(R"({{"checkpointSha":"{}"}})", head));
        for (auto id : {"lead", "w1", "w2"}) agent(id);
        // The tasks must be on the board before the snapshot below is taken, since the
        // fingerprint's scope is built from them.
        live_with_drained_wave();
        auto evidence = capture_team_verification_evidence(workspace, head);
        ASSERT_TRUE(evidence) << evidence.error();
        auto snapshot = teams->snapshot("run");
        ASSERT_TRUE(snapshot);
        fingerprint = team_verification_fingerprint(team_verification_scope("/project", snapshot->tasks, 0), *evidence);
    }

    // (Re)builds the run's live state as a restart's resume would.
    void live_with_drained_wave(team::TaskStatus second = team::TaskStatus::Done) {
        go_live();
        teams->with_run("run", [&](team::RunRuntime& r) {
            // A awaits its verdict and B is Done by default, which together make the wave drained.
            // Passing InProgress for B gives a wave that is not ready.
            r.coordinator.restore_task("A", "A", "", {}, {}, 0, team::TaskStatus::AwaitingVerification, "w1",
                                       "did A", 1);
            r.coordinator.restore_task("B", "B", "", {}, {}, 0, second, "w2", "did B", 1);
            // Marks wave index 0 as the one whose verification has been asked for.
            r.verification_wave = 0;
        });
    }

    // Flattens the effects to strings, events first and prompts after them. So back() is the
    // lead's prompt, "lead:verification", if one was issued last, and an event if there was no
    // prompt.
    std::vector<std::string> kinds(team::DriveEffects const& effects) {
        std::vector<std::string> out;
        for (auto const& op : effects.db_ops)
            if (auto const* e = std::get_if<team::InsertEvent>(&op)) out.push_back(e->kind + " " + e->payload);
        for (auto const& i : effects.injections) out.push_back(i.session_id + ":" + i.kind);
        return out;
    }
};

TEST_F(VerificationAdmission, AFreshChangeSetIsReservedAndPutToTheLead) {
    auto effects = admit_team_verification(app, "run", 0);
    ASSERT_TRUE(effects) << effects.error();
    EXPECT_EQ(kinds(*effects).back(), "lead:verification");
    EXPECT_EQ(scalar("SELECT state || '/' || owner_wave FROM team_verification_jobs"), "reserved/0");
    EXPECT_TRUE(fingerprint.starts_with("sha256:"));
    // Equality with the fixture's value shows that admission used this wave's tasks and the diff
    // against the run's checkpoint.
    EXPECT_EQ(scalar("SELECT fingerprint FROM team_verification_jobs"), fingerprint);

    // Delivering the prompt moves the job to running and counts one verifier run.
    sql("INSERT OR IGNORE INTO team_run_control (run_id, created_at, updated_at) VALUES ('run', 0, 0);");
    teams->record_member("run", "lead", {}, {});
    // The effects are moved from here, so kinds() has to read them before this call.
    apply_effects(app, "run", std::move(*effects));
    EXPECT_EQ(scalar("SELECT state FROM team_verification_jobs"), "running");
    EXPECT_EQ(scalar("SELECT verification_runs FROM team_runtime_metrics"), "1");
}

TEST_F(VerificationAdmission, RefusalsNameTheirReason) {
    // With B still in progress the wave is refused. The message counts from one, so index 0 is
    // "Wave 1".
    live_with_drained_wave(team::TaskStatus::InProgress);
    auto unready = admit_team_verification(app, "run", 0);
    ASSERT_FALSE(unready);
    EXPECT_EQ(unready.error(), "Wave 1 is not ready for verification");

    live_with_drained_wave();
    // The handle is cast to the fixture's own agent type to make w2 look as if it were in the
    // middle of a turn. The error uses the member's display name, "Two", and not its session id.
    dynamic_cast<MemberAgent&>(*state->process_handles.lock()->at("w2")).idle = false;
    auto busy = admit_team_verification(app, "run", 0);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Two still has an active turn");
    // Neither refusal has reserved a job, so a refused wave leaves nothing behind that a later
    // attempt would have to deal with.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_verification_jobs"), "0");

    // A run id that is not known comes back as an error value like the other refusals.
    auto unknown = admit_team_verification(app, "ghost", 0);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown Team run ghost");
}

TEST_F(VerificationAdmission, AnIdenticalChangeElsewhereBlocksOrIsReused) {
    // Plants a job with this run's exact fingerprint but another owner. The owner's wave is stored
    // as index 2, which the message below shows as wave 3.
    sql(fmt::format("INSERT INTO team_verification_jobs (fingerprint, policy_version, head_sha, owner_run_id, "
                    "owner_wave, verifier_session_id, state, created_at, updated_at) VALUES ('{}', 'p', '{}', "
                    "'other-run', 2, 'x', 'running', 0, 0);",
                    fingerprint, head));
    auto blocked = admit_team_verification(app, "run", 0);
    ASSERT_TRUE(blocked) << blocked.error();
    // A blocked admission is still a success value. Its effects hold one event and no prompt, so
    // the lead is not asked to repeat the suite.
    ASSERT_EQ(kinds(*blocked).size(), 1u);
    EXPECT_NE(kinds(*blocked)[0].find("identical verification is durably running in Team run other-run, wave 3; all "
                                      "member processes are idle, so the run was paused instead of duplicating the "
                                      "full suite"),
              std::string::npos)
        << kinds(*blocked)[0];
    EXPECT_EQ(scalar("SELECT duplicate_verifications_prevented FROM team_runtime_metrics"), "1");

    // The blocked attempt paused the run, so its live state is rebuilt before asking again.
    live_with_drained_wave();
    sql("UPDATE team_verification_jobs SET state = 'completed', status = 'fail', verdict_json = '{}';");
    // The job still belongs to the other run but is now finished, so its failing result is reused.
    // That counts as a cache hit, where waiting on a running job counted as a prevented duplicate.
    auto failing = admit_team_verification(app, "run", 0);
    ASSERT_TRUE(failing);
    EXPECT_NE(kinds(*failing)[0].find("an identical diff already has a failing verification"), std::string::npos);
    EXPECT_EQ(scalar("SELECT verification_cache_hits FROM team_runtime_metrics"), "1");
}

TEST_F(VerificationAdmission, ItsOwnStaleJobIsTakenOverAfterARestart) {
    // The run reserved and sent the verification, then the process ended:
    // the job still says running under this run and wave.
    auto first = admit_team_verification(app, "run", 0);
    ASSERT_TRUE(first) << first.error();
    // Moves the job to running straight through storage, without applying the effects, to leave
    // the row a process would leave if it ended after sending the prompt.
    ASSERT_TRUE(storage::mark_team_verification_dispatched(db(), fingerprint, "run", 0, team::now_ms()));
    live_with_drained_wave();

    // The fingerprint matches a running job, but run and wave are its own. Treating that as a
    // duplicate would make the run wait for a verification that nobody is carrying out any more.
    auto again = admit_team_verification(app, "run", 0);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(kinds(*again).back(), "lead:verification");
    // Counting rows above zero gives 0 both when the metrics row is missing and when its counter
    // is untouched.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_runtime_metrics WHERE duplicate_verifications_prevented > 0"), "0");
}

TEST_F(VerificationAdmission, AnotherRunsPassForOtherTasksIsNotReused) {
    // Another run on the same checkout verified the very same change set for
    // other tasks, and it passed.
    store_run("other", fmt::format(R"({{"checkpointSha":"{}"}})", head));
    go_live("other");
    teams->with_run("other", [&](team::RunRuntime& r) {
        // The checkpoint and checkout are the same as for "run", so the diff is identical; the
        // label, goal and files differ, and with them the scope.
        r.coordinator.restore_task("Z", "Z", "something else", {"z/**"}, {}, 0,
                                   team::TaskStatus::AwaitingVerification, "w1", "did Z", 1);
        r.verification_wave = 0;
    });
    auto theirs = admit_team_verification(app, "other", 0);
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_EQ(kinds(*theirs).back(), "lead:verification");
    // Needs no WHERE clause, as the other run's job is the only row so far.
    sql("UPDATE team_verification_jobs SET state = 'completed', status = 'pass', verdict_json = '{}';");

    // That verdict says nothing about this run's tasks and criteria.
    live_with_drained_wave();
    auto ours = admit_team_verification(app, "run", 0);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(kinds(*ours).back(), "lead:verification");
    // Two rows mean two fingerprints for one diff. Had the scope been left out, the passing
    // verdict for Z would have been taken as a pass for A and B.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_verification_jobs"), "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_runtime_metrics WHERE verification_cache_hits > 0"), "0");
}

TEST(VerificationFingerprint, TheScopeHoldsTheWavesTasksInLabelOrder) {
    auto task = [](std::string label, std::string goal, std::vector<std::string> files, std::uint64_t wave) {
        team::TaskState t;
        t.label = std::move(label);
        t.goal = std::move(goal);
        t.files = std::move(files);
        t.wave_index = wave;
        return t;
    };
    // The reference scope: tasks A and B of wave 0 in project /p.
    auto const base = team_verification_scope("/p", {task("A", "g", {"a/**"}, 0), task("B", "h", {"b/**"}, 0)}, 0);
    // The order the board holds them in, and tasks of other waves, change nothing.
    EXPECT_EQ(base, team_verification_scope("/p", {task("B", "h", {"b/**"}, 0), task("C", "x", {}, 1),
                                                  task("A", "g", {"a/**"}, 0)},
                                            0));
    struct Case {
        char const* what;
        std::string scope;
    } const cases[] = {
        {"another project", team_verification_scope("/q", {task("A", "g", {"a/**"}, 0), task("B", "h", {"b/**"}, 0)}, 0)},
        {"another goal", team_verification_scope("/p", {task("A", "G", {"a/**"}, 0), task("B", "h", {"b/**"}, 0)}, 0)},
        {"another glob", team_verification_scope("/p", {task("A", "g", {"a/*"}, 0), task("B", "h", {"b/**"}, 0)}, 0)},
        {"a task fewer", team_verification_scope("/p", {task("A", "g", {"a/**"}, 0)}, 0)},
        {"no tasks", team_verification_scope("/p", {}, 0)},
    };
    for (auto const& c : cases) EXPECT_NE(c.scope, base) << c.what;
}

TEST(VerificationFingerprint, FieldsAreFramedSoNoTwoSplitsCollide) {
    // Joined without framing, "ab" + "c" and "a" + "bc" would both read "abc" and hash alike.
    TeamVerificationEvidence a{"ab", "c", {}};
    TeamVerificationEvidence b{"a", "bc", {}};
    EXPECT_NE(team_verification_fingerprint("/p", a), team_verification_fingerprint("/p", b));
    // The same evidence under another scope must differ as well, which keeps verdicts from
    // crossing between projects or task sets.
    EXPECT_NE(team_verification_fingerprint("/p", a), team_verification_fingerprint("/q", a));
    // These two differ in the file name alone; the value beside it is "h" in both, so the name has
    // to be part of the hash.
    TeamVerificationEvidence renamed{"ab", "c", {{"x.txt", "h"}}};
    TeamVerificationEvidence moved{"ab", "c", {{"y.txt", "h"}}};
    EXPECT_NE(team_verification_fingerprint("/p", renamed), team_verification_fingerprint("/p", moved));
}

}  // namespace
}  // namespace ravel::team_effects::test
