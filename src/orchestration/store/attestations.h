// The write-once terminal attestation a managed agent turn stages for its
// version-2 step attempt, and its read-back for one session.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "orchestration/records.h"
#include "orchestration/store/frame.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// Stages the attestation once; true when inserted or an identical one was
/// there, false when the run is not version 2 or the node is not an agent
/// task. A different attestation of the same attempt is refused.
Result<bool> stage_orchestration_agent_terminal_attestation(
    Database& db, std::string_view run_id, std::string_view step_id, std::int64_t attempt, std::string_view session_id,
    OrchestrationAgentTerminalAttestation const& attestation,
    OrchestrationClock const& clock = system_orchestration_clock());

/// The attestation of the attempt staged by that session, if any.
Result<std::optional<OrchestrationAgentTerminalAttestation>> get_orchestration_agent_terminal_attestation(
    Database& db, std::string_view run_id, std::string_view step_id, std::int64_t attempt, std::string_view session_id);

}  // namespace ravel::orchestration
