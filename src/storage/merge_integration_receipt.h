// One supervised integration receipt as the ownership check reads it: the
// row of merge_integration_runs with the identity it owns and its payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ravel {

class Database;

/// The columns of one receipt row that identify what it owns.
struct MergeIntegrationReceiptRow {
    std::string run_id;
    std::int64_t revision = 0;
    std::string current_session_id;
    std::string project_path;
    std::string source_worktree_path;
    std::string source_branch;
    std::string status;        ///< "active", "completed" or "cancelled"
    std::string payload_json;  ///< the serialised receipt
};

/// The receipt row of run_id; none when no row has that id. Fails with
/// "Load merge integration receipt failed: {}".
Result<std::optional<MergeIntegrationReceiptRow>> load_merge_integration_receipt(Database& db,
                                                                                 std::string_view run_id);

}  // namespace ravel
