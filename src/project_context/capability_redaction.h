// Masking of the per-session capability that every URL of the project-context
// tool endpoint carries in its path; the diagnostics text and the bridge use
// it.
#pragma once

#include <string>
#include <string_view>

namespace ravel::project_context {

/// The text with the capability after every "/pc-mcp/" replaced by
/// "<redacted>": the run of ASCII letters, digits, "-" and "_" that follows
/// (written even when the run is empty). Text without "/pc-mcp/" comes back
/// unchanged.
std::string redact_capability(std::string_view text);

}  // namespace ravel::project_context
