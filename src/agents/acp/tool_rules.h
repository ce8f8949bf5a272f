// Pure rules shared by the ACP event mapping, the prompt turn and the
// permission bridge: tool names from ACP tool kinds, the text of a finished
// tool call, log-sized JSON, an OpenCode task's model, prompt usage, cost
// fields and exhausted-quota error texts. None has state or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_types.h"
#include "json/json_fwd.h"

namespace ravel::agents::acp {

/// The common tool name of an ACP tool kind: read → Read, edit → Edit,
/// delete/move/execute → Bash, search → Grep, fetch → WebFetch; any other
/// kind gives the title, or "Tool" when the title is empty.
std::string map_tool_kind(std::string_view kind, std::string_view title);

/// The text of a tool call update: its diff and content blocks joined by
/// line feeds, else its rawOutput's string "output"; none when neither.
std::optional<std::string> serialize_tool_content(Json const& update);

/// The compact JSON text cut to at most 300 bytes on a character boundary,
/// with "…" appended when it was cut. For log lines.
std::string truncate(Json const& value);

/// The model at /rawOutput/metadata/model of an OpenCode task update: a
/// string as it is, or "providerID/modelID" (modelID alone without a
/// provider).
std::optional<std::string> opencode_task_model(Json const& update);

/// The token counts of a prompt answer's usage object.
UsageInfo prompt_usage_to_info(Json const& usage, std::optional<std::uint64_t> context_window);

/// The amount of an ACP cost object {"amount", "currency"} when the currency
/// is USD and the amount a finite, non-negative number.
std::optional<double> map_usd_cost(Json const& cost);

/// The "costUsdTicks" of a usage object in US dollars (10^10 ticks a dollar).
std::optional<double> cost_from_usd_ticks(Json const& usage);

/// "usage_limit", "credits_depleted" or "spend_limit" when a failed prompt's
/// error text says a quota ran out; none otherwise.
std::optional<std::string_view> classify_terminal_acp_quota(std::string_view text);

}  // namespace ravel::agents::acp
