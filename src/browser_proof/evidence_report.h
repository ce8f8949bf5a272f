// A run's evidence report: report.json read strictly, else read leniently
// from an older or different shape, else rebuilt from the journey batch
// files and the run record when the report was never written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace ravel::browser_proof {

/// The report in its written form, null when the run left no evidence, or
/// one error text.
std::expected<Json, std::string> read_bp_evidence_report(std::string_view project, std::string_view run_id);

/// The rebuilding from journey batch files alone (null when none holds a
/// journey).
std::expected<Json, std::string> partial_evidence_report(std::string_view project, std::string_view run_id);

/// The lenient reading of one element of a report's "journeys" (none when it
/// names no journey), of a journey's "steps" and of a report's "findings"
/// (none without a title).
std::optional<Json> compat_evidence_journey(Json const& element);
Json compat_evidence_step(Json const& element, std::size_t position, std::size_t count, std::string_view journey_status);
std::optional<Json> compat_evidence_finding(Json const& element);

/// The journey references named in a text, split at "/" and ",".
std::vector<std::string> split_journey_refs(std::string_view text);

}  // namespace ravel::browser_proof
