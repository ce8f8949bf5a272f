// The prompt of a managed agent turn, composed from durable state only: the
// frozen plan node, the run's objective and the upstream steps' outputs,
// every part bounded in characters and the upstream outputs labelled as
// untrusted evidence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "orchestration/records.h"

namespace ravel::orchestration_sessions {

/// The text itself when it has at most max_chars characters, else its first
/// max_chars - 42 characters and "\n...[truncated by Ravelthorn Orchestrator]".
std::string bounded_orchestration_text(std::string_view text, std::size_t max_chars);

/// The prompt of the node's managed turn for the given attempt number.
/// Errors name what the frozen node or plan lacks ("Frozen orchestration
/// node has no id", "Frozen orchestration edge {} has no target", ...).
std::expected<std::string, std::string> build_frozen_agent_prompt(
    orchestration::OrchestrationRun const& run, std::vector<orchestration::OrchestrationStepAttempt> const& steps,
    Json const& node, std::int64_t attempt);

}  // namespace ravel::orchestration_sessions
