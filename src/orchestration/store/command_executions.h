// Command gate executions: one approved tool grant buys exactly one
// reserved execution, completed or failed once by its owner, or failed by
// recovery once its process is proven gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json.h"
#include "orchestration/store/frame.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// A reservation left for recovery.
struct OrchestrationReservedCommandExecution {
    std::string request_hash;
    std::string execution_id;
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;
};

/// Reserved now (the request hash), or the grant's stored completed result.
struct OrchestrationCommandAuthorization {
    std::optional<std::string> reserved_request_hash;
    std::optional<Json> completed_result;
};

/// The exact command gate request a grant authorizes.
struct CommandGateRequest {
    std::string_view run_id;
    std::string_view step_id;
    std::int64_t attempt = 0;
    std::string_view binding_key;
    std::string_view snapshot_sha;
    std::string_view approval_id;
    std::string_view cwd;
    std::string_view command;
    std::uint64_t timeout_ms = 0;
    std::string_view execution_id;
};

Result<OrchestrationCommandAuthorization> authorize_orchestration_command_execution(
    Database& db, CommandGateRequest const& request, OrchestrationClock const& clock = system_orchestration_clock());
/// The owner check right before the process starts; the run's deadline.
Result<std::optional<std::int64_t>> validate_orchestration_command_gate_owner(
    Database& db, std::string_view run_id, std::string_view step_id, std::int64_t attempt,
    OrchestrationClock const& clock = system_orchestration_clock());
Result<void> complete_orchestration_command_execution(Database& db, std::string_view request_hash, Json const& result,
                                                      OrchestrationClock const& clock = system_orchestration_clock());
Result<void> fail_orchestration_command_execution(Database& db, std::string_view request_hash,
                                                  std::string_view error_message,
                                                  OrchestrationClock const& clock = system_orchestration_clock());
/// Whether this call failed exactly that reserved execution.
Result<bool> fail_interrupted_orchestration_command_execution_exact(
    Database& db, std::string_view request_hash, std::string_view execution_id, std::string_view error_message,
    OrchestrationClock const& clock = system_orchestration_clock());
/// Reserved executions, oldest first, then by request hash.
Result<std::vector<OrchestrationReservedCommandExecution>> list_reserved_orchestration_command_executions(Database& db);

}  // namespace ravel::orchestration
