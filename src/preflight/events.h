// The five "preflight:" events. Each copies its arguments into its payload
// and emits it; a failed emission is ignored.
#pragma once

#include <string_view>

#include "preflight/capability_status.h"

namespace ravel {
class Shell;
}

namespace ravel::preflight {

void emit_verification_started(Shell& app, std::string_view project_id, std::string_view capability_id);
void emit_verification_complete(Shell& app, CapabilityStatus const& status);
void emit_all_complete(Shell& app, std::string_view project_id, PreflightStatus const& status);
void emit_detection_hit(Shell& app, std::string_view project_id, DetectionHit const& hit);
void emit_installer_progress(Shell& app, std::string_view project_id, std::string_view capability_id,
                             std::string_view line, ProgressStream stream);

}  // namespace ravel::preflight
