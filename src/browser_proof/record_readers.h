// The readers of one run file and one finding file of a project's store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"

namespace ravel::browser_proof {

/// runs/{runId}.json in its written form, or the refusal of the identifier,
/// "Failed to read run {}: {}" or "Failed to parse run {}: {}".
std::expected<Json, std::string> read_bp_run(std::string_view project, std::string_view run_id);

/// The run record, or none for every failure alike.
std::optional<Json> read_run_record(std::string_view project, std::string_view run_id);

/// findings/{id}.json in its written form, or the refusal of the identifier,
/// "Failed to read finding {}: {}" or "Failed to parse finding {}: {}".
std::expected<Json, std::string> read_bp_finding(std::string_view project, std::string_view finding_id);

}  // namespace ravel::browser_proof
