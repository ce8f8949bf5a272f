// The durable marker an orchestration step attempt leaves on the sessions it
// owns: which run, step and attempt, what for, and whether it is settled.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace ravel {

/// One row of orchestration_managed_sessions.
struct OrchestrationManagedSessionMarker {
    std::string session_id;
    std::string run_id;
    std::string step_id;
    std::string purpose;  ///< "agent_turn", "workspace_materialization" or "private_review"
    std::int64_t attempt = 0;
    bool settled = false;
    bool operator==(OrchestrationManagedSessionMarker const&) const = default;
};

/// The session's marker, none when it has none (or the id is blank: no
/// query is made). Errors begin with "Lock
/// managed session marker failed: " or "Read managed session marker failed: ".
std::expected<std::optional<OrchestrationManagedSessionMarker>, std::string> get_orchestration_managed_session_marker(
    Database& db, std::string_view session_id);

}  // namespace ravel
