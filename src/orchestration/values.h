// The small pure functions every orchestration operation shares: the two
// error builders, the clock, JSON column text, text checks, readers of the
// frozen plan and the durable budget, write-scope paths, the idempotency
// checks of a start request, the canonical project key and the namespace of
// renderer events.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "json/json.h"

namespace ravel::sqlite {
struct Error;
}

namespace ravel::orchestration {

struct OrchestrationRun;
struct StartOrchestrationRunInput;

/// A refused request: "Invalid orchestration request: {message}" (shown as
/// "Database error: Invalid orchestration request: ...").
AppError invalid_input(std::string_view message);
/// A failure of the store itself: "{context}: {cause}".
AppError database_error(std::string_view context, std::string_view cause);
AppError database_error(std::string_view context, sqlite::Error const& cause);
AppError database_error(std::string_view context, JsonParseError const& cause);

/// Milliseconds since the Unix epoch, UTC.
std::int64_t now_millis();
/// The compact JSON text of a value for a JSON column; "{label} is not valid
/// JSON: {}" when it cannot be written.
Result<std::string> json_string(Json const& value, std::string_view label);
/// A new empty JSON object.
Json empty_object();
/// Refuses an empty or white-space-only value: "{label} must not be empty".
Result<void> non_empty(std::string_view value, std::string_view label);

/// One node of a plan as the run start creates its first attempt.
struct PlanNodeSeed {
    std::string node_id;
    Json executor;
    Json input;
};

/// The plan's nodes in order, with their trimmed ids, executors and inputs.
Result<std::vector<PlanNodeSeed>> plan_nodes(Json const& plan);
/// Whether the run's frozen plan is a version-2 plan.
Result<bool> orchestration_run_is_v2(OrchestrationRun const& run);
/// A boolean policy flag of the run: the durable policy first, then the
/// frozen plan's; false when neither holds a boolean.
bool orchestration_policy_enabled(OrchestrationRun const& run, std::string_view name);

/// An integer budget limit; none when value is null (the key is absent).
Result<std::optional<std::int64_t>> v2_budget_i64(Json const* value, std::string_view name);
/// A limit of the run's durable budget, after proving the frozen plan's
/// budget equals it.
Result<double> v2_budget_limit(OrchestrationRun const& run, std::string_view name);
/// A usage count under its camelCase or snake_case key; none when both are
/// absent.
Result<std::optional<std::int64_t>> optional_non_negative_i64(Json const& object,
                                                                std::pair<std::string_view, std::string_view> keys,
                                                                std::string_view subject, std::string_view label);

/// A node's normalised write scope: none for no workspace or a broad writer,
/// the empty set for a node that does not write.
Result<std::optional<std::set<std::string>>> v2_write_scope(Json const& node);
/// One scope path in normalised form ("a/b"), or none when it is not an
/// acceptable relative literal path.
std::optional<std::string> v2_normalize_scope_path(std::string_view path);

/// The checked idempotency hash of a start request (lower case), or none for
/// a start without a client-chosen run id.
Result<std::optional<std::string>> start_request_hash(StartOrchestrationRunInput const& input);
/// Whether a repeated start asks for exactly the stored run.
bool start_payload_matches(OrchestrationRun const& run, StartOrchestrationRunInput const& input,
                           std::string_view project_path);

/// The canonical key of a project directory.
Result<std::string> orchestration_project_key(std::string_view project_path);
/// The (key, trimmed path) pair a run listing matches; the key falls back to
/// the path when it cannot be resolved.
std::pair<std::string, std::string> orchestration_project_filter(std::string_view project_path);

/// Only "custom." event types with segments of ASCII letters, digits, "_"
/// and "-" may be appended by the front end.
Result<void> validate_custom_event_type(std::string_view event_type);

}  // namespace ravel::orchestration
