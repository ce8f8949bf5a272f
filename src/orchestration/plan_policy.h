// The resolved policy of a version-2 definition (every default filled in,
// every value held to its range), the native estimate of a plan (expected and
// maximum tokens, duration and cost, computed in a fixed order so the plan's
// figures match bit for bit), and one node figure read as a durable integer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.h"
#include "json/json_fwd.h"

namespace ravel::orchestration {

/// The agent ids a policy may name, in their default preference order.
inline constexpr std::string_view kPolicyAgentIds[] = {"claude_code", "codex", "opencode", "grok"};

/// The resolved policy of a definition's `policy` member (a definition that is
/// no object has none).
Result<Json> v2_resolved_policy(Json const& definition);

/// An agent list with repeats dropped; absent (null pointer) or null gives
/// the default as an array, or null without one.
Result<Json> v2_unique_agent_array(Json const* authored, std::string_view key,
                                   std::optional<std::span<std::string_view const>> fallback);

/// The native estimate: each figure a double, or none when it cannot be known.
struct PlanEstimate {
    std::optional<double> expected_cost_usd;
    std::optional<double> expected_duration_ms;
    std::optional<double> expected_input_tokens;
    std::optional<double> expected_output_tokens;
    std::optional<double> maximum_cost_usd;
    std::optional<double> maximum_duration_ms;
    std::optional<double> maximum_input_tokens;
    std::optional<double> maximum_output_tokens;
};

/// The plan's estimate keys and where each lives in PlanEstimate.
struct PlanEstimateKey {
    std::string_view key;
    std::optional<double> PlanEstimate::*figure;
};
inline constexpr PlanEstimateKey kPlanEstimateKeys[] = {
    {"expectedCostUsd", &PlanEstimate::expected_cost_usd},
    {"expectedDurationMs", &PlanEstimate::expected_duration_ms},
    {"expectedInputTokens", &PlanEstimate::expected_input_tokens},
    {"expectedOutputTokens", &PlanEstimate::expected_output_tokens},
    {"maximumCostUsd", &PlanEstimate::maximum_cost_usd},
    {"maximumDurationMs", &PlanEstimate::maximum_duration_ms},
    {"maximumInputTokens", &PlanEstimate::maximum_input_tokens},
    {"maximumOutputTokens", &PlanEstimate::maximum_output_tokens},
};

/// The estimate of resolved nodes (a JSON array, plan order) scheduled in
/// waves (a JSON array of {index, nodeIds}).
Result<PlanEstimate> v2_expected_plan_estimate(Json const& nodes, Json const& waves);

/// The node's "/estimate/{key}" as a non-negative 64-bit integer; "V2 node
/// {node_id} has no durable non-negative {key} estimate" otherwise.
Result<std::int64_t> v2_node_estimate_i64(Json const& node, std::string_view key, std::string_view node_id);

/// Whether the value is a number that is finite and not below zero.
bool v2_finite_non_negative(Json const& value);

}  // namespace ravel::orchestration
