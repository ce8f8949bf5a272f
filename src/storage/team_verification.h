// Wave verification jobs, one per verification fingerprint and shared by
// every Team run, the per-run verdict cache and the verification counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "storage/database.h"

namespace ravel::storage {

/// The outcome of a job claim.
struct TeamVerificationJobClaim {
    /// No job existed; the caller now holds the reservation.
    struct Claimed {
        bool operator==(Claimed const&) const = default;
    };
    /// A job that is not completed exists, whoever owns it.
    struct Owned {
        std::string owner_run_id;
        std::int64_t owner_wave = 0;
        std::string state;  ///< "reserved" or "running"
        bool operator==(Owned const&) const = default;
    };
    /// The job is completed.
    struct Completed {
        std::string status;        ///< "unknown" when none was stored
        std::string verdict_json;  ///< "{}" when none was stored
        bool operator==(Completed const&) const = default;
    };

    std::variant<Claimed, Owned, Completed> outcome;

    bool operator==(TeamVerificationJobClaim const&) const = default;
};

/// One `team_verification_cache` row.
struct TeamVerificationCacheRow {
    std::string run_id;
    std::int64_t wave = 0;
    std::string fingerprint;
    std::string status;
    std::string verdict_json;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(TeamVerificationCacheRow const&) const = default;
};

/// Reserves the fingerprint's job for the owner, or tells who owns it, or
/// hands back the completed verdict. One transaction.
Result<TeamVerificationJobClaim> claim_team_verification_job(Database& db, std::string_view fingerprint,
                                                             std::string_view policy_version, std::string_view head_sha,
                                                             std::string_view owner_run_id, std::int64_t owner_wave,
                                                             std::string_view verifier_session_id, std::int64_t now);
/// The owner's reserved or running job becomes "running"; "Team verification
/// dispatch lost its durable ownership" when the owner holds no such job.
Result<void> mark_team_verification_dispatched(Database& db, std::string_view fingerprint,
                                               std::string_view owner_run_id, std::int64_t owner_wave,
                                               std::int64_t now);
/// The owner's job becomes "completed" with status and verdict; repeating a
/// completion with the same status succeeds.
Result<void> complete_team_verification_job(Database& db, std::string_view fingerprint, std::string_view owner_run_id,
                                            std::int64_t owner_wave, std::string_view status,
                                            std::string_view verdict_json, std::int64_t now);
/// Deletes the owner's job while it is still "reserved"; true when deleted.
Result<bool> release_team_verification_reservation(Database& db, std::string_view fingerprint,
                                                   std::string_view owner_run_id, std::int64_t owner_wave);
/// Upserts a cached verdict; a stored one is replaced only by one that is
/// not older.
Result<void> upsert_team_verification_cache(Database& db, TeamVerificationCacheRow const& row);
/// Adds 1 to the run's counter of metric ("run", "cache_hit",
/// "duplicate_prevented"); another name is "Unknown Team verification metric {}".
Result<void> record_team_verification_metric(Database& db, std::string_view run_id, std::string_view metric,
                                             std::int64_t now);

}  // namespace ravel::storage
