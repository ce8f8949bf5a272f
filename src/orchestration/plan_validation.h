// The gate of every new orchestration run: a version-2 plan is accepted only
// when it is exactly what the native side compiles from its embedded
// definition snapshot and the run's durable fields (header and run binding,
// budget, resolved policy, nodes, ports, edges, the per-node derivations, the
// compiled schedule and topology, the estimate and the final form). The
// first failing rule is the one refusal reported. The route cost check reads
// each agent's capabilities from the agent registry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json_fwd.h"

namespace ravel::orchestration {

struct StartOrchestrationRunInput;

/// Success, or "Invalid orchestration request: {}" around the first failing
/// rule. project_path is the run's project path, already trimmed.
Result<void> validate_v2_start_plan(StartOrchestrationRunInput const& input, std::string_view project_path);

// Readers shared by the validator's checks (a key of a value that is not an
// object counts as absent).

/// The array at key; "V2 plan field {key} must be an array".
Result<Json const*> v2_required_array(Json const& value, std::string_view key);
/// The string at key, trimmed and not empty; "V2 plan field {key} must be a
/// non-empty string".
Result<std::string_view> v2_required_string(Json const& value, std::string_view key);
/// The object at key, or none when absent or null; "V2 definition field
/// {key} must be an object".
Result<Json const*> v2_optional_object(Json const& value, std::string_view key);
/// A copy of the value at key when present (null included), else fallback.
Json v2_field_or(Json const& value, std::string_view key, Json const& fallback);
/// Normalised text: null when absent, null or blank, else the trimmed string;
/// "V2 node field {key} must be a string" for any other type.
Result<Json> v2_normalized_nullable_string(Json const& value, std::string_view key);
/// The node-id list at key, checked for blanks, surrounding white space and
/// repeats.
Result<std::vector<std::string_view>> v2_string_array(Json const& node, std::string_view key,
                                                      std::string_view node_id);
/// Port name → port type of the node's `inputs` or `outputs`; absent gives
/// an empty map.
Result<std::map<std::string, std::string>> v2_port_map(Json const& node, std::string_view key,
                                                       std::string_view node_id);

}  // namespace ravel::orchestration
