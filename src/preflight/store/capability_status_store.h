// The table preflight_capabilities: one status per project path and
// capability id, each operation one statement under the connection lock.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "preflight/capability_status.h"

namespace ravel {
class Database;
}

namespace ravel::preflight::status_store {

/// Every row of the project, by capability id in byte order.
Result<std::vector<CapabilityStatus>> list_for_project(Database& db, std::string_view project_id);
/// The row of one capability; none when there is none.
Result<std::optional<CapabilityStatus>> get(Database& db, std::string_view project_id, std::string_view capability_id);
/// Writes the whole status; a new row gets created_at, every write updated_at.
Result<void> upsert(Database& db, CapabilityStatus const& status);

}  // namespace ravel::preflight::status_store
