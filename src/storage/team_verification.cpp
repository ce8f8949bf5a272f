/*
 * Tracks one verification job per fingerprint through the states reserved, running and completed,
 * and keeps a verdict cache and run counters beside it. The first claim inserts the job; from then
 * on the claimer's run id and wave serve as its proof of ownership, which dispatch, completion and
 * release repeat in their WHERE clauses. State check and change are thus a single statement, and
 * the affected row count tells whether the caller still held the job. Completion is final here,
 * since no function moves a completed job on or deletes it. The cache and the counters live in
 * their own tables and leave jobs untouched.
 */
#include "storage/team_verification.h"

#include <fmt/format.h>

#include <optional>

#include "storage/row_reader.h"
#include "storage/statements.h"
#include "storage/team_sql.h"

namespace ravel::storage {

// Looks the fingerprint up and inserts a reservation only when no row exists, so the first caller
// wins and later ones are told what is stored. Policy version, head and verifier session are
// written by that first claim alone; a later claim with other values for them neither compares nor
// updates them, because the fingerprint is the whole identity of a job.
Result<TeamVerificationJobClaim> claim_team_verification_job(Database& db, std::string_view fingerprint,
                                                             std::string_view policy_version, std::string_view head_sha,
                                                             std::string_view owner_run_id, std::int64_t owner_wave,
                                                             std::string_view verifier_session_id, std::int64_t now) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    // The lookup and the insert must form one unit: the decision to insert rests on having found
    // no row, and another claim slipping in between would make it stale.
    auto tx = TRY(team_sql::begin(conn, "Begin Team verification claim failed"));
    struct Job {
        std::string owner_run_id;
        std::int64_t owner_wave = 0;
        std::string state;
        // Optional because the reservation insert sets neither; they get their values when the job
        // completes.
        std::optional<std::string> status, verdict_json;
    };
    auto job = TRY(worded(query_optional<Job>(
                              conn,
                              "SELECT owner_run_id, owner_wave, state, status, verdict_json FROM "
                              "team_verification_jobs WHERE fingerprint = ?1",
                              [](sqlite::Statement const& s) -> sqlite::Result<Job> {
                                  auto owner_run_id = TRY(read_text(s, 0));
                                  auto const owner_wave = TRY(read_i64(s, 1));
                                  auto state = TRY(read_text(s, 2));
                                  auto status = TRY(read_optional_text(s, 3));
                                  auto verdict_json = TRY(read_optional_text(s, 4));
                                  return Job{std::move(owner_run_id), owner_wave, std::move(state), std::move(status),
                                             std::move(verdict_json)};
                              },
                              fingerprint),
                          "Read Team verification claim failed"));
    TeamVerificationJobClaim claim;
    if (!job) {
        // One timestamp fills both created_at and updated_at. Later updates raise updated_at
        // through MAX, so it never drops below the claim time.
        TRY_VOID(worded(
            exec_statement(conn,
                           "INSERT INTO team_verification_jobs (fingerprint, policy_version, head_sha, "
                           "owner_run_id, owner_wave, verifier_session_id, state, created_at, "
                           "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'reserved', ?7, ?7)",
                           fingerprint, policy_version, head_sha, owner_run_id, owner_wave, verifier_session_id, now),
            "Insert Team verification claim failed"));
        claim.outcome = TeamVerificationJobClaim::Claimed{};
    } else if (job->state == "completed") {
        claim.outcome =
            TeamVerificationJobClaim::Completed{job->status.value_or("unknown"), job->verdict_json.value_or("{}")};
    } else {
        // The caller's own earlier claim lands here too, as the owner is not compared. A run that
        // claims twice gets Owned with its own run id and wave, and has to compare them itself to
        // tell its job from another's.
        claim.outcome = TeamVerificationJobClaim::Owned{job->owner_run_id, job->owner_wave, job->state};
    }
    // The paths that only read commit as well, so each outcome is handed out after its transaction
    // has ended.
    TRY_VOID(team_sql::commit(tx, "Commit Team verification claim failed"));
    return claim;
}

// Accepts a job that is already running, so the owner may repeat the call. COALESCE keeps the
// first dispatch time and MAX keeps updated_at from going back: marked at 100 and again at 130,
// the row has dispatch_started_at 100 and updated_at 130; a late call carrying 90 changes neither.
Result<void> mark_team_verification_dispatched(Database& db, std::string_view fingerprint,
                                               std::string_view owner_run_id, std::int64_t owner_wave,
                                               std::int64_t now) {
    auto guard = TRY(db.lock());
    auto rows = TRY(worded(exec_statement(guard.conn(),
                                          "UPDATE team_verification_jobs SET state = 'running', dispatch_started_at = "
                                          "COALESCE(dispatch_started_at, ?4), updated_at = MAX(updated_at, ?4) WHERE "
                                          "fingerprint = ?1 AND owner_run_id = ?2 AND owner_wave = ?3 AND state IN "
                                          "('reserved', 'running')",
                                          fingerprint, owner_run_id, owner_wave, now),
                           "Mark Team verification dispatched failed"));
    // No row matched: the job is gone, already completed, or held under another run or wave.
    if (rows != 1) return std::unexpected(team_sql::refusal("Team verification dispatch lost its durable ownership"));
    return {};
}

