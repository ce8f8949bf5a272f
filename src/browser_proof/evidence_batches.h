// Journey batch files: what a run writes journey by journey before its final
// report, and their conversion into evidence journeys and steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_fwd.h"

namespace ravel::browser_proof {

/// Appends text to a list of texts unless it is blank or already listed
/// byte for byte.
void push_unique(Json& list, std::string const& text);

/// Whether a text is empty or only Unicode white space.
bool is_blank(std::string const& text);

/// One checked batch step (every list present) as an evidence step at its
/// place in the journey, counted from 0.
Json partial_step_to_evidence(Json const& step, std::uint32_t position);

/// One checked batch journey as an evidence journey; none when it names no
/// journey (neither `journeyId` nor `id`).
std::optional<Json> partial_journey_to_evidence(Json const& journey);

}  // namespace ravel::browser_proof
