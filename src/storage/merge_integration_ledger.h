// The merge-integration ledger as the recovery tools read it: each run's
// identity, where it works, and its own phase and status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json_fwd.h"

namespace ravel {

class Database;

/// The fields of one merge-integration run that the recovery tools read.
struct MergeIntegrationRun {
    std::string id;
    std::string session_id;
    std::string project_path;
    std::string worktree_path;
    std::string source_branch;
    std::string base_branch;
    std::string intent;  ///< "commit_merge_keep_open" or "finish_branch"
    std::string phase;
    std::string status;  ///< the run's own status from its receipt
    std::string resume_phase;
    std::string message;
    std::optional<std::string> error;
    std::uint32_t repair_attempts = 0;
    std::uint32_t max_repair_attempts = 0;
    std::optional<std::string> session_base_tree_sha;
    std::uint32_t integration_rounds = 0;
    std::optional<std::string> expected_source_head;
    std::optional<std::string> expected_base_head;
    std::optional<std::string> checkpoint_index_tree_sha;
    std::optional<std::string> checkpoint_worktree_tree_sha;
    bool checkpoint_has_changes = false;
    std::optional<std::string> resolution_tree_sha;
    bool source_repair_in_progress = false;
    std::vector<std::string> conflicted_files;
    std::vector<std::string> marker_files;
    std::optional<std::string> integrated_source_tip;
    std::optional<std::string> merge_sha;
    bool integration_verified = false;
    bool integration_dispatch_started = false;
    std::optional<std::string> integration_dispatch_error_kind;
    bool requires_guarded_dispatch = false;
    bool session_closed = false;
    bool branch_deleted = false;
    bool abort_requested = false;
    std::optional<std::string> cleanup_disposition;
    bool force_released = false;
    std::uint32_t cleanup_attempts = 0;
    std::string created_at;
    std::string updated_at;
};

/// Reads a receipt from its JSON object (or the array of its 39 values); an
/// unknown or repeated key is refused.
std::expected<MergeIntegrationRun, std::string> read_merge_integration_run(Json const& value);
/// The receipt as its JSON object, every key written.
Json write_merge_integration_run(MergeIntegrationRun const& run);

/// One ledger row: the run and its compare-and-swap revision.
struct MergeIntegrationLedgerRecord {
    MergeIntegrationRun run;
    std::int64_t revision = 0;
};

/// The ledger's runs by creation time, then run id; without include_all only
/// the active ones. Fails with "Prepare merge integration ledger query
/// failed: {}", "Query merge integration ledger failed: {}" or "Decode merge
/// integration ledger row failed: {}".
Result<std::vector<MergeIntegrationLedgerRecord>> list_merge_integration_runs(Database& db, bool include_all);

}  // namespace ravel

namespace ravel {

/// Deletes a stranded run (ledger status active, own status "attention") of
/// the given revision, in one transaction, and reads the ledger back to make
/// sure the row is gone. Fails with "expected_revision must be at least 1",
/// "Merge integration run not found: {}", "Merge integration run {},
/// revision compare-and-swap failed: expected {}, found {}", "Merge
/// integration run {} does not need attention and cannot be cleared here",
/// or "Clear stranded merge integration run failed: {}".
Result<void> clear_stranded_merge_integration_run(Database& db, std::string_view run_id,
                                                  std::int64_t expected_revision);

}  // namespace ravel
