// The merge-integration ledger as the recovery tools read it: each run's
// identity, where it works, and its own phase and status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ravel {

class Database;

/// The fields of one merge-integration run that the recovery tools read.
struct MergeIntegrationRun {
    std::string id;
    std::string session_id;
    std::string project_path;
    std::string worktree_path;
    std::string phase;
    std::string status;  ///< the run's own status from its receipt
};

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
