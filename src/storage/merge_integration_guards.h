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

/// One active receipt row: its identity, the paths it guards, whether its
/// integration is verified, and the receipt itself only when the row is whole.
struct MergeIntegrationGuardPath {
    std::string run_id;
    std::string current_session_id;
    std::string project_path;
    std::string source_worktree_path;
    std::int64_t revision = 0;
    /// The payload's own flag, read even when the rest of the row breaks a
    /// rule (none when the payload has no such boolean).
    std::optional<bool> integration_verified;
    /// Why the row is not acted on: the rule it broke.
    std::optional<std::string> decode_error;
    /// The receipt, only when the row passes every rule a stored row must pass
    /// when it is written (the validation, and the columns agreeing with the
    /// payload); never together with decode_error.
    std::optional<MergeIntegrationRun> run;
};

/// The active rows, ordered by created_at, then run_id. Errors:
/// "Prepare merge integration guard query failed: {}", "Query merge
/// integration guards failed: {}", "Decode merge integration guard row failed: {}".
std::expected<std::vector<MergeIntegrationGuardPath>, std::string> list_merge_integration_guard_paths(Database& db);

}  // namespace ravel
