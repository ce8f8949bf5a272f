// The copied diagnostics text: the diagnostics record and the telemetry as a
// plain report, every free-form value with its secrets, tool capabilities
// and full paths taken out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "project_context/status_records.h"
#include "project_context/telemetry.h"

namespace ravel::project_context {

/// The report of the diagnostics record alone.
std::string copy_payload(ProjectContextDiagnostics const& diagnostics, std::optional<std::string> const& home);
/// copy_payload followed by the telemetry sections; home is the user's home
/// directory (the process's own when not given).
std::string copy_payload_with_telemetry(ProjectContextDiagnostics const& diagnostics, Telemetry const& telemetry,
                                        std::optional<std::string> home = std::nullopt);
/// Secrets and tool capabilities redacted, each line's paths shortened.
std::string sanitize(std::string_view text, std::optional<std::string> const& home);
/// Words joined by single spaces, each through scrub_path.
std::string scrub_paths_in_line(std::string_view line, std::optional<std::string> const& home);
/// "~" below the home directory, else "…/{second-to-last}/{last}" for three
/// or more pieces.
std::string scrub_path(std::string_view word, std::optional<std::string> const& home);

}  // namespace ravel::project_context