// Takes a reserved job as well as a running one, so completion does not depend on an earlier
// dispatch mark. A completed row no longer matches the UPDATE, which keeps the first stored
// verdict and completion time from being overwritten.
Result<void> complete_team_verification_job(Database& db, std::string_view fingerprint, std::string_view owner_run_id,
                                            std::int64_t owner_wave, std::string_view status,
                                            std::string_view verdict_json, std::int64_t now) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto rows = TRY(worded(exec_statement(conn,
                                          "UPDATE team_verification_jobs SET state = 'completed', status = ?4, "
                                          "verdict_json = ?5, completed_at = COALESCE(completed_at, ?6), updated_at = "
                                          "MAX(updated_at, ?6) WHERE fingerprint = ?1 AND owner_run_id = ?2 AND "
                                          "owner_wave = ?3 AND state IN ('reserved', 'running')",
                                          fingerprint, owner_run_id, owner_wave, status, verdict_json, now),
                           "Complete Team verification job failed"));
    if (rows == 1) return {};
    // Tells a repeated completion from a refused one. Only fingerprint and status are compared,
    // not the owner or the verdict text: with "passed" stored, a second "passed" succeeds and
    // leaves the stored verdict as it is, while "failed" is refused.
    auto same = TRY(worded(team_sql::query_int(conn,
                                               "SELECT COUNT(*) FROM team_verification_jobs WHERE fingerprint = ?1 "
                                               "AND state = 'completed' AND status = ?2",
                                               fingerprint, status),
                           "Check completed Team verification failed"));
    if (same == 1) return {};
    return std::unexpected(team_sql::refusal("Team verification completion did not own the fingerprint"));
}

// The state condition stops a release from removing work already dispatched or a stored verdict.
// After a deletion the fingerprint is free, and the next claim inserts a new job.
Result<bool> release_team_verification_reservation(Database& db, std::string_view fingerprint,
                                                   std::string_view owner_run_id, std::int64_t owner_wave) {
    auto guard = TRY(db.lock());
    auto rows = TRY(worded(exec_statement(guard.conn(),
                                          "DELETE FROM team_verification_jobs WHERE fingerprint = ?1 AND owner_run_id "
                                          "= ?2 AND owner_wave = ?3 AND state = 'reserved'",
                                          fingerprint, owner_run_id, owner_wave),
                           "Release Team verification reservation failed"));
    return rows == 1;
}

// Late writes cannot undo newer ones. With updated_at 200 stored, a row stamped 150 changes
// nothing, while one stamped 200 or 210 replaces status and verdict. SQLite evaluates the
// right-hand sides against the old row, so both CASE tests see the stored time even though
// updated_at is set in the same statement. created_at is absent from the update list and stays
// that of the first insert.
Result<void> upsert_team_verification_cache(Database& db, TeamVerificationCacheRow const& row) {
    auto guard = TRY(db.lock());
    return worded_done(
        exec_statement(guard.conn(),
                       "INSERT INTO team_verification_cache ( run_id, wave, fingerprint, status, verdict_json, "
                       "created_at, updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(run_id, wave, "
                       "fingerprint) DO UPDATE SET status = CASE WHEN excluded.updated_at >= "
                       "team_verification_cache.updated_at THEN excluded.status ELSE team_verification_cache.status "
                       "END, verdict_json = CASE WHEN excluded.updated_at >= team_verification_cache.updated_at THEN "
                       "excluded.verdict_json ELSE team_verification_cache.verdict_json END, updated_at = "
                       "MAX(team_verification_cache.updated_at, excluded.updated_at)",
                       row.run_id, row.wave, row.fingerprint, row.status, row.verdict_json, row.created_at,
                       row.updated_at),
        "Upsert Team verification cache failed");
}

// Turns the metric name into three increments, one of them 1 and the others 0, so a single
// statement serves all counters. On a run's first metric they become the starting values;
// afterwards they are added: runs 2 and hits 1 become 2 and 2 after "cache_hit". The lock columns
// start at 0 and are left alone on conflict.
Result<void> record_team_verification_metric(Database& db, std::string_view run_id, std::string_view metric,
                                             std::int64_t now) {
    std::int64_t runs = 0, hits = 0, prevented = 0;
    if (metric == "run")
        runs = 1;
    else if (metric == "cache_hit")
        hits = 1;
    else if (metric == "duplicate_prevented")
        prevented = 1;
    else
        return std::unexpected(team_sql::refusal(fmt::format("Unknown Team verification metric {}", metric)));
    // Taken after the name check, so an unknown metric is refused without waiting for the
    // database.
    auto guard = TRY(db.lock());
    return worded_done(
        exec_statement(guard.conn(),
                       "INSERT INTO team_runtime_metrics ( run_id, lock_wait_ms, lock_acquisitions, lock_timeouts, "
                       "verification_runs, verification_cache_hits, duplicate_verifications_prevented, updated_at ) "
                       "VALUES (?1, 0, 0, 0, ?2, ?3, ?4, ?5) ON CONFLICT(run_id) DO UPDATE SET verification_runs = "
                       "team_runtime_metrics.verification_runs + excluded.verification_runs, verification_cache_hits "
                       "= team_runtime_metrics.verification_cache_hits + excluded.verification_cache_hits, "
                       "duplicate_verifications_prevented = team_runtime_metrics.duplicate_verifications_prevented + "
                       "excluded.duplicate_verifications_prevented, updated_at = MAX(team_runtime_metrics.updated_at, "
                       "excluded.updated_at)",
                       run_id, runs, hits, prevented, now),
        "Record Team verification metric failed");
}

}  // namespace ravel::storage
