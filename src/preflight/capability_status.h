// The stored status of each manifest capability per project, the project
// summary built from the manifest and those rows, and the records the
// preflight commands and events carry to the front end.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"

namespace ravel::preflight {

struct Manifest;

/// The state of one capability; stored and sent as its snake_case text.
enum class CapabilityState { Unknown, Detecting, Satisfied, Missing, Stale, AutoInstalling, AwaitingUserAction };

std::string_view state_text(CapabilityState state);
/// The state named exactly (case-sensitive) by text; none for any other text.
std::optional<CapabilityState> state_from_str(std::string_view text);

/// One capability's stored status (one row).
struct CapabilityStatus {
    std::string project_id;
    std::string capability_id;
    std::optional<std::string> catalog_ref;
    CapabilityState state = CapabilityState::Unknown;
    std::int64_t last_checked = 0;  ///< milliseconds since the Unix epoch
    std::optional<std::string> message;
    std::optional<std::string> error;
    std::optional<std::string> detection_source;
    bool user_acknowledged_optional_skip = false;
    bool operator==(CapabilityStatus const&) const = default;
};

/// A project's summary.
struct PreflightStatus {
    std::string project_id;
    bool all_satisfied = true;
    std::uint32_t blocking_count = 0;
    std::uint32_t optional_count = 0;
    std::vector<CapabilityStatus> capabilities;
};

/// A capability found already present.
struct DetectionHit {
    std::string capability_id;
    std::string source;
    double confidence = 0.0;  ///< a 32-bit value, kept as the double of its shortest text (0.85)
    std::optional<std::string> suggestion;
};

/// The pipe an installer line came from.
enum class ProgressStream { Stdout, Stderr };

/// The summary of a project: the manifest (or its load failure, which counts
/// as no capabilities) against the project's stored rows.
PreflightStatus summarize(std::string project_id, std::expected<Manifest, std::string> const& manifest,
                          std::vector<CapabilityStatus> rows);

}  // namespace ravel::preflight

RAVEL_JSON_DECLARE(ravel::preflight::CapabilityState)
RAVEL_JSON_DECLARE(ravel::preflight::CapabilityStatus)
RAVEL_JSON_DECLARE(ravel::preflight::PreflightStatus)
RAVEL_JSON_DECLARE(ravel::preflight::DetectionHit)
RAVEL_JSON_DECLARE(ravel::preflight::ProgressStream)
