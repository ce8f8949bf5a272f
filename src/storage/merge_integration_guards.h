// What the active supervised integration receipts guard: one entry per active
// row of merge_integration_runs, for the unsupervised-write guards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "storage/merge_integration_ledger.h"

namespace ravel {

class Database;

/// One active receipt row: its identity, the paths it guards, and whether its
/// integration is verified (none when the stored payload cannot be read).
struct MergeIntegrationGuardPath {
    std::string run_id;
    std::string current_session_id;
    std::string project_path;
    std::string source_worktree_path;
    std::int64_t revision = 0;
    std::optional<bool> integration_verified;  ///< from the decoded payload
    std::optional<std::string> decode_error;   ///< set when the payload cannot be read
    std::optional<MergeIntegrationRun> run;    ///< the whole receipt when its payload reads as one
};

/// The active rows, ordered by created_at, then run_id. Errors:
/// "Prepare merge integration guard query failed: {}", "Query merge
/// integration guards failed: {}", "Decode merge integration guard row failed: {}".
std::expected<std::vector<MergeIntegrationGuardPath>, std::string> list_merge_integration_guard_paths(Database& db);

}  // namespace ravel
