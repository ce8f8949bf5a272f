// Release of abandoned handover ownership: handover runs that made no
// progress for too long are archived in handover_runs_released and removed,
// so their source session and workspace can be used again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "storage/sqlite.h"

namespace ravel::storage {

/// One released handover run.
struct ReleasedOwnershipLock {
    std::string run_id;
    std::string source_session_id;
    std::string source_workspace_path;
    std::optional<std::string> source_branch;
    std::string phase;
    std::string status;
    std::string updated_at;             ///< the run's last progress
    bool blocks_source_restore = false;  ///< the run was "active"
};

/// Releases, in one transaction, every failed or cancelled run idle for
/// stale_after_hours, every active run idle that long whose target session is
/// gone, and every active run idle for 168 hours; oldest first. All or
/// nothing: a failure rolls the transaction back.
Result<std::vector<ReleasedOwnershipLock>> release_abandoned_handover_locks_on(sqlite::Connection& conn,
                                                                               std::int64_t stale_after_hours);

}  // namespace ravel::storage
