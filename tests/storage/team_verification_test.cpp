// Wave verification jobs shared by every run, and the per-run verdict cache,
// on a database file.
#include "storage/team_verification.h"

#include <gtest/gtest.h>

#include "team_fixture.h"

namespace ravel::test {
namespace {

using Claim = storage::TeamVerificationJobClaim;

// Fixes the head and session so that a test states just what it varies: fingerprint, run, wave,
// time and, in one case, policy.
struct TeamVerification : TeamFixture {
    Result<Claim> claim(std::string const& fp, std::string const& run, std::int64_t wave, std::int64_t now = 100,
                        std::string const& policy = "team-verify-policy-v1") {
        return storage::claim_team_verification_job(*db, fp, policy, "head1", run, wave, "lead", now);
    }
    // The column order here is the order of the expected strings: owner run, wave, state, status,
    // then the created, dispatched, completed and updated times. Text shows in quotes and an unset
    // column as NULL.
    std::string job(std::string const& fp = "sha256:a") {
        return value(
            "SELECT owner_run_id, owner_wave, state, status, created_at, dispatch_started_at, completed_at, "
            "updated_at FROM team_verification_jobs WHERE fingerprint = '" +
            fp + "'");
    }
};

TEST_F(TeamVerification, ClaimReservesOnceAndNamesTheOwner) {
    EXPECT_EQ(value_of(claim("sha256:a", "r1", 0)), Claim{Claim::Claimed{}});
    EXPECT_EQ(job(), "'r1'|0|'reserved'|NULL|100|NULL|NULL|100");
    // Claiming again yields Owned even for the run and wave that hold the job, so Claimed marks
    // the one call that made the reservation.
    EXPECT_EQ(value_of(claim("sha256:a", "r1", 0, 200)), (Claim{Claim::Owned{"r1", 0, "reserved"}}));
    EXPECT_EQ(value_of(claim("sha256:a", "r2", 3, 200)), (Claim{Claim::Owned{"r1", 0, "reserved"}}));
    expect_ok(storage::mark_team_verification_dispatched(*db, "sha256:a", "r1", 0, 300));
    // Owned carries the job's current state, here "running" after the dispatch, and the holder's
    // wave 0 rather than the asker's wave 3.
    EXPECT_EQ(value_of(claim("sha256:a", "r2", 3, 400)), (Claim{Claim::Owned{"r1", 0, "running"}}));
    EXPECT_EQ(job(), "'r1'|0|'running'|NULL|100|300|NULL|300");
}

TEST_F(TeamVerification, JobLifecycleIsOwnedByRunAndWave) {
    value_of(claim("sha256:a", "r1", 0));
    // Run and wave must both match: first the wave is wrong, then the run. Neither attempt writes,
    // since the dispatch time recorded below is 300 and not 200.
    EXPECT_EQ(error_of(storage::mark_team_verification_dispatched(*db, "sha256:a", "r1", 1, 200)),
              "Database error: Team verification dispatch lost its durable ownership");
    EXPECT_EQ(error_of(storage::mark_team_verification_dispatched(*db, "sha256:a", "r2", 0, 200)),
              "Database error: Team verification dispatch lost its durable ownership");
    expect_ok(storage::mark_team_verification_dispatched(*db, "sha256:a", "r1", 0, 300));
    // Dispatching again succeeds for the owner, and the earlier clock value 250 moves neither
    // stored time back from 300.
    expect_ok(storage::mark_team_verification_dispatched(*db, "sha256:a", "r1", 0, 250));
    EXPECT_EQ(job(), "'r1'|0|'running'|NULL|100|300|NULL|300") << "the first dispatch time and the latest update stay";
    EXPECT_FALSE(value_of(storage::release_team_verification_reservation(*db, "sha256:a", "r1", 0)))
        << "a running job is never released";

    // Completion fills in status and completed_at, moves updated_at to 400 and leaves the creation
    // and dispatch times at 100 and 300.
    expect_ok(storage::complete_team_verification_job(*db, "sha256:a", "r1", 0, "fail", "{\"v\":1}", 400));
    EXPECT_EQ(job(), "'r1'|0|'completed'|'fail'|100|300|400|400");
    // Repeating the verdict succeeds for anyone; another status never does.
    expect_ok(storage::complete_team_verification_job(*db, "sha256:a", "r2", 5, "fail", "{\"v\":2}", 500));
    EXPECT_EQ(error_of(storage::complete_team_verification_job(*db, "sha256:a", "r1", 0, "pass", "{}", 500)),
              "Database error: Team verification completion did not own the fingerprint");
    // An unknown fingerprint gives the same error as a conflicting status, so a caller can't tell
    // the two apart by the message.
    EXPECT_EQ(error_of(storage::complete_team_verification_job(*db, "sha256:none", "r1", 0, "pass", "{}", 500)),
              "Database error: Team verification completion did not own the fingerprint");
    // A completed job can't go back to running, not even for its owner.
    EXPECT_EQ(error_of(storage::mark_team_verification_dispatched(*db, "sha256:a", "r1", 0, 600)),
              "Database error: Team verification dispatch lost its durable ownership");
    // The fingerprint alone finds the finished job: another run under another policy still gets
    // its verdict. That verdict is the first one, {"v":1}; the accepted repeat at 500 did not
    // overwrite it.
    EXPECT_EQ(value_of(claim("sha256:a", "r3", 1, 700, "other-policy")),
              (Claim{Claim::Completed{"fail", "{\"v\":1}"}}));
    // The query has no WHERE clause, so it must run while the table holds a single row, before the
    // insert below.
    EXPECT_EQ(value("SELECT verdict_json FROM team_verification_jobs"), "'{\"v\":1}'");

    // A completed row without status or verdict.
    exec(
        "INSERT INTO team_verification_jobs (fingerprint, policy_version, head_sha, owner_run_id, owner_wave, "
        "verifier_session_id, state, created_at, updated_at) VALUES ('sha256:b', 'p', 'h', 'r1', 1, 'lead', "
        "'completed', 1, 1)");
    // The missing columns come back as "unknown" and "{}", and the completed state decides the
    // answer although the claimant is the row's owner.
    EXPECT_EQ(value_of(claim("sha256:b", "r1", 1)), (Claim{Claim::Completed{"unknown", "{}"}}));
}

TEST_F(TeamVerification, ReleaseFreesOnlyTheOwnersReservation) {
    value_of(claim("sha256:a", "r1", 0));
    // Releasing what one does not hold is a plain false, not an error as it is for dispatch and
    // completion.
    EXPECT_FALSE(value_of(storage::release_team_verification_reservation(*db, "sha256:a", "r2", 0)));
    EXPECT_FALSE(value_of(storage::release_team_verification_reservation(*db, "sha256:none", "r1", 0)));
    EXPECT_TRUE(value_of(storage::release_team_verification_reservation(*db, "sha256:a", "r1", 0)));
    // The release leaves nothing behind: another run and wave can now reserve the fingerprint as
    // if it were new.
    EXPECT_EQ(value_of(claim("sha256:a", "r2", 4)), Claim{Claim::Claimed{}});
}

TEST_F(TeamVerification, FailedClaimReservesNothing) {
    fail_insert("team_verification_jobs");
    EXPECT_EQ(error_of(claim("sha256:a", "r1", 0)),
              "Database error: Insert Team verification claim failed: planted failure");
    // A row left here would make the next claim answer Owned for a reservation that nobody was
    // told they had.
    EXPECT_EQ(count("SELECT 1 FROM team_verification_jobs"), 0u);
}

TEST_F(TeamVerification, CacheKeepsTheNewestVerdict) {
    // The cache row refers to its run by foreign key, so the run has to exist first.
    add_run("r1");
    storage::TeamVerificationCacheRow row{"r1", 0, "sha256:a", "pass", "{\"n\":1}", 100, 200};
    expect_ok(storage::upsert_team_verification_cache(*db, row));
    row.status = "fail";
    row.verdict_json = "{\"n\":0}";
    row.created_at = 150;
    // 150 is older than the stored 200, so this write reports success but changes nothing.
    row.updated_at = 150;
    expect_ok(storage::upsert_team_verification_cache(*db, row));
    EXPECT_EQ(value("SELECT status, verdict_json, created_at, updated_at FROM team_verification_cache"),
              "'pass'|'{\"n\":1}'|100|200");
    // At 200 against 200 the new status and verdict apply, yet created_at stays 100 although the
    // row carries 150.
    row.updated_at = 200;
    expect_ok(storage::upsert_team_verification_cache(*db, row));
    EXPECT_EQ(value("SELECT status, verdict_json, created_at, updated_at FROM team_verification_cache"),
              "'fail'|'{\"n\":0}'|100|200")
        << "with equal times the later write wins";
    // No run r9 was added, so the insert breaks the foreign key.
    row.run_id = "r9";
    EXPECT_TRUE(error_of(storage::upsert_team_verification_cache(*db, row))
                    .starts_with("Database error: Upsert Team verification cache failed: FOREIGN KEY"));
}

}  // namespace
}  // namespace ravel::test
