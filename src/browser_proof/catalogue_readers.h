// The readers of a project's proof definitions. Each call reads its file
// afresh and answers the records in their written form (keys in table order,
// absent optional members left out); nothing is cached or written.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/json_fwd.h"

namespace ravel::browser_proof {

/// config.json: the configuration, null when the file has no metadata, or
/// "Failed to read config.json: {}" / "Failed to parse config.json: {}".
std::expected<Json, std::string> read_browser_proof_config(std::string_view project);

/// catalogue.json as a JSON array (empty when absent), or "Failed to read
/// {}: {}" / "Failed to parse {}: {}" naming the file.
std::expected<Json, std::string> read_bp_catalogue(std::string_view project);
/// environments.json, by the same rule.
std::expected<Json, std::string> read_bp_environments(std::string_view project);
/// schedules.json, by the same rule.
std::expected<Json, std::string> read_bp_schedules(std::string_view project);

/// One compiled journey contract; a missing file is an error: "Failed to
/// read journey contract '{}': {}" / "Failed to parse journey contract '{}':
/// {}" with the identifier as given.
std::expected<Json, std::string> read_contract(std::string_view project, std::string_view contract_id);

}  // namespace ravel::browser_proof
