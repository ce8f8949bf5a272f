// The staged terminal attestation of a managed agent turn as the version-2
// completion and accounting rules read it, checked for consistency.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;

/// The attempt's attestation staged by the session; none without a session
/// or without a row.
Result<std::optional<OrchestrationAgentTerminalAttestation>> read_agent_terminal_attestation_tx(
    OrchestrationTx& tx, std::string_view run_id, std::string_view step_id, std::int64_t attempt,
    std::optional<std::string_view> session_id);

}  // namespace ravel::orchestration
