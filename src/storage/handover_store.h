// The handover run ledger and handover lineage: durable ownership of a
// source session and its workspace while a handover runs, chained
// handovers, the front end's recovery snapshot, and where a target session
// came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ravel {

class Database;

/// One row of handover_runs.
struct HandoverRunRecord {
    std::string run_id;
    std::string source_session_id;
    std::optional<std::string> target_session_id;
    std::string source_workspace_path;
    std::string source_workspace_key;
    std::optional<std::string> source_branch;
    std::string target_provider;
    std::string phase;
    std::string status;
    std::optional<std::string> recovery_snapshot;
    std::string created_at;
    std::string updated_at;
};

/// One row of handover_lineage.
struct HandoverLineage {
    std::string target_session_id;
    std::string source_session_id;
    std::string source_provider;
    std::optional<std::string> source_model;
    std::string checkpoint_content;
    std::string created_at;
};

/// The values of a new run; the workspace key is the canonical path.
struct HandoverReservation {
    std::string run_id;
    std::string source_session_id;
    std::optional<std::string> target_session_id;
    std::string source_workspace_path;
    std::string source_workspace_key;
    std::optional<std::string> source_branch;
    std::string target_provider;
    std::string phase;
};

/// Largest recovery snapshot, in bytes.
inline constexpr std::size_t kHandoverSnapshotMaxBytes = 524288;
/// Largest lineage checkpoint, in bytes.
inline constexpr std::size_t kHandoverCheckpointMaxBytes = 8388608;

/// Validates the reservation, completes the superseded predecessor and
/// inserts the new active run in one transaction; the run as stored.
Result<HandoverRunRecord> reserve_handover_run_with_workspace_key(Database& db, HandoverReservation const& run);

/// Moves an active run to a phase and status under the ownership rules,
/// reactivating the predecessor when the run ends; the run as stored.
Result<HandoverRunRecord> update_handover_run(Database& db, std::string_view run_id,
                                              std::optional<std::string> const& target_session_id,
                                              std::string_view phase, std::string_view status);

/// Completes an active run in a target phase that has a target, reactivating
/// its predecessor; the run as stored.
Result<HandoverRunRecord> complete_interactive_handover_run(Database& db, std::string_view run_id);

/// Checks the snapshot against the active run and stores it unchanged.
Result<HandoverRunRecord> save_handover_recovery_snapshot(Database& db, std::string_view run_id,
                                                          std::string_view snapshot);

/// The runs that still hold a workspace, by creation time, then run id.
Result<std::vector<HandoverRunRecord>> load_active_handover_runs(Database& db);

/// The run, or none.
Result<std::optional<HandoverRunRecord>> load_handover_run(Database& db, std::string_view run_id);

/// Inserts or replaces the lineage of the target; the row as stored.
Result<HandoverLineage> save_handover_lineage(Database& db, std::string_view target_session_id,
                                              std::string_view source_session_id, std::string_view source_provider,
                                              std::optional<std::string> const& source_model,
                                              std::string_view checkpoint_content);

/// The lineage of the target, or none.
Result<std::optional<HandoverLineage>> load_handover_lineage(Database& db, std::string_view target_session_id);

/// Succeeds while no handover run with status 'active' names the session as
/// its source. Fails with "The source cannot be restored while durable
/// handover ownership is active", "Invalid handover run: source_session_id
/// must not be empty" for a blank id, or "Check handover source ownership
/// failed: {}" (all database errors).
Result<void> ensure_handover_source_restore_allowed(Database& db, std::string_view source_session_id);

}  // namespace ravel
